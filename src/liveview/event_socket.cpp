#include "liveview/event_socket.hpp"

#include "liveview/messages.hpp"
#include "liveview/page_view.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/output.hpp"
#include "common/socket_address.hpp"
#include "receiver/channels.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/stream_listener.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/completion.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// The page's receiver: `server` as a task that can be stopped and waited for.
class ReceiverTask {
public:
    // Starts server on strand, its streams on pool; hooks.observer hears
    // where it listens, on strand too.
    ReceiverTask(const asio::any_io_executor& strand, ReceiverArgs args, ServerHooks hooks)
        : group_(std::make_shared<TaskGroup>(strand))
    {
        // The run and its streams are one group: stopping the receiver
        // stops its streams at once, each closing its connection.
        hooks.stream_tasks = group_;
        ended_ = group_->spawn(strand, run(std::move(args), std::move(hooks), stopped_));
    }

    // Connection end: the receiver is stopped without waiting for it.
    ~ReceiverTask() { stop(); }
    ReceiverTask(const ReceiverTask&) = delete;
    ReceiverTask& operator=(const ReceiverTask&) = delete;

    // Asks the task to stop; its listening socket closes at once.
    void cancel() { stop(); }

    // The task's fatal failure, or null when it returned or was stopped.
    asio::awaitable<std::exception_ptr> wait()
    {
        auto [error, failure] = co_await ended_->async_receive(use_tuple);
        co_return error ? nullptr : failure;
    }

private:
    // A report server returns is dropped here: the page's state message has
    // already told it. A run that ends on its own (its streams done) says so,
    // so that the page does not go on showing it as listening; a stopped one
    // has been replaced or its page is gone.
    static asio::awaitable<void> run(ReceiverArgs args, ServerHooks hooks, std::shared_ptr<bool> stopped)
    {
        const ReceiverStateObserver observer = hooks.observer;
        // The address as bound (the real port when port 0 was asked for).
        auto address = std::make_shared<std::string>(socket_address_text(args.listen));
        hooks.observer = [observer, address](const ReceiverState& state) {
            *address = state.address;
            if (observer) {
                observer(state);
            }
        };
        auto outcome = co_await server(std::move(args), std::move(hooks));
        if (outcome && !*stopped && observer) {
            observer(ended_state(*address, outcome->streams, outcome->incomplete_streams));
        }
    }

    void stop()
    {
        *stopped_ = true;
        group_->stop_all();
    }

    std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
    std::shared_ptr<TaskGroup> group_;
    std::shared_ptr<TaskGroup::End> ended_;
};

// The receiver run's backlog of events for this page. It is closed when it
// is replaced or the page goes, so that clocks still ending hand nothing
// more to it.
class Backlog {
public:
    Backlog() : events_(std::make_shared<EventBacklog>()) {}
    ~Backlog() { events_->close(); }
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;
    const std::shared_ptr<EventBacklog>& events() const { return events_; }

private:
    std::shared_ptr<EventBacklog> events_;
};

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
// connection.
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

asio::awaitable<void> handle_websocket(WebSocket socket_value, ReceiverArgs args, asio::any_io_executor pool)
{
    const auto strand = co_await asio::this_coro::executor;
    auto socket = std::make_shared<WebSocket>(std::move(socket_value));
    SocketCloser closer{socket};
    auto messages = std::make_shared<MessageChannel>(strand, 1);
    ReceivingEnd<MessageChannel> messages_end(messages);
    asio::co_spawn(strand, read_messages(socket, messages), asio::detached);

    // The latest receiver state not yet sent to the page. Written by the
    // receiver on this strand, so never at the same time as it is read.
    auto unsent_state = std::make_shared<std::optional<std::string>>();
    const auto state_observer = [unsent_state](const ReceiverArgs& settings) {
        return [unsent_state, settings](const ReceiverState& state) {
            *unsent_state = encode_receiver_state(state, settings);
        };
    };

    auto backlog = std::make_unique<Backlog>();
    const auto hooks = [&](const ReceiverArgs& settings) {
        return ServerHooks{pool, backlog->events(), state_observer(settings), nullptr, nullptr};
    };
    auto receiver = std::make_unique<ReceiverTask>(strand, args, hooks(args));

    std::vector<ReceiverEvent> pending;
    // Why the latest settings the page sent were refused, not yet told.
    std::optional<std::string> unsent_refusal;
    // Events this page missed by falling behind, over all its receiver runs.
    uint64_t missed_before = 0;
    NextStep next(strand, now_ns());
    // A page that is hidden or paused takes its frames in fewer, larger
    // batches; they wait here, drained from the backlog at every tick, so
    // that none is missed for it.
    PageView view = PageView::live;
    uint64_t last_batch_ns = now_ns();

    for (;;) {
        std::optional<PageMessage> message = co_await next.message_or_tick(*messages);
        if (message) {
            if (message->kind == PageMessage::Kind::gone) {
                break;
            }
            write_stdout("received message: " + render(*message) + "\n");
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
                    // The old receiver stops with its streams, each closing its
                    // connection; what its backlog still holds is not sent.
                    receiver->cancel();
                    missed_before += backlog->events()->dropped();
                    backlog = std::make_unique<Backlog>();
                    if (std::exception_ptr failure = co_await receiver->wait()) {
                        throw FatalError("the page's receiver had failed before its restart: " + describe_failure(failure));
                    }
                    // The page chooses the playout; where its receiver listens,
                    // the report's columns and the timing stay the command line's.
                    args.fps = settings->fps;
                    args.initial_queue_depth = settings->initial_queue_depth;
                    args.streams = settings->streams;
                    args.tag = std::move(settings->tag);
                    receiver = std::make_unique<ReceiverTask>(strand, args, hooks(args));
                }
            }
        }
        if (!message) {
            if (unsent_refusal) {
                const std::string refusal = std::move(*unsent_refusal);
                unsent_refusal.reset();
                if (!co_await send_text(*socket, refusal)) {
                    break;
                }
            }
            // The state goes first: its receiver bound before any of its frames.
            if (*unsent_state) {
                const std::string state = std::move(**unsent_state);
                unsent_state->reset();
                if (!co_await send_text(*socket, state)) {
                    break;
                }
            }
            backlog->events()->drain_into(pending);
            const uint64_t missed = missed_before + backlog->events()->dropped();
            if (!pending.empty() && batch_due(view, now_ns(), last_batch_ns)) {
                last_batch_ns = now_ns();
                // While this write waits for a page that does not read, the
                // clocks go on: their events wait in the backlog, and past its
                // bound are counted as missed.
                const std::string batch = encode_event_batch(pending, missed);
                if (!co_await send_text(*socket, batch)) {
                    break;
                }
                pending.clear();
            }
        }
    }
    // Connection end: the pending records are dropped; the receiver task is
    // cancelled, its channel released and the socket closed by their owners
    // as they go, in the reverse order of their making.
}
