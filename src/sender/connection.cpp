/*
 * Opens the sender's TCP connection and hands it back as an owning Socket. The "host:port" text is
 * cut in two and its port checked before the resolver is asked; each resolved address then gets a
 * fresh socket, which takes its options and source address before connecting. A failure to create
 * or connect a socket moves on to the next address and is kept as the latest reason, while a
 * refused option or bind throws FatalError at once. The helpers that report system errors read
 * errno, so they must run right after the call that failed.
 */
#include "sender/connection.hpp"

#include "common/errors.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

Socket::~Socket()
{
    // A negative descriptor means nothing is owned, as after a move; 0 is a valid descriptor and
    // is closed.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

// Deleter for the resolver's result: freeaddrinfo releases the whole linked list, so only its head
// may be owned.
struct AddrinfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string last_os_error()
{
    return io_error_text(std::error_code(errno, std::system_category()));
}

// Errors of the set-up below say which option the system refused.
std::string refused(const std::string& what)
{
    return what + ": " + last_os_error();
}

// Both address families carry the class in the top six bits of one byte;
// the two bits below it belong to ECN and stay the system's.
void set_dscp(int fd, int family, uint8_t dscp)
{
    // For example, DSCP 46 becomes 46 << 2 = 184. The option takes an int, not a byte.
    const int byte = dscp << 2;
    const int status = family == AF_INET6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &byte, sizeof byte)
                                          : ::setsockopt(fd, IPPROTO_IP, IP_TOS, &byte, sizeof byte);
    if (status != 0) {
        throw FatalError(refused("cannot mark the connection with DSCP " + std::to_string(dscp)));
    }
}

// Before connect: the handshake is then already run by the chosen control.
void set_congestion(int fd, const std::string& name)
{
    if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), static_cast<socklen_t>(name.size())) != 0) {
        throw FatalError(refused("cannot choose the congestion control " + name));
    }
}

// sockaddr of a literal address (checked by the command line) and port.
sockaddr_storage socket_address_of(const SocketAddress& address, socklen_t& length)
{
    // Zeroed, so fields not set below, such as the IPv6 scope and flow information, are 0. The
    // storage type is large and aligned enough for either family.
    sockaddr_storage storage{};
    if (address.ip.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        ::inet_pton(AF_INET6, address.ip.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        ::inet_pton(AF_INET, address.ip.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    return storage;
}

int family_of(const SocketAddress& address)
{
    // The same colon test as in socket_address_of; the two must agree, or connect_to would pick a
    // socket of one family and bind it to an address of the other.
    return address.ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
}

// The source address of a multi-homed machine; false with errno set when the
// system refuses it.
bool bind_source(int fd, const SocketAddress& source)
{
    socklen_t length = 0;
    const sockaddr_storage address = socket_address_of(source, length);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

}  // namespace

// Gives an empty string when the system cannot name the local address, rather than throwing.
std::string local_address_text(const Socket& socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "";
    }
    // The IPv6 length, terminator included, is also enough for any IPv4 text.
    char ip[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
        return socket_address_text(ip, ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    return socket_address_text(ip, ntohs(v4->sin_port));
}

std::optional<HostAndPort> split_host_port(const std::string& address)
{
    // The last colon separates the port, so colons inside an IPv6 host stay with the host:
    // "a:b:80" gives "a:b" and "80". A text ending in a colon gives an empty port, which
    // connect_to rejects.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    HostAndPort parts{address.substr(0, colon), address.substr(colon + 1)};
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    return parts;
}

Socket connect_to(const std::string& receiver_address, const ConnectionArgs& options)
{
    // Always throws; the Socket return type only lets callers write "return fail(...)".
    auto fail = [&](const std::string& reason) -> Socket {
        throw FatalError("Could not connect to " + receiver_address + ": " + reason);
    };
    const std::optional<HostAndPort> parts = split_host_port(receiver_address);
    if (!parts) {
        return fail("invalid socket address (expected host:port, e.g. 192.0.2.7:4462)");
    }
    const std::string& host = parts->host;
    const std::string& port = parts->port;
    uint16_t port_number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    // The whole text must be a decimal number that fits 16 bits: "80x" stops before its end, and
    // 65536 is out of range. The number itself is not used further, as the resolver takes the
    // text.
    if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
        return fail("invalid port value \"" + port + "\"");
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // EAI_SYSTEM means the real reason is in errno; other codes have their own text.
    if (int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
        return fail(status == EAI_SYSTEM ? last_os_error() : std::string(gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);
    // Reported only if the loop below tries no address; each failed attempt replaces it.
    std::string last_reason = "no address found";
    if (options.bind) {
        last_reason = "no address of the receiver is of the family of the source address " + options.bind->ip;
    }
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        if (options.bind && family_of(*options.bind) != address->ai_family) {
            continue;
        }
        // Owned by this pass of the loop, so a continue or a throw closes it before another
        // address is tried.
        Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (socket.fd() < 0) {
            last_reason = last_os_error();
            continue;
        }
        if (options.dscp) {
            set_dscp(socket.fd(), address->ai_family, *options.dscp);
        }
        if (!options.congestion.empty()) {
            set_congestion(socket.fd(), options.congestion);
        }
        if (options.bind && !bind_source(socket.fd(), *options.bind)) {
            return fail(refused("cannot send from " + socket_address_text(*options.bind)));
        }
        int status;
        do {
            status = ::connect(socket.fd(), address->ai_addr, address->ai_addrlen);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            // Saved first, because building the reason text may change errno.
            const int refused = errno;
            last_reason = last_os_error();
            // The machine answered, but nothing listens on that port.
            if (refused == ECONNREFUSED) {
                last_reason += "; is the receiver running? Start yux receiver there first, or give the address and "
                               "port of its \"Listening on\" line";
            }
            continue;
        }
        const int on = 1;
        // A failure here ends the call even if further addresses remain, and the connected socket
        // is closed as the exception leaves.
        if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            return fail("cannot switch send coalescing off: " + last_os_error());
        }
        return socket;
    }
    return fail(last_reason);
}
