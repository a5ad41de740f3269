// Standard output goes through one writer thread: a task that prints a line
// hands it over and goes on, so a reader of the output that pauses (a pipe
// into a slow script, a terminal scrolled back) never holds a playout clock
// or the sender's pacing. Lines keep the order in which they were handed
// over, each is written whole, and none is ever dropped.
//
// Handing a line over costs no system call and, once the writer has had
// lines as long before, no allocation: the writer is not woken per line but
// comes by itself every wake_period_ns while lines keep coming, and is woken
// only when it sleeps for good (nothing came for a while), when more than
// wake_bytes wait, or by flush(). A pacing thread that prints a line per
// frame therefore never makes another thread run at its frame's moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

// Lines waiting for the writer are bounded by the memory they take (their
// text and about 176 bytes each): past this, the one handing over a line
// waits until the reader has caught up (and says so once on stderr).
inline constexpr size_t STDOUT_QUEUE_BOUND_BYTES = 64 * 1024 * 1024;

// What a queued line costs beyond its text: the string that holds it, its
// heap block and the queue's node (measured: 190 bytes for a line of 20
// bytes, 255 for one of 100). The bound and the bytes that wake the writer
// count it, so that they bound the memory, however short the lines.
inline constexpr uint64_t LINE_OVERHEAD_BYTES = 176;

// When the writer comes by on its own: a person reading a terminal sees a
// line within this, and a stream of 60 lines a second costs 20 wake-ups.
inline constexpr uint64_t WRITER_WAKE_PERIOD_NS = 50'000'000;

// Text waiting that wakes the writer at once, so that a burst (a long table,
// many streams' summaries) never waits a whole period in memory.
inline constexpr size_t WRITER_WAKE_BYTES = 64 * 1024;

struct LineWriterOptions {
    size_t bound_bytes = STDOUT_QUEUE_BOUND_BYTES;
    uint64_t wake_period_ns = WRITER_WAKE_PERIOD_NS;
    size_t wake_bytes = WRITER_WAKE_BYTES;
};

// Writes lines to a file descriptor from a thread of its own.
class LineWriter {
public:
    // on_first_wait runs once, the first time a writer of a line has to wait
    // for the bound.
    LineWriter(int fd, LineWriterOptions options, std::function<void()> on_first_wait);
    // Writes everything still queued, then stops the thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues text; waits only while more than the bound is queued. Throws
    // FatalError once a write to the descriptor has failed.
    void write(std::string_view text);

    // Queues text as write does, but never waits: while more than the bound
    // is queued it takes nothing and returns false (the first time, saying
    // so as write does), for a caller that waits in its own way.
    bool try_write(std::string_view text);

    // Returns once everything queued before the call has been written;
    // throws FatalError when a write failed.
    void flush();

    // How many times write() has woken the writer thread (a system call on
    // the caller's thread, and another thread made to run at that moment).
    uint64_t wakes_by_writes() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Queues text for standard output; throws FatalError once printing failed.
void write_stdout(std::string_view text);

// Queues text for standard output unless more than its bound waits (false).
bool try_write_stdout(std::string_view text);

// Waits until every queued line is on standard output; throws FatalError
// when printing failed. The program calls it before it exits.
void flush_stdout();

// Diagnostics waiting for standard error are bounded: past this, a new one
// is dropped and counted, so that a standard error nobody reads (a full pipe)
// never holds the thread that has something to say.
inline constexpr size_t STDERR_QUEUE_BOUND_BYTES = 64 * 1024;

// Writes diagnostics to a file descriptor from a thread of its own, in the
// order they were handed over. Once something was dropped, the next write
// that gets through first says how much: "N diagnostics were dropped:
// standard error was not read". Failures to write are ignored, since there
// is nowhere left to report them.
class DiagnosticWriter {
public:
    DiagnosticWriter(int fd, size_t bound_bytes);
    // Gives the thread up to 100 ms to finish, then leaves it (and what it
    // holds) behind: a thread stuck in write(2) is never waited for.
    ~DiagnosticWriter();
    DiagnosticWriter(const DiagnosticWriter&) = delete;
    DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;

    // Queues text, or drops it when more than the bound is waiting; never waits.
    void write(std::string_view text) noexcept;

    // Waits up to timeout_ms for everything queued to be written (the count
    // of dropped ones too); whether it was.
    bool flush(uint64_t timeout_ms) noexcept;

    // Diagnostics dropped so far.
    uint64_t dropped() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Queues text for standard error (see DiagnosticWriter); never waits.
void write_stderr(std::string_view text) noexcept;

// Waits up to timeout_ms for every queued diagnostic to be on standard
// error. The program calls it before it exits.
void flush_stderr(uint64_t timeout_ms = 2000) noexcept;
