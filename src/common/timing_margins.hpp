// Timing margins can be overridden from the environment, read once at the
// program's entry, so the benchmarks can weigh one margin against another
// with the same binary.
#pragma once

#include <cstdint>

// The value of environment variable name, a whole number of
// nanoseconds up to one second, or default_ns when it is unset or not one.
uint64_t margin_ns(const char* name, uint64_t default_ns);
