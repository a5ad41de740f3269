// The sender's one TCP connection to a receiver: plain POSIX sockets, all
// waits blocking.
#pragma once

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
Socket connect_to(const std::string& receiver_address);
