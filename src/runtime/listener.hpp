// A listening TCP socket, as the receiver and the live view open theirs.
#pragma once

#include "common/socket_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>

// A socket bound to address and listening. One on the IPv6 wildcard takes
// IPv4 peers too where the system allows it. A port of 0 lets the system
// choose; local_endpoint() tells which.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const SocketAddress& address);
