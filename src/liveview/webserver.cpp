#include "liveview/webserver.hpp"

#include "liveview/browser.hpp"
#include "liveview/event_socket.hpp"
#include "liveview/live_receiver.hpp"
#include "liveview/page_text.hpp"
#include "liveview/routes.hpp"
#include "common/errors.hpp"
#include "common/output.hpp"
#include "runtime/stop_signals.hpp"
#include "runtime/worker_pool.hpp"
#include "runtime/completion.hpp"
#include "runtime/listener.hpp"
#include "runtime/task_failure.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// A client that opens a connection and sends nothing is dropped after this.
constexpr std::chrono::seconds HTTP_READ_TIMEOUT{30};

// The page's requests have no body and a header of a few hundred bytes, and
// its settings messages are about a hundred bytes. Without these bounds one
// local client could make the live view hold a megabyte per connection, or
// 16 MB per WebSocket message (and print it escaped).
constexpr uint32_t HTTP_HEADER_LIMIT_BYTES = 8 * 1024;
constexpr uint64_t HTTP_BODY_LIMIT_BYTES = 8 * 1024;
constexpr size_t WEBSOCKET_MESSAGE_LIMIT_BYTES = 64 * 1024;

http::response<http::string_body> answer(Route route, const http::request<http::string_body>& request,
                                         const std::string& server_address)
{
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    switch (route) {
    case Route::page:
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/html");
        response.body() = render_page(PAGE_TEXT, server_address);
        break;
    case Route::bad_request:
        response.result(http::status::bad_request);
        response.set(http::field::content_type, "text/plain");
        response.body() = "This path takes WebSocket connections only.\n";
        break;
    case Route::forbidden:
        response.result(http::status::forbidden);
        response.set(http::field::content_type, "text/plain");
        response.body() = "The event socket is open to this server's own page only.\n";
        break;
    default:
        response.result(http::status::not_found);
        response.set(http::field::content_type, "text/plain");
        response.body() = "Not found.\n";
    }
    response.prepare_payload();
    // HEAD gets the headers a GET would, its length included, and no body.
    if (request.method() == http::verb::head) {
        response.body().clear();
    }
    return response;
}

// The answer to a request beyond the bounds above; the connection
// closes after it, as the rest of the request is never read.
http::response<http::string_body> refusal(http::status status)
{
    http::response<http::string_body> response{status, 11};
    response.keep_alive(false);
    response.set(http::field::content_type, "text/plain");
    response.body() = status == http::status::payload_too_large
                          ? "Request bodies of more than " + std::to_string(HTTP_BODY_LIMIT_BYTES) + " bytes are refused.\n"
                          : "Request headers of more than " + std::to_string(HTTP_HEADER_LIMIT_BYTES) +
                                " bytes are refused.\n";
    response.prepare_payload();
    return response;
}

void report_failure(std::exception_ptr failure)
{
    if (failure) {
        write_stderr(describe_failure(failure) + "\n");
    }
}

// Answers the requests of one connection until it closes or turns into an
// event socket, which watches receiver.
asio::awaitable<void> http_session(tcp::socket socket, std::shared_ptr<const std::string> server_address,
                                   std::shared_ptr<LiveReceiver> receiver)
{
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        stream.expires_after(HTTP_READ_TIMEOUT);
        http::request_parser<http::string_body> parser;
        parser.header_limit(HTTP_HEADER_LIMIT_BYTES);
        parser.body_limit(HTTP_BODY_LIMIT_BYTES);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (read_error == http::error::header_limit || read_error == http::error::body_limit) {
            auto response = refusal(read_error == http::error::body_limit ? http::status::payload_too_large
                                                                          : http::status::request_header_fields_too_large);
            co_await http::async_write(stream, response, use_tuple);
            break;
        }
        if (read_error) {
            break;
        }
        http::request<http::string_body> request = parser.release();
        const Route route = route_request(request.target(), websocket::is_upgrade(request),
                                          request[http::field::origin], *server_address);
        if (route == Route::event_socket) {
            stream.expires_never();
            WebSocket socket(std::move(stream));
            // Keep-alive pings, which browsers answer, keep a quiet page connected.
            socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
            // A larger message closes the connection with "message too big".
            socket.read_message_max(WEBSOCKET_MESSAGE_LIMIT_BYTES);
            auto [accept_error] = co_await socket.async_accept(request, use_tuple);
            if (accept_error) {
                co_return;
            }
            socket.text(true);
            const auto executor = socket.get_executor();
            asio::co_spawn(executor, handle_websocket(std::move(socket), std::move(receiver)), report_failure);
            co_return;
        }
        auto response = answer(route, request, *server_address);
        const bool keep_alive = response.keep_alive();
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !keep_alive) {
            break;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const std::string> server_address,
                                  std::shared_ptr<LiveReceiver> receiver)
{
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        // Each connection on a strand of its own: its reads, writes and
        // cancellations never race each other.
        auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
        if (error) {
            if (error == asio::error::connection_refused || error == asio::error::connection_aborted ||
                error == asio::error::connection_reset) {
                continue;
            }
            // Out of descriptors, for instance: wait for some to be freed.
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, http_session(std::move(socket), server_address, receiver),
                       asio::detached);
    }
}

}  // namespace

void webserver(ReceiverArgs args, LiveViewArgs live_view)
{
    asio::io_context io;
    auto listener = bind_listener(io.get_executor(), SocketAddress{"127.0.0.1", 0});
    if (!listener) {
        throw FatalError("could not bind the live view to 127.0.0.1:0: " + io_error_text(listener.error()));
    }
    tcp::acceptor acceptor = std::move(*listener);
    boost::system::error_code error;
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error) {
        throw FatalError("could not read the live view's address: " + io_error_text(error));
    }
    auto server_address = std::make_shared<const std::string>("127.0.0.1:" + std::to_string(bound.port()));

    // After io, so that they go before io does. The page and the receiver
    // run on io; the receiver's streams each on one of their own workers.
    auto stream_workers = std::make_shared<StreamWorkers>();
    auto receiver = std::make_shared<LiveReceiver>(io.get_executor(), stream_workers);
    asio::co_spawn(io, accept_loop(acceptor, server_address, receiver), asio::detached);

    // The first stop signal ends serving; the program then writes out every
    // line still queued before it exits.
    StopSignals signals(io.get_executor(), [&io, &stream_workers](int) {
        io.stop();
        stream_workers->stop();
    });

    // Serving starts before the browser is asked, so a browser command that
    // waits for its window to close cannot hold the page back.
    std::vector<std::jthread> threads = start_workers(io);
    // On a failed start-up the workers stop before they are joined.
    struct Stop {
        asio::io_context& io;
        StreamWorkers& stream_workers;
        ~Stop()
        {
            io.stop();
            stream_workers.stop();
        }
    } stop{io, *stream_workers};

    const std::string url = "http://" + *server_address;
    // The page's address is the first line, so that a script can read it;
    // the receiver's "Listening on" follows. It listens from now on, whether
    // a page is open or not.
    if (live_view.opening == PageOpening::address_printed) {
        write_stderr("Live view: " + url + "\n");
    }
    receiver->start(std::move(args));
    if (live_view.opening == PageOpening::in_browser) {
        // A machine reached over SSH has no browser to open; that is no
        // failure of the receiver, which goes on serving the page.
        if (auto opened = open_in_browser(url); !opened) {
            write_stderr("No browser could be opened (" + opened.error() + "). Open " + url +
                         " in a browser yourself; --no-browser prints the address without trying.\n");
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
}
