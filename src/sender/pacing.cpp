#include "sender/pacing.hpp"

#include "common/clock.hpp"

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
        sleep_until_ns(deadline_ns - margin_ns);
    }
    while (now_ns() < deadline_ns) {
    }
}
