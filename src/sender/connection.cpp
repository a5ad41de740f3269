/*
 * Opens a blocking TCP connection from a host:port text. connect_to splits the text, checks the
 * port, resolves the host and tries the addresses in the resolver's order until one connects;
 * failures are thrown as FatalError. Each descriptor belongs to a Socket from the moment it
 * exists, so a dropped attempt or an exception closes it.
 */
#include "sender/connection.hpp"

#include "common/errors.hpp"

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
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

struct AddrinfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string last_os_error()
{
    return io_error_text(std::error_code(errno, std::system_category()));
}

}  // namespace

Socket connect_to(const std::string& receiver_address)
{
    // Never returns: the Socket return type only lets callers write "return fail(...)".
    auto fail = [&](const std::string& reason) -> Socket {
        throw FatalError("Could not connect to " + receiver_address + ": " + reason);
    };
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:4462"
    // gives "[::1]" and "4462", and the brackets are removed below.
    const size_t colon = receiver_address.rfind(':');
    if (colon == std::string::npos) {
        return fail("invalid socket address (expected host:port, e.g. 192.0.2.7:4462)");
    }
    std::string host = receiver_address.substr(0, colon);
    const std::string port = receiver_address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    uint16_t port_number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    // "65536" fails as out of range for 16 bits, and "80x" because parsing stops before the end of
    // the text.
    if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
        return fail("invalid port value \"" + port + "\"");
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
        return fail(status == EAI_SYSTEM ? last_os_error() : std::string(gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);
    std::string last_reason = "no address found";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (socket.fd() < 0) {
            last_reason = last_os_error();
            continue;
        }
        int status;
        do {
            status = ::connect(socket.fd(), address->ai_addr, address->ai_addrlen);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            // Read before continue destroys the socket, since close may overwrite errno.
            last_reason = last_os_error();
            continue;
        }
        const int on = 1;
        // A failure here ends the whole call instead of moving on to the next address.
        if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            return fail("cannot switch send coalescing off: " + last_os_error());
        }
        return socket;
    }
    return fail(last_reason);
}
