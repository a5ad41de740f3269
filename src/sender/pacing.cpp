#include "sender/pacing.hpp"

#include "common/clock.hpp"
#include "common/second_sleep.hpp"

#include <algorithm>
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

size_t warm_until_ns(const uint8_t* data, size_t size_bytes, uint64_t deadline_ns)
{
    constexpr size_t CACHE_LINE_BYTES = 64;
    // Volatile, so that reads whose values nothing uses are still made.
    const volatile uint8_t* bytes = data;
    size_t done = 0;
    while (done < size_bytes && now_ns() < deadline_ns) {
        const size_t end = std::min(size_bytes, done + WARM_PIECE_BYTES);
        for (size_t at = done; at < end; at += CACHE_LINE_BYTES) {
            (void)bytes[at];
        }
        // The piece's last line, which the steps miss when data does not
        // start on a line.
        (void)bytes[end - 1];
        done = end;
    }
    return done;
}
