#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <sys/prctl.h>

std::vector<std::jthread> start_workers(boost::asio::io_context& io)
{
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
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
