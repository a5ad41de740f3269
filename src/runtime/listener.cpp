#include "runtime/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<tcp::acceptor, boost::system::error_code> bind_listener(const asio::any_io_executor& executor,
                                                                      const SocketAddress& address)
{
    boost::system::error_code error;
    const asio::ip::address ip = asio::ip::make_address(address.ip, error);
    if (error) {
        return std::unexpected(error);
    }
    const tcp::endpoint endpoint(ip, address.port);
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), error);
    if (!error && ip.is_v6()) {
        // Refused on systems without IPv4 on IPv6 sockets: then IPv6 only.
        boost::system::error_code ignored;
        acceptor.set_option(asio::ip::v6_only(false), ignored);
    }
    if (!error) {
        // Lets a new run bind while connections of the last one linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return std::unexpected(error);
    }
    return acceptor;
}
