/*
 * Writes a nanosecond count in the largest unit it reaches, exactly and without rounding. The unit
 * is picked by size, then integer division gives the whole part and the remainder gives the
 * decimals, all into the caller's buffer with no terminating zero.
 */
#include "common/duration_text.hpp"

#include <charconv>
#include <cstring>

namespace {

// Whole units of unit_ns, then the remainder as
// fraction_digits decimal digits with trailing zeros dropped, then suffix.
char* write_with_fraction(char* out, uint64_t ns, uint64_t unit_ns, int fraction_digits, const char* suffix)
{
    // 20 characters hold the largest 64-bit number, so the conversion cannot fail.
    out = std::to_chars(out, out + 20, ns / unit_ns).ptr;
    uint64_t fraction = ns % unit_ns;
    // Nanoseconds pass 0 fraction digits; their remainder by 1 is 0, so this block is skipped.
    if (fraction != 0) {
        char digits[9];
        // Filling from the right keeps leading zeros: 1050000 ns leaves 50000, written "050000"
        // and trimmed to 1.05ms.
        for (int i = fraction_digits - 1; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        int used = fraction_digits;
        while (digits[used - 1] == '0') {
            --used;
        }
        *out++ = '.';
        std::memcpy(out, digits, static_cast<size_t>(used));
        out += used;
    }
    const size_t suffix_len = std::strlen(suffix);
    std::memcpy(out, suffix, suffix_len);
    return out + suffix_len;
}

}  // namespace

char* write_duration(char* out, uint64_t ns, MicroSign micro)
{
    if (ns >= 1'000'000'000) {
        return write_with_fraction(out, ns, 1'000'000'000, 9, "s");
    }
    if (ns >= 1'000'000) {
        return write_with_fraction(out, ns, 1'000'000, 6, "ms");
    }
    if (ns >= 1'000) {
        return write_with_fraction(out, ns, 1'000, 3, micro == MicroSign::micro ? "\u00b5s" : "us");
    }
    return write_with_fraction(out, ns, 1, 0, "ns");
}


std::string duration_text(uint64_t ns, MicroSign micro)
{
    char text[MAX_DURATION_TEXT];
    return std::string(text, write_duration(text, ns, micro));
}
