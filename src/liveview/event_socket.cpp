#include "liveview/event_socket.hpp"

#include "liveview/messages.hpp"
#include "liveview/live_receiver.hpp"
#include "liveview/page_view.hpp"
#include "common/clock.hpp"
#include "common/output.hpp"
#include "receiver/channels.hpp"
#include "runtime/completion.hpp"
#include "runtime/line_sink.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>
#include <random>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// What the page said, or that it is gone.
struct PageMessage {
    enum class Kind { text, binary, close, gone } kind = Kind::gone;
    std::string bytes;
    unsigned close_code = 0;
};

using MessageChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, PageMessage)>;

// Forwards every message of socket to messages, then its end.
// Reading in a task of its own means a read is never cancelled half-way.
asio::awaitable<void> read_messages(std::shared_ptr<WebSocket> socket, std::shared_ptr<MessageChannel> messages)
{
    // Pings and pongs are answered by the socket itself and never reach a
    // read; they are printed as they pass.
    socket->control_callback([](websocket::frame_type kind, beast::string_view payload) {
        const std::string_view bytes(payload.data(), payload.size());
        if (kind == websocket::frame_type::ping) {
            write_stdout("received message: " + render_ping_message(bytes) + "\n");
        } else if (kind == websocket::frame_type::pong) {
            write_stdout("received message: " + render_pong_message(bytes) + "\n");
        }
    });
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, size] = co_await socket->async_read(buffer, use_tuple);
        PageMessage message;
        // A close the page sent counts even when the connection broke before
        // the answer to it went out (a browser closing a tab resets at once).
        if (error == websocket::error::closed ||
            (error && socket->reason().code != websocket::close_code::none)) {
            message.kind = PageMessage::Kind::close;
            message.close_code = socket->reason().code;
            message.bytes = std::string(socket->reason().reason.data(), socket->reason().reason.size());
        } else if (!error) {
            message.kind = socket->got_text() ? PageMessage::Kind::text : PageMessage::Kind::binary;
            message.bytes = beast::buffers_to_string(buffer.data());
            buffer.consume(size);
        }
        const bool last = message.kind == PageMessage::Kind::close || message.kind == PageMessage::Kind::gone;
        auto [send_error] = co_await messages->async_send(boost::system::error_code{}, std::move(message), use_tuple);
        if (send_error || last) {
            co_return;
        }
    }
}

// Closes the page's socket however the connection ends, which also ends
// the task reading it.
struct SocketCloser {
    std::shared_ptr<WebSocket> socket;
    ~SocketCloser()
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*socket).socket().close(ignored);
    }
};

std::string render(const PageMessage& message)
{
    switch (message.kind) {
    case PageMessage::Kind::text: return render_text_message(message.bytes);
    case PageMessage::Kind::binary: return render_binary_message(message.bytes);
    default: return render_close_message(message.close_code, message.bytes);
    }
}

// The connection's one wait per pass: the page's next message, or the next
// tick of the batch grid.
class NextStep {
public:
    NextStep(const asio::any_io_executor& strand, uint64_t first_tick_ns) : timer_(strand), next_tick_ns_(first_tick_ns)
    {
    }

