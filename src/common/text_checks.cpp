/*
 * Three independent checks that keep no state between calls. The UTF-8 check walks the bytes one
 * sequence at a time, the tag check searches for line breaks, and the edit distance fills a table
 * row by row while holding just three rows.
 */
#include "common/text_checks.hpp"

#include <algorithm>
#include <vector>

bool is_valid_utf8(std::string_view bytes)
{
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they
        // fall through to the refusal, as does a stray continuation byte.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;       // overlong
            if (b0 == 0xED) hi = 0x9F;       // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;       // overlong
            if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads below, which would otherwise run past the end when the text
        // stops inside a character.
        if (n - i < len) {
            return false;
        }
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        if (b1 < lo || b1 > hi) {
            return false;
        }
        for (size_t k = 2; k < len; ++k) {
            const auto bk = static_cast<unsigned char>(bytes[i + k]);
            if (bk < 0x80 || bk > 0xBF) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

std::optional<std::string> tag_problem(std::string_view tag)
{
    if (tag.find_first_of("\r\n") != std::string_view::npos) {
        return std::string("invalid tag: it contains a line break (CR or LF), which would start report lines of its "
                           "own");
    }
    return std::nullopt;
}

size_t edit_distance(std::string_view a, std::string_view b)
{
    // Rows i - 2, i - 1 and i of the distance table of a[0..i) and b[0..j).
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // Row 0: making the first j characters of b from nothing takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            // The last two characters are each other's mirror, so one swap joins them to the row
            // two back: "ab" to "ba" costs before[0] + 1 = 1, not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotates the rows without copying: before becomes row i - 1, previous becomes row i, and
        // current gets the oldest row to overwrite.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // The rotation left the last finished row in previous; with a empty it is still row 0, giving
    // b.size().
    return previous[b.size()];
}
