// How a paced wait spends the margin its first sleep left before a deadline.
// Spinning all of it holds a processor for the whole margin on every frame,
// which on a machine with fewer processors than paced threads makes the
// spinners late for each other. A wake-up that came on time says the
// processor is free now: a second sleep then ends a spin's length early, plus
// as late as the first wake-up was, and only what remains is spun. A late
// first wake-up keeps the whole spin.
#pragma once

#include <cstdint>
#include <optional>

// What is left to spin after a second sleep: a thread's own sleep, its
// timer slack at 1 ns, wakes well within it on a processor that is free.
inline constexpr uint64_t FINE_SPIN_NS = 50'000;

// A second sleep this short or shorter costs more than the spin it saves.
inline constexpr uint64_t MIN_SECOND_SLEEP_NS = 10'000;

// When to sleep until before deadline_ns, it being now_ns and the first
// sleep having ended woke_late_ns after it was to; none: spin from now on.
inline std::optional<uint64_t> second_sleep_until_ns(uint64_t deadline_ns, uint64_t now_ns, uint64_t woke_late_ns,
                                                     uint64_t spin_ns = FINE_SPIN_NS)
{
    if (deadline_ns <= now_ns) {
        return std::nullopt;
    }
    // Compared by subtraction: a lateness past the deadline never wraps round.
    const uint64_t left_ns = deadline_ns - now_ns;
    if (left_ns <= MIN_SECOND_SLEEP_NS || left_ns - MIN_SECOND_SLEEP_NS <= spin_ns ||
        left_ns - MIN_SECOND_SLEEP_NS - spin_ns <= woke_late_ns) {
        return std::nullopt;
    }
    return deadline_ns - spin_ns - woke_late_ns;
}
