#include "sender/pacing.hpp"

#include "common/clock.hpp"
#include "common/second_sleep.hpp"

#include <cerrno>
#include <ctime>

namespace {

// Sleeps until the monotonic clock reads deadline_ns.
void sleep_until_ns(uint64_t deadline_ns)
{
    timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000), static_cast<long>(deadline_ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

void wait_until_ns(uint64_t deadline_ns, uint64_t margin_ns)
{
    if (now_ns() + margin_ns < deadline_ns) {
        const uint64_t planned_wake_ns = deadline_ns - margin_ns;
        sleep_until_ns(planned_wake_ns);
        const uint64_t woke_ns = now_ns();
        if (const auto again = second_sleep_until_ns(deadline_ns, woke_ns,
                                                     woke_ns > planned_wake_ns ? woke_ns - planned_wake_ns : 0)) {
            sleep_until_ns(*again);
        }
    }
    while (now_ns() < deadline_ns) {
    }
}
