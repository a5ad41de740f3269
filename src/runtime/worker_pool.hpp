// The threads that run a receiver's event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_processors();

// One thread per usable processor running io, each with the finest
// timer slack, so playout timers wake on time.
std::vector<std::jthread> start_workers(boost::asio::io_context& io);

// The threads a receiver's streams run on, each running an io_context of its
// own. A stream is placed on one of them for its whole life: its reader, its
// clock and their timers all run on that thread, so a batch the reader hands
// over is taken by the clock on the thread that read it, and no timer's
// expiry is passed to another thread. (With one io_context run by several
// threads, every completion queued wakes one of the idle others.)
class StreamWorkers {
public:
    // threads: 0 is one per usable processor.
    explicit StreamWorkers(unsigned threads = 0);
    // Stops the threads and joins them; what a stream still had queued goes
    // with its io_context. Never from one of the workers' own threads.
    ~StreamWorkers();
    StreamWorkers(const StreamWorkers&) = delete;
    StreamWorkers& operator=(const StreamWorkers&) = delete;

    // Where a new stream runs: the io_context with the fewest streams placed
    // and not yet released, the next one round from the last choice among
    // equals. The stream counts there while any copy of hold lives.
    struct Placement {
        boost::asio::any_io_executor executor;
        std::shared_ptr<void> hold;
    };
    Placement place();

    size_t size() const { return workers_.size(); }

    // Ends every thread's loop at once (the destructor then only joins).
    void stop();

private:
    struct Worker {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        // Makes the context open its descriptors (its poller, its timer and
        // its wake-up) now, rather than when a connection is first accepted
        // onto it, where a process short of descriptors could not.
        boost::asio::steady_timer opens_descriptors{io};
        std::jthread thread;
    };
    // Outlives the workers: a hold may go after them.
    struct Counts {
        explicit Counts(size_t n) : placed(n) {}
        std::vector<std::atomic<size_t>> placed;
    };

    std::shared_ptr<Counts> counts_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex placing_;
    size_t last_ = 0;
};
