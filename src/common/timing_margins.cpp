/*
 * Reads a nanosecond setting from an environment variable, falling back to the caller's default.
 */
#include "common/timing_margins.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

uint64_t margin_ns(const char* name, uint64_t default_ns)
{
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return default_ns;
    }
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, value);
    // "5ms" stops before the end, so the default applies; 0 is accepted.
    if (error != std::errc() || stop != end || value > 1'000'000'000) {
        return default_ns;
    }
    return value;
}
