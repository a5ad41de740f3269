#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <sched.h>
#include <sys/prctl.h>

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
            // The default slack lets a timer wake up to 50 µs late.
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            io.run();
        });
    }
    return workers;
}
