/*
 * Tests a source address by binding a throwaway TCP socket to it and closing that socket again, so
 * the kernel itself gives the verdict. Nothing is connected or sent, and the port is not kept for
 * the run.
 */
#include "main/source_address.hpp"

#include "common/errors.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

std::optional<std::string> source_address_problem(const SocketAddress& address)
{
    // Only IPv6 text contains a colon, so this picks the address family for both the structure and
    // the socket.
    const bool v6 = address.ip.find(':') != std::string::npos;
    // Large and aligned enough for either family, and zeroed so that fields not set below, such as
    // the IPv6 scope, are 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        ::inet_pton(AF_INET6, address.ip.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(address.port);
        ::inet_pton(AF_INET, address.ip.c_str(), &in4->sin_addr);
        length = sizeof *in4;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "cannot send from " + address.ip + ": " + io_error_text(std::error_code(errno, std::system_category()));
    }
    const int status = ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (status == 0) {
        return std::nullopt;
    }
    // Port 0 lets the kernel choose a port, so it is left out of the message.
    const std::string where = address.port == 0 ? address.ip : socket_address_text(address);
    if (error == EADDRNOTAVAIL) {
        return "cannot send from " + where + ": " + address.ip +
               " is not an address of this machine (`ip address` lists them)";
    }
    if (error == EADDRINUSE) {
        return "cannot send from " + where + ": another program holds port " + std::to_string(address.port);
    }
    return "cannot send from " + where + ": " + io_error_text(std::error_code(error, std::system_category()));
}
