/*
 * Runs a small HTTP server on one thread of its own. start binds the listener, queues the accept
 * loop on the event loop and only then starts the thread; the loop spawns one session for each
 * connection. A session reads a request, has its answer chosen, with a fresh snapshot of the
 * shared metrics when the figures are asked for, and writes it, until the client stops or fails.
 * Destruction stops the event loop before joining the thread.
 */
#include "liveview/metrics_server.hpp"

#include "common/clock.hpp"
#include "liveview/metrics_routes.hpp"
#include "receiver/receiver_state.hpp"
#include "runtime/completion.hpp"
#include "runtime/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A scraper sends a header of a few hundred bytes and no body; a client
// that sends nothing is dropped after the read timeout.
constexpr std::chrono::seconds HTTP_READ_TIMEOUT{30};
constexpr uint32_t HTTP_HEADER_LIMIT_BYTES = 8 * 1024;
constexpr uint64_t HTTP_BODY_LIMIT_BYTES = 8 * 1024;

http::response<http::string_body> to_response(const MetricsAnswer& answer, const http::request<http::string_body>& request)
{
    http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
    response.keep_alive(request.keep_alive());
    response.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) {
        response.set(http::field::allow, answer.allow);
    }
    response.body() = answer.body;
    // Sets Content-Length from the body, so it must run before the body is cleared for HEAD: a
    // HEAD answer then still states the length a GET would have.
    response.prepare_payload();
    if (request.method() == http::verb::head) {
        response.body().clear();
    }
    return response;
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<ReceiverMetrics> metrics)
{
    beast::tcp_stream stream(std::move(socket));
    // Lives as long as the connection, because a read can take in bytes of the next request, which
    // the next round must find here. The parser is made anew each round, as one parser reads one
    // message.
    beast::flat_buffer buffer;
    for (;;) {
        // One deadline covers the wait for a request, its reading and the writing of the answer;
        // each round starts it afresh.
        stream.expires_after(HTTP_READ_TIMEOUT);
        http::request_parser<http::string_body> parser;
        parser.header_limit(HTTP_HEADER_LIMIT_BYTES);
        parser.body_limit(HTTP_BODY_LIMIT_BYTES);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        // A timeout, a closed connection and a request over the limits all end here, without an
        // answer.
        if (read_error) {
            break;
        }
        const http::request<http::string_body> request = parser.release();
        const MetricsAnswer answer =
            answer_metrics_request(std::string_view(request.method_string()), std::string_view(request.target()),
                                   [&] { return metrics_text(metrics->snapshot(now_ns())); });
        auto response = to_response(answer, request);
        const bool keep_alive = response.keep_alive();
        auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
        if (write_error || !keep_alive) {
            break;
        }
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ReceiverMetrics> metrics)
{
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(use_tuple);
        // A cancelled accept ends the loop; other errors are taken as passing, and the pause below
        // keeps a lasting one from spinning the thread.
        if (error == asio::error::operation_aborted) {
            co_return;
        }
        if (error) {
            // Out of descriptors, for instance: some are freed as connections end.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), metrics), asio::detached);
    }
}

}  // namespace

// One thread serves every scrape, one at a time: scrapes are rare, and
// none of them competes with the receiver's workers for a thread.
struct MetricsServer::State {
    // Declared first so that it is destroyed last: the acceptor is bound to it, and the thread
    // runs it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::jthread thread;
};

std::expected<std::unique_ptr<MetricsServer>, UserEducationError> MetricsServer::start(
    const SocketAddress& address, std::shared_ptr<ReceiverMetrics> metrics)
{
    auto state = std::make_unique<State>();
    auto listener = bind_listener(state->io.get_executor(), address);
    if (!listener) {
        return std::unexpected(listen_failure(address, listener.error(), "--metrics"));
    }
    state->acceptor = std::move(*listener);
    boost::system::error_code error;
    // Read back from the socket, since with port 0 the system picks the port.
    const tcp::endpoint bound = state->acceptor.local_endpoint(error);
    if (error) {
        return std::unexpected(io_failure(error));
    }
    // Queued before the thread starts, since run() returns at once when there is no work. The loop
    // holds a reference to the acceptor, which stays valid because State sits on the heap and only
    // its pointer moves.
    asio::co_spawn(state->io, accept_loop(state->acceptor, std::move(metrics)), asio::detached);
    State& running = *state;
    state->thread = std::jthread([&running] { running.io.run(); });
    return std::unique_ptr<MetricsServer>(
        new MetricsServer(std::move(state), socket_address_text(bound.address().to_string(), bound.port())));
}

MetricsServer::MetricsServer(std::unique_ptr<State> state, std::string address)
    : state_(std::move(state)), address_(std::move(address))
{
}

MetricsServer::~MetricsServer()
{
    // The accept loop always leaves work pending, so run() would not return by itself and the join
    // would wait forever. Stopping also leaves open sessions unfinished.
    state_->io.stop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}
