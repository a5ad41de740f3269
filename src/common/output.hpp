// Standard output goes through one writer thread: a task that prints a line
// hands it over and goes on, so a reader of the output that pauses (a pipe
// into a slow script, a terminal scrolled back) never holds a playout clock
// or the sender's pacing. Lines keep the order in which they were handed
// over, each is written whole, and none is ever dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

// Text waiting for the writer is bounded: past this, the one handing over a
// line waits until the reader has caught up (and says so once on stderr).
inline constexpr size_t STDOUT_QUEUE_BOUND_BYTES = 64 * 1024 * 1024;

// Writes lines to a file descriptor from a thread of its own.
class LineWriter {
public:
    // on_first_wait runs once, the first time a writer of a line has to wait
    // for the bound.
    LineWriter(int fd, size_t bound_bytes, std::function<void()> on_first_wait);
    // Writes everything still queued, then stops the thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues text; waits only while more than the bound is queued. Throws
    // FatalError once a write to the descriptor has failed.
    void write(std::string_view text);

    // Returns once everything queued before the call has been written;
    // throws FatalError when a write failed.
    void flush();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Queues text for standard output; throws FatalError once printing failed.
void write_stdout(std::string_view text);

// Waits until every queued line is on standard output; throws FatalError
// when printing failed. The program calls it before it exits.
void flush_stdout();

// Writes text to standard error at once; failures are ignored, since
// there is nowhere left to report them.
void write_stderr(std::string_view text) noexcept;
