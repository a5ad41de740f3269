#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <sched.h>
#include <sys/prctl.h>

namespace {

// The default slack lets a timer wake up to 50 µs late.
void finest_timer_slack()
{
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace

unsigned usable_processors()
{
    // hardware_concurrency counts every processor online, not those this
    // process may run on: under taskset or in a container it names too many.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::jthread> start_workers(boost::asio::io_context& io)
{
    const unsigned count = usable_processors();
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < count; ++i) {
        workers.emplace_back([&io] {
            finest_timer_slack();
            io.run();
        });
    }
    return workers;
}

StreamWorkers::StreamWorkers(unsigned threads)
{
    const size_t count = threads == 0 ? usable_processors() : threads;
    counts_ = std::make_shared<Counts>(count);
    for (size_t i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->thread = std::jthread([io = &worker->io] {
            finest_timer_slack();
            io->run();
        });
        workers_.push_back(std::move(worker));
    }
    // The first choice among equals is the first worker.
    last_ = count - 1;
}

StreamWorkers::~StreamWorkers()
{
    stop();
    // Every thread is joined before any io_context goes: a stream's
    // handlers may hold what another's thread still uses.
    for (const auto& worker : workers_) {
        worker->thread.join();
    }
}

void StreamWorkers::stop()
{
    for (const auto& worker : workers_) {
        worker->work.reset();
        worker->io.stop();
    }
}

StreamWorkers::Placement StreamWorkers::place()
{
    std::lock_guard lock(placing_);
    const size_t count = workers_.size();
    size_t chosen = (last_ + 1) % count;
    for (size_t step = 1; step < count; ++step) {
        const size_t candidate = (last_ + 1 + step) % count;
        if (counts_->placed[candidate].load() < counts_->placed[chosen].load()) {
            chosen = candidate;
        }
    }
    last_ = chosen;
    counts_->placed[chosen].fetch_add(1);
    std::shared_ptr<void> hold(nullptr, [counts = counts_, chosen](void*) { counts->placed[chosen].fetch_sub(1); });
    return Placement{workers_[chosen]->io.get_executor(), std::move(hold)};
}
