// The duration notation of yux's lines: 1.5s, 33.333847ms, 2.5µs, 0ns. The
// sender's log spells the microsecond "µs"; a verdict, which names
// thresholds as the options take them (--max-delay-p99 800us), "us".
#pragma once

#include <cstdint>
#include <string>

// Longest text write_duration can produce (20 digits, point, 9 digits, unit).
inline constexpr size_t MAX_DURATION_TEXT = 40;

enum class MicroSign { micro, ascii };

// Writes ns in the largest unit it reaches, with the exact
// fraction and no trailing zeros, at out (room for MAX_DURATION_TEXT bytes);
// returns the end of what it wrote. Allocates nothing.
char* write_duration(char* out, uint64_t ns, MicroSign micro = MicroSign::micro);

// The same as a string.
std::string duration_text(uint64_t ns, MicroSign micro);
