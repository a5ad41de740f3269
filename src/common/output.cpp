#include "common/output.hpp"

#include "common/errors.hpp"

#include "common/recycling_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Writes text to fd, retrying short writes; returns 0 or errno.
int write_all(int fd, std::string_view text) noexcept
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

uint64_t line_cost(size_t text_bytes)
{
    return text_bytes + LINE_OVERHEAD_BYTES;
}

// Lines queued at once are joined into writes of about this size.
constexpr size_t WRITE_BATCH_BYTES = 1024 * 1024;

// Written lines are kept for the next ones to reuse, so a line handed over
// allocates nothing once lines as long have been through. At most this many,
// of at most this capacity each: a few hundred KiB however large a burst was.
constexpr size_t SPARE_LINES = 1024;
constexpr size_t SPARE_LINE_CAPACITY = 512;

// Periods with nothing to write before the writer stops coming by and sleeps
// until a line wakes it (a second at the default period): a program that
// prints nothing for a while costs no wake-ups.
constexpr unsigned QUIET_PERIODS_BEFORE_IDLE = 20;

// The writer's sleep, as the ones handing over lines see it.
enum SleepKind : uint32_t {
    AWAKE = 0,
    TIMED = 1,  // it comes back within a period by itself
    IDLE = 2,   // only a wake brings it back
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Sleeps while word holds expected, at most timeout (none: no limit). Returns
// early on a wake, a changed word or a signal; the caller looks again.
void futex_wait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) noexcept
{
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake_one(std::atomic<uint32_t>& word) noexcept
{
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// Handing a line over is a lock-free push of a reused string: nothing there
// waits for the writer or for another producer, and the writer is woken
// only as the header describes.
//
// Sleeping without losing a line: the writer announces its sleep (sleep =
// TIMED or IDLE), then reads pushed_bytes; a producer adds to pushed_bytes,
// then reads sleep. Both are sequentially consistent, so either the writer
// sees the line and does not sleep, or the producer sees the announcement
// and, when the line must not wait, swaps in AWAKE and wakes it.
struct LineWriter::State {
    int fd = -1;
    LineWriterOptions options;
    std::function<void()> on_first_wait;
    std::atomic<bool> waited{false};

    RecyclingQueue<std::string> lines{SPARE_LINES,
                                      [](const std::string& line) { return line.capacity() <= SPARE_LINE_CAPACITY; }};

    // Bytes (of memory: line_cost) counted before their line is queued (the
    // bound, flush's target), after it is (the writer's sleep), and written
    // (or discarded after a failure). done_bytes <= queued_bytes always.
    std::atomic<uint64_t> queued_bytes{0};
    std::atomic<uint64_t> pushed_bytes{0};
    std::atomic<uint64_t> done_bytes{0};
    std::atomic<uint32_t> sleep{AWAKE};
    std::atomic<uint64_t> wakes_by_writes{0};
    // Calls of flush() waiting: every line then goes out without delay.
    std::atomic<uint32_t> flushing{0};
    // Futex word bumped after every write; flush and writers past the bound wait on it.
    std::atomic<uint32_t> progress{0};
    std::atomic<bool> stopping{false};
    // failure_text is set once, before failed.
    std::atomic<bool> failed{false};
    std::string failure_text;
    std::thread thread;

    // Whether lines waiting (waiting_bytes of them) must be written before
    // the writer would come back by itself.
    bool wake_wanted(uint32_t kind, uint64_t waiting_bytes) const
    {
        return waiting_bytes > 0 && (kind == IDLE || waiting_bytes >= options.wake_bytes ||
                                     flushing.load(std::memory_order_seq_cst) > 0);
    }

    // Wakes the writer if it sleeps; true when this call woke it.
    bool wake() noexcept
    {
        uint32_t kind = sleep.load(std::memory_order_seq_cst);
        if (kind == AWAKE || !sleep.compare_exchange_strong(kind, AWAKE, std::memory_order_seq_cst)) {
            return false;
        }
        futex_wake_one(sleep);
        return true;
    }

    // After a line was queued: wakes the writer only when the line must not wait.
    void wake_if_wanted() noexcept
    {
        const uint32_t kind = sleep.load(std::memory_order_seq_cst);
        if (kind == AWAKE) {
            return;
        }
        const uint64_t pushed = pushed_bytes.load(std::memory_order_seq_cst);
        const uint64_t done = done_bytes.load(std::memory_order_seq_cst);
        // done can run ahead of pushed: the writer may take a line before its producer counts it.
        if (wake_wanted(kind, pushed > done ? pushed - done : 0) && wake()) {
            wakes_by_writes.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Takes up to a batch of lines and writes them; the bytes taken.
    uint64_t write_batch(std::string& batch)
    {
        batch.clear();
        uint64_t taken = 0;
        const auto take = [&](const std::string& line) {
            taken += line_cost(line.size());
            if (!failed.load(std::memory_order_relaxed)) {
                batch += line;
            }
        };
        while (batch.size() < WRITE_BATCH_BYTES && lines.pop(take)) {
        }
        if (taken == 0) {
            return 0;
        }
        if (!batch.empty()) {
            if (int error = write_all(fd, batch); error != 0) {
                failure_text = io_error_text(std::error_code(error, std::system_category()));
                failed.store(true, std::memory_order_release);
            }
        }
        done_bytes.fetch_add(taken, std::memory_order_seq_cst);
        progress.fetch_add(1, std::memory_order_release);
        progress.notify_all();
        return taken;
    }

    void run()
    {
        const timespec period{static_cast<time_t>(options.wake_period_ns / 1'000'000'000),
                              static_cast<long>(options.wake_period_ns % 1'000'000'000)};
        std::string batch;
        uint64_t taken_bytes = 0;
        // Nothing written yet: the first line wakes it.
        unsigned quiet_periods = QUIET_PERIODS_BEFORE_IDLE;
        for (;;) {
            // Read before taking: every line queued before the stop request
            // is then found below.
            const bool stop = stopping.load(std::memory_order_seq_cst);
            if (const uint64_t taken = write_batch(batch); taken > 0) {
                taken_bytes += taken;
                quiet_periods = 0;
                continue;
            }
            if (stop) {
                return;
            }
            const uint32_t kind = quiet_periods >= QUIET_PERIODS_BEFORE_IDLE ? IDLE : TIMED;
            quiet_periods = std::min(quiet_periods + 1, QUIET_PERIODS_BEFORE_IDLE);
            sleep.store(kind, std::memory_order_seq_cst);
            const uint64_t pushed = pushed_bytes.load(std::memory_order_seq_cst);
            if (stopping.load(std::memory_order_seq_cst) ||
                wake_wanted(kind, pushed > taken_bytes ? pushed - taken_bytes : 0)) {
                sleep.store(AWAKE, std::memory_order_seq_cst);
                continue;
            }
            futex_wait(sleep, kind, kind == TIMED ? &period : nullptr);
            sleep.store(AWAKE, std::memory_order_seq_cst);
        }
    }

    void throw_if_failed() const
    {
        if (failed.load(std::memory_order_acquire)) {
            throw FatalError("failed printing to stdout: " + failure_text);
        }
    }

    // Waits while more than the bound is queued; says so the first time.
    void wait_for_room()
    {
        for (;;) {
            const uint32_t seen = progress.load(std::memory_order_acquire);
            const uint64_t queued = queued_bytes.load(std::memory_order_acquire);
            const uint64_t done = done_bytes.load(std::memory_order_acquire);
            if (queued - done <= options.bound_bytes || failed.load(std::memory_order_acquire)) {
                return;
            }
            say_waiting_once();
            (void)wake();
            progress.wait(seen, std::memory_order_acquire);
        }
    }

    bool over_bound() const
    {
        const uint64_t queued = queued_bytes.load(std::memory_order_acquire);
        const uint64_t done = done_bytes.load(std::memory_order_acquire);
        return queued - done > options.bound_bytes && !failed.load(std::memory_order_acquire);
    }

    void say_waiting_once()
    {
        if (!waited.exchange(true) && on_first_wait) {
            on_first_wait();
        }
    }

    void push(std::string_view text)
    {
        const bool queued = lines.push([&](std::string& line) {
            line.assign(text);
            queued_bytes.fetch_add(line_cost(text.size()), std::memory_order_seq_cst);
        });
        if (!queued) {
            throw FatalError("out of memory queueing a line for stdout");
        }
        pushed_bytes.fetch_add(line_cost(text.size()), std::memory_order_seq_cst);
        wake_if_wanted();
    }
};

LineWriter::LineWriter(int fd, LineWriterOptions options, std::function<void()> on_first_wait)
    : state_(std::make_unique<State>())
{
    state_->fd = fd;
    // A wait for room must never outlast the writer's own sleep.
    options.wake_bytes = std::max<size_t>(1, std::min(options.wake_bytes, options.bound_bytes));
    options.wake_period_ns = std::max<uint64_t>(1, options.wake_period_ns);
    state_->options = options;
    state_->on_first_wait = std::move(on_first_wait);
    state_->thread = std::thread([state = state_.get()] { state->run(); });
    // Named before the constructor returns, so that tools (and tests) that
    // look for the writer find it.
    (void)pthread_setname_np(state_->thread.native_handle(), "yux-stdout");
}

LineWriter::~LineWriter()
{
    state_->stopping.store(true, std::memory_order_seq_cst);
    (void)state_->wake();
    state_->thread.join();
}

void LineWriter::write(std::string_view text)
{
    State& state = *state_;
    state.throw_if_failed();
    if (text.empty()) {
        return;
    }
    state.wait_for_room();
    state.push(text);
}

bool LineWriter::try_write(std::string_view text)
{
    State& state = *state_;
    state.throw_if_failed();
    if (text.empty()) {
        return true;
    }
    if (state.over_bound()) {
        state.say_waiting_once();
        (void)state.wake();
        return false;
    }
    state.push(text);
    return true;
}

void LineWriter::flush()
{
    State& state = *state_;
    const uint64_t target = state.queued_bytes.load(std::memory_order_seq_cst);
    if (state.done_bytes.load(std::memory_order_acquire) < target) {
        state.flushing.fetch_add(1, std::memory_order_seq_cst);
        (void)state.wake();
        for (;;) {
            const uint32_t seen = state.progress.load(std::memory_order_acquire);
            if (state.done_bytes.load(std::memory_order_acquire) >= target) {
                break;
            }
            state.progress.wait(seen, std::memory_order_acquire);
        }
        state.flushing.fetch_sub(1, std::memory_order_seq_cst);
    }
    state.throw_if_failed();
}

uint64_t LineWriter::wakes_by_writes() const
{
    return state_->wakes_by_writes.load(std::memory_order_relaxed);
}

namespace {

LineWriter& stdout_writer()
{
    static LineWriter writer(STDOUT_FILENO, LineWriterOptions{}, [] {
        write_stderr("Standard output is read more slowly than lines are written: 64 MiB of lines are waiting, "
                     "so yux now waits for the reader, and the delays it reports from here on include that wait.\n");
    });
    return writer;
}

}  // namespace

void write_stdout(std::string_view text)
{
    stdout_writer().write(text);
}

bool try_write_stdout(std::string_view text)
{
    return stdout_writer().try_write(text);
}

void flush_stdout()
{
    stdout_writer().flush();
}

// The queue is guarded by a mutex held only to move a string in or out,
// never across a write; the thread alone writes.
struct DiagnosticWriter::State {
    // A diagnostic, or in its place how many in a row were dropped.
    struct Entry {
        std::string text;
        uint64_t dropped = 0;
    };

    int fd = -1;
    size_t bound_bytes = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> waiting;
    size_t waiting_bytes = 0;
    uint64_t dropped = 0;  // in all
    bool writing = false;  // the thread holds an entry it took
    bool stopping = false;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !waiting.empty(); });
            if (waiting.empty()) {
                return;
            }
            Entry entry = std::move(waiting.front());
            waiting.pop_front();
            waiting_bytes -= entry.text.size();
            writing = true;
            lock.unlock();
            if (entry.dropped > 0) {
                entry.text = std::to_string(entry.dropped) +
                             (entry.dropped == 1 ? " diagnostic was" : " diagnostics were") +
                             " dropped: standard error was not read\n";
            }
            (void)write_all(fd, entry.text);
            lock.lock();
            writing = false;
            changed.notify_all();
        }
    }
};

DiagnosticWriter::DiagnosticWriter(int fd, size_t bound_bytes) : state_(std::make_shared<State>())
{
    state_->fd = fd;
    state_->bound_bytes = bound_bytes;
    // The thread shares the state: it may outlive this writer, stuck in a write.
    std::thread thread([state = state_] { state->run(); });
    (void)pthread_setname_np(thread.native_handle(), "yux-stderr");
    thread.detach();
}

DiagnosticWriter::~DiagnosticWriter()
{
    (void)flush(100);
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
}

void DiagnosticWriter::write(std::string_view text) noexcept
{
    if (text.empty()) {
        return;
    }
    try {
        std::lock_guard lock(state_->mutex);
        auto& waiting = state_->waiting;
        if (state_->waiting_bytes + text.size() > state_->bound_bytes) {
            // Said where it happened: one count for a run of drops.
            ++state_->dropped;
            if (waiting.empty() || waiting.back().dropped == 0) {
                waiting.push_back(State::Entry{{}, 1});
            } else {
                ++waiting.back().dropped;
            }
            return;
        }
        waiting.push_back(State::Entry{std::string(text), 0});
        state_->waiting_bytes += text.size();
    } catch (...) {
        // Out of memory: the diagnostic is lost, as it would be past the bound.
        return;
    }
    state_->changed.notify_all();
}

bool DiagnosticWriter::flush(uint64_t timeout_ms) noexcept
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
        return state_->waiting.empty() && !state_->writing;
    });
}

uint64_t DiagnosticWriter::dropped() const noexcept
{
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

namespace {

// Never destroyed: diagnostics may come from threads still running while
// the process exits.
DiagnosticWriter& stderr_writer()
{
    static DiagnosticWriter* writer = new DiagnosticWriter(STDERR_FILENO, STDERR_QUEUE_BOUND_BYTES);
    return *writer;
}

}  // namespace

void write_stderr(std::string_view text) noexcept
{
    stderr_writer().write(text);
}

void flush_stderr(uint64_t timeout_ms) noexcept
{
    (void)stderr_writer().flush(timeout_ms);
}
