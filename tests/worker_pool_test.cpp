// The event loop's threads: one per processor the process may run on, not
// per processor the machine has.
#include "runtime/worker_pool.hpp"

#include <gtest/gtest.h>

#include <sched.h>

namespace {

// The calling thread's affinity, put back when it goes.
struct AffinityRestore {
    cpu_set_t saved;
    AffinityRestore() { sched_getaffinity(0, sizeof saved, &saved); }
    ~AffinityRestore() { sched_setaffinity(0, sizeof saved, &saved); }
};

}  // namespace

TEST(WorkerPool, CountsTheProcessorsOfTheAffinityMask)
{
    AffinityRestore restore;
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &restore.saved)) {
            allowed.push_back(cpu);
        }
    }
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(usable_processors(), allowed.size());
    // Limited to one, and where there are, to two: a machine with more
    // processors still gets one or two workers (as under taskset).
    for (const size_t count : {size_t{1}, size_t{2}}) {
        if (allowed.size() < count) {
            continue;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < count; ++i) {
            CPU_SET(allowed[i], &set);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(usable_processors(), count);
    }
}
