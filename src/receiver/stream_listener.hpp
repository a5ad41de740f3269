// The receiver: listens on the stream port and runs a frame reader and a
// playout clock for every stream it accepts.
#pragma once

#include "common/args.hpp"
#include "common/errors.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/receiver_state.hpp"
#include "receiver/stream_summary.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

// What a headless run adds to a receiver run: a summary line per stream,
// waiting for every stream even after one failed, and a way to stop the
// whole run at once. Used only on the strand that runs server.
class ServerControl {
public:
    explicit ServerControl(std::shared_ptr<RunSummaries> summaries) : summaries_(std::move(summaries)) {}

    // Where each stream's frames go when it ends.
    const std::shared_ptr<RunSummaries>& summaries() const { return summaries_; }

    // stop: closes the listening socket and asks every stream task to end;
    // clocks print their summaries as they go.
    void stop();

    // The receiver's side of it.
    bool stopped() const { return stopped_; }
    void attach(boost::asio::ip::tcp::acceptor* acceptor) { acceptor_ = acceptor; }
    void add_task(boost::asio::any_io_executor strand, std::shared_ptr<boost::asio::cancellation_signal> signal);

private:
    std::shared_ptr<RunSummaries> summaries_;
    bool stopped_ = false;
    boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
    std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<boost::asio::cancellation_signal>>> tasks_;
};

// How a receiver run went, when it did not fail.
struct RunOutcome {
    uint64_t streams = 0;             // streams accepted
    uint64_t incomplete_streams = 0;  // of them, those that broke off before their end-of-stream marker
};

// server: binds args.listen, says "Listening on ADDRESS" (the real port) on
// standard error, prints the report header, accepts up to args.streams
// streams (0: without limit) and returns once every stream has ended. Every
// played frame is offered to events (none when null). Cancelling it closes
// the port at once; streams already accepted play on until their events are
// refused. With control, the run is a headless one (see ServerControl).
// observer hears where the run listens, or why it does not.
boost::asio::awaitable<std::expected<RunOutcome, UserEducationError>> server(
    ReceiverArgs args, std::shared_ptr<EventBacklog> events, std::shared_ptr<ServerControl> control = nullptr,
    ReceiverStateObserver observer = nullptr);
