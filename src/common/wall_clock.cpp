#include "common/wall_clock.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>

uint64_t wall_clock_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

namespace {

int64_t nanoseconds_of(const timespec& time)
{
    return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

ClockPair read_clock_pair()
{
    // The wall clock between two readings of the monotonic one, and of a few
    // tries the closest pair: a thread pre-empted between its readings would
    // move the lead by as long as it waited.
    int64_t best_gap = INT64_MAX;
    ClockPair pair;
    for (int attempt = 0; attempt < 3 && best_gap > 1'000; ++attempt) {
        timespec before{};
        timespec wall{};
        timespec after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &after);
        const int64_t gap = nanoseconds_of(after) - nanoseconds_of(before);
        if (gap < best_gap) {
            best_gap = gap;
            pair.wall_minus_steady_ns = nanoseconds_of(wall) - (nanoseconds_of(before) + gap / 2);
            pair.steady_ns = nanoseconds_of(after);
        }
    }
    return pair;
}

std::string rfc3339_text(uint64_t ns_since_epoch)
{
    const std::time_t seconds = static_cast<std::time_t>(ns_since_epoch / 1'000'000'000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char date[32];
    const size_t length = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string fraction = std::to_string(ns_since_epoch % 1'000'000'000);
    fraction.insert(0, 9 - fraction.size(), '0');
    return std::string(date, length) + "." + fraction + "Z";
}
