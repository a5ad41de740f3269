// The one clock of the program: monotonic, in whole nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

// Nanoseconds of steady_clock since its epoch.
inline uint64_t now_ns()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