    // A message (or the news that the page is gone), or none for a tick. When
    // both are ready either may come first, so that a busy page never starves
    // the batches or the other way round. Ticks stay on their grid: after a
    // slow pass the missed ones follow at once.
    asio::awaitable<std::optional<PageMessage>> message_or_tick(MessageChannel& messages)
    {
        for (;;) {
            std::optional<PageMessage> message;
            const bool tick_due = now_ns() >= next_tick_ns_;
            if (tick_due && (random_() & 1) == 0) {
                break;
            }
            if (messages.try_receive([&](boost::system::error_code error, PageMessage m) {
                    message = error ? PageMessage{} : std::move(m);
                })) {
                co_return message;
            }
            if (tick_due) {
                break;
            }
            timer_.expires_at(time_point_of(next_tick_ns_));
            // Both results are looked at, so a message that came in the same
            // turn as the tick is not lost.
            auto [order, message_error, received, timer_error] =
                co_await asio::experimental::make_parallel_group(messages.async_receive(asio::deferred),
                                                                  timer_.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (!message_error) {
                co_return std::move(received);
            }
            if (order[0] == 1 && !timer_error) {
                break;
            }
        }
        next_tick_ns_ += BATCH_TICK_NS;
        co_return std::nullopt;
    }

private:
    asio::steady_timer timer_;
    uint64_t next_tick_ns_;
    std::minstd_rand random_{std::random_device{}()};
};

// Sends one text message; a failure is said on standard error and ends the
// connection. Callers pass a named string: g++ 12 may destroy a temporary
// made inside a co_await expression twice.
asio::awaitable<bool> send_text(WebSocket& socket, const std::string& text)
{
    auto [error, written] = co_await socket.async_write(asio::buffer(text), use_tuple);
    if (error) {
        write_stderr("websocket send error: " + error.message() + "\n");
        co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> handle_websocket(WebSocket socket_value, std::shared_ptr<LiveReceiver> receiver)
{
    const auto strand = co_await asio::this_coro::executor;
    auto socket = std::make_shared<WebSocket>(std::move(socket_value));
    SocketCloser closer{socket};
    auto messages = std::make_shared<MessageChannel>(strand, 1);
    ReceivingEnd<MessageChannel> messages_end(messages);
    asio::co_spawn(strand, read_messages(socket, messages), asio::detached);

    // The page watches the one receiver from now on, until it goes.
    const PageId page = co_await receiver->attach();
    struct Detach {
        LiveReceiver& receiver;
        PageId page;
        ~Detach() { receiver.detach(page); }
    } detach{*receiver, page};

    // Why the latest settings the page sent were refused, not yet told.
    std::optional<std::string> unsent_refusal;
    // The counts of frames not shown that the page was last told.
    uint64_t told_missed = 0;
    uint64_t told_earlier = 0;
    NextStep next(strand, now_ns());
    // A page that is hidden or paused takes its frames in fewer, larger
    // batches; they wait in its own backlog meanwhile.
    PageView view = PageView::live;
    uint64_t last_batch_ns = now_ns();

    for (;;) {
        std::optional<PageMessage> message = co_await next.message_or_tick(*messages);
        if (message) {
            if (message->kind == PageMessage::Kind::gone) {
                break;
            }
            // A standard output nobody reads suspends this connection, never
            // its worker thread, which the playout clocks share.
            const std::string received = "received message: " + render(*message) + "\n";
            co_await write_when_room(*stdout_sink(), received);
            if (message->kind == PageMessage::Kind::close) {
                break;
            }
            if (message->kind == PageMessage::Kind::text) {
                if (const auto seen = decode_page_view(message->bytes)) {
                    view = *seen;
                    continue;
                }
                auto settings = decode_settings(message->bytes);
                if (!settings) {
                    unsent_refusal = encode_settings_refused(settings.error());
                } else {
                    // Every page, this one included, hears of the new run
                    // through its state.
                    receiver->apply(std::move(*settings));
                }
            }
            continue;
        }
        if (unsent_refusal) {
            const std::string refusal = std::move(*unsent_refusal);
            unsent_refusal.reset();
            if (!co_await send_text(*socket, refusal)) {
                break;
            }
        }
        // While a write waits for a page that does not read, the clocks go
        // on: this page's frames wait in its own backlog, and past its
        // bound are counted as missed.
        // A held page's frames (and a new run's state) wait in its backlog
        // until its next batch is due, a second after the last.
        if (!batch_due(view, now_ns(), last_batch_ns)) {
            continue;
        }
        last_batch_ns = now_ns();
        PageUpdate update = co_await receiver->take(page);
        bool counts_sent = false;
        bool sent = true;
        for (PagePart& part : update.parts) {
            if (part.state) {
                // A new run starts its counts afresh.
                told_missed = 0;
                told_earlier = 0;
                sent = co_await send_text(*socket, *part.state);
            } else {
                // Named, not a temporary of the await: see send_text.
                const std::string batch = encode_event_batch(part.frames, update.missed_events, update.earlier_events);
                sent = co_await send_text(*socket, batch);
                counts_sent = true;
            }
            if (!sent) {
                break;
            }
        }
        if (!sent) {
            break;
        }
        // Counts that grew with no frame to carry them go out on their own.
        if (!counts_sent && (update.missed_events != told_missed || update.earlier_events != told_earlier)) {
            const std::string counts = encode_event_batch({}, update.missed_events, update.earlier_events);
            if (!co_await send_text(*socket, counts)) {
                break;
            }
            counts_sent = true;
        }
        if (counts_sent) {
            told_missed = update.missed_events;
            told_earlier = update.earlier_events;
        }
    }
    // Connection end: what the page has not taken goes as it detaches; the
    // socket is closed by its owner.
}
