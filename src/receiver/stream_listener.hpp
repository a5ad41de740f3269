// The receiver: listens on the stream port and runs a frame reader and a
// playout clock for every stream it accepts.
#pragma once

#include "common/args.hpp"
#include "common/errors.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/receiver_state.hpp"
#include "receiver/stream_summary.hpp"
#include "runtime/line_sink.hpp"
#include "runtime/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

// What a caller gives a receiver run besides its settings.
struct ServerHooks {
    // Where the stream tasks run, each on a strand of its own.
    boost::asio::any_io_executor pool;
    // Where played frames go; none when no page watches.
    std::shared_ptr<EventBacklog> events;
    // Hears where the run listens, or why it does not.
    ReceiverStateObserver observer;
    // Each stream's figures as it ends; none: no summary lines.
    std::shared_ptr<RunSummaries> summaries;
    // The caller's own group for the stream tasks, to stop the whole run at
    // once (the listener too); none: a group of the run's own.
    std::shared_ptr<TaskGroup> stream_tasks;
    // Where the report header, start lines and frame lines go; none:
    // standard output.
    std::shared_ptr<LineSink> lines;
};

// How a receiver run went, when it did not fail.
struct RunOutcome {
    uint64_t streams = 0;             // streams accepted
    uint64_t incomplete_streams = 0;  // of them, those that broke off before their end-of-stream marker
    uint64_t refused_connections = 0; // refused at once: args.max_open_streams streams were open
    uint64_t udp_streams = 0;         // of the streams, those that came over UDP
};

// Binds args.listen (for TCP, UDP or both, on one port number), says
// "Listening on ADDRESS" (the real port) on standard error, prints the
// report header, takes up to args.streams streams of either kind (0:
// without limit) and returns once every stream has ended. Past
// args.max_open_streams open streams, a connection is closed as it comes,
// counted, and said once on standard error each time the cap is reached.
// Cancelling it
// closes the port and stops the streams at once: each clock ends with its
// summary, each reader closes its connection. Stopping hooks.stream_tasks
// does the same, and it then returns as usual.
boost::asio::awaitable<std::expected<RunOutcome, UserEducationError>> server(ReceiverArgs args, ServerHooks hooks);
