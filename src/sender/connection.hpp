// The sender's one TCP connection to a receiver: plain POSIX sockets, all
// waits blocking.
#pragma once

#include "sender/sender_args.hpp"

#include <optional>
#include <string>
#include <utility>

// Closes the socket on every way out of the stream.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A connection to "host:port" ("[v6]:port" for IPv6 literals),
// trying every address the resolver gives; throws FatalError naming the
// address and the last reason. Send coalescing is off on the connection: a
// frame's last segment must leave at once, not wait for the peer's
// acknowledgement of the one before (that wait would show at the receiver
// as tens of milliseconds of delay that the network never caused).
//
// options shape the connection before it is made, so that its first packet
// already carries them: a source address to bind, a DSCP class, a congestion
// control. Only receiver addresses of the source address's family are
// tried. A socket option the system refuses is a FatalError naming it.
// "host:port" or "[v6]:port" cut in two, the brackets dropped; none
// without a colon. The host is looked up and the port checked by the caller.
struct HostAndPort {
    std::string host;
    std::string port;
};
std::optional<HostAndPort> split_host_port(const std::string& address);

Socket connect_to(const std::string& receiver_address, const ConnectionArgs& options = {});

// The connection's local address, as "A.B.C.D:PORT" or "[V6]:PORT".
std::string local_address_text(const Socket& socket);
