// IP socket addresses as the receiver is told to listen on them and as it
// names its peers. Literal addresses only: no host names, no zone index.
// Pure: no sockets, no Boost.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The receiver's stream port when the command line names none.
inline constexpr uint16_t STREAM_PORT = 4462;

struct SocketAddress {
    std::string ip;  // "0.0.0.0", "::1": the literal address, never bracketed
    uint16_t port = 0;
};

// "A.B.C.D:PORT" or "[IPV6]:PORT" with a decimal port
// from 0 to 65535, or the reason the text is not one, naming the text.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

// 192.0.2.9:50312, or [2001:db8::9]:50312 for IPv6.
// An IPv4-mapped IPv6 address (::ffff:192.0.2.9, how an IPv4 peer of a
// dual-stack listener looks) is written as the IPv4 address it carries,
// so report lines look the same whichever way the receiver listens.
std::string socket_address_text(std::string_view ip, uint16_t port);

inline std::string socket_address_text(const SocketAddress& address)
{
    return socket_address_text(address.ip, address.port);
}

// The addresses a sender on another machine can give to reach a receiver
// listening on listening, from this machine's interface addresses (literal
// IPs, as the system lists them): none unless it listens on a wildcard
// (0.0.0.0 takes the IPv4 ones, :: both kinds), and never a loopback
// address or an IPv6 link-local one, which needs an interface named. Each
// with the port, in the order given.
std::vector<std::string> reachable_addresses(const SocketAddress& listening,
                                             const std::vector<std::string>& interface_ips);

// "Senders reach it at A, B and C": the first few of reachable, and how
// many more there are; empty for none.
std::string reachable_line(const std::vector<std::string>& reachable);
