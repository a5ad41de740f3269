#include "common/wall_clock.hpp"

#include <chrono>
#include <ctime>

uint64_t wall_clock_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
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
