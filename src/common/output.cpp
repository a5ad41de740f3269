#include "common/output.hpp"

#include "common/errors.hpp"

#include <boost/lockfree/queue.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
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

// Lines queued at once are joined into writes of about this size.
constexpr size_t WRITE_BATCH_BYTES = 1024 * 1024;

}  // namespace

// Handing a line over is a lock-free push and, when the writer sleeps, one
// wake-up: nothing there waits for the writer or for another producer.
struct LineWriter::State {
    int fd;
    size_t bound_bytes;
    std::function<void()> on_first_wait;
    std::atomic<bool> waited{false};

    boost::lockfree::queue<std::string*> lines{256};
    // Bytes handed over, and bytes written (or discarded after a failure).
    std::atomic<uint64_t> queued_bytes{0};
    std::atomic<uint64_t> done_bytes{0};
    // Futex words: the writer sleeps on wake, producers and flush on progress.
    std::atomic<uint32_t> wake{0};
    std::atomic<uint32_t> progress{0};
    std::atomic<bool> stopping{false};
    // failure_text is set once, before failed.
    std::atomic<bool> failed{false};
    std::string failure_text;
    std::thread thread;

    void run()
    {
        std::string batch;
        for (;;) {
            const uint32_t seen = wake.load(std::memory_order_acquire);
            // Read before popping: every line pushed before the stop request
            // is then found by the pops below.
            const bool stop = stopping.load(std::memory_order_acquire);
            batch.clear();
            uint64_t taken = 0;
            std::string* line = nullptr;
            while (batch.size() < WRITE_BATCH_BYTES && lines.pop(line)) {
                taken += line->size();
                if (!failed.load(std::memory_order_relaxed)) {
                    batch += *line;
                }
                delete line;
            }
            if (taken > 0) {
                if (!batch.empty()) {
                    if (int error = write_all(fd, batch); error != 0) {
                        failure_text = io_error_text(std::error_code(error, std::system_category()));
                        failed.store(true, std::memory_order_release);
                    }
                }
                done_bytes.fetch_add(taken, std::memory_order_release);
                progress.fetch_add(1, std::memory_order_release);
                progress.notify_all();
                continue;
            }
            if (stop) {
                return;
            }
            wake.wait(seen, std::memory_order_acquire);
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
            if (queued - done <= bound_bytes || failed.load(std::memory_order_acquire)) {
                return;
            }
            if (!waited.exchange(true) && on_first_wait) {
                on_first_wait();
            }
            progress.wait(seen, std::memory_order_acquire);
        }
    }
};

LineWriter::LineWriter(int fd, size_t bound_bytes, std::function<void()> on_first_wait)
    : state_(std::make_unique<State>())
{
    state_->fd = fd;
    state_->bound_bytes = bound_bytes;
    state_->on_first_wait = std::move(on_first_wait);
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

LineWriter::~LineWriter()
{
    state_->stopping.store(true, std::memory_order_release);
    state_->wake.fetch_add(1, std::memory_order_release);
    state_->wake.notify_one();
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
    state.queued_bytes.fetch_add(text.size(), std::memory_order_release);
    state.lines.push(new std::string(text));
    state.wake.fetch_add(1, std::memory_order_release);
    state.wake.notify_one();
}

void LineWriter::flush()
{
    State& state = *state_;
    const uint64_t target = state.queued_bytes.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t seen = state.progress.load(std::memory_order_acquire);
        if (state.done_bytes.load(std::memory_order_acquire) >= target) {
            break;
        }
        state.progress.wait(seen, std::memory_order_acquire);
    }
    state.throw_if_failed();
}

namespace {

LineWriter& stdout_writer()
{
    static LineWriter writer(STDOUT_FILENO, STDOUT_QUEUE_BOUND_BYTES, [] {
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

void flush_stdout()
{
    stdout_writer().flush();
}

void write_stderr(std::string_view text) noexcept
{
    (void)write_all(STDERR_FILENO, text);
}
