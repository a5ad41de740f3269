// Where a run's lines go: standard output in the program, a buffer in
// tests. A sink takes a line at once or, while more than its bound waits,
// not at all; a coroutine then waits for room by suspending, so that a
// reader of the output that has stopped holds no worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

class LineSink {
public:
    virtual ~LineSink() = default;
    // Takes text whole, or nothing (false) while the sink is full. Must
    // not block: it runs on the workers' threads.
    virtual bool try_write(std::string_view text) = 0;
};

// Standard output, through the writer thread of common/output.hpp.
std::shared_ptr<LineSink> stdout_sink();

// How often a coroutine waiting for room looks again. Only a sink past its
// bound (64 MiB of standard output waiting) is ever waited for.
inline constexpr std::chrono::milliseconds SINK_RETRY{1};

// Hands text to sink, suspending the calling coroutine, never its thread,
// while the sink is full. A stop requested meanwhile does not drop the
// line: the run owes it, and the caller sees the stop at its next wait.
boost::asio::awaitable<void> write_when_room(LineSink& sink, std::string_view text);
