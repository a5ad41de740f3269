// IP socket addresses as the receiver is told to listen on them and as it
// names its peers. Literal addresses only: no host names, no zone index.
// Pure: no sockets, no Boost.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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
