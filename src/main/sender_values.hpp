// The values of the sender's options that shape a test: how long it runs,
// how its packets are marked, which congestion control and source address
// its connections use. Pure: the texts come in, values or refusals go out.
#pragma once

#include "common/socket_address.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// "30s", "5m", "2h", "1.5s", "100ms", "0s" in nanoseconds: a number (up to
// nine decimals) and one of the units ns, us, ms, s, m, h.
std::expected<uint64_t, std::string> parse_run_duration_ns(std::string_view text);

// A DSCP class by its name (EF, VA, LE, CS0..CS7, AF11..AF43, in any case)
// or as a number from 0 to 63.
std::expected<uint8_t, std::string> parse_dscp(std::string_view text);

// Why the kernel would refuse the congestion control name: it is not in
// allowed, the text of /proc/sys/net/ipv4/tcp_allowed_congestion_control
// (names separated by blanks). The refusal lists what is allowed.
std::optional<std::string> congestion_problem(std::string_view name, std::string_view allowed);

// A source address: "192.0.2.9", "2001:db8::9" or "[2001:db8::9]" (port 0:
// any), or with a port, "192.0.2.9:5000", "[2001:db8::9]:5000".
std::expected<SocketAddress, std::string> parse_bind_address(std::string_view text);
