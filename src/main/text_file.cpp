/*
 * Reads a text file up to a size limit and accepts it only if its bytes are well-formed UTF-8. A
 * failure comes back as a kind, with the system's reason when reading failed, and a separate
 * function words it for the user. Two independent string helpers stand beside this: a check for
 * line breaks in a tag, and an edit distance.
 */
#include "main/text_file.hpp"

#include "main/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// size_text: "64 MiB (67108864 bytes)", or "N bytes" below one MiB or off a
// whole MiB.
std::string size_text(size_t bytes)
{
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB (" + std::to_string(bytes) + " bytes)";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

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
        // The first byte fixes the length. 0x80 to 0xBF only continue a character, 0xC0 and 0xC1
        // could only start overlong forms, and 0xF5 upwards would pass U+10FFFF, so these are
        // refused.
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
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
        // A character cut off by the end is invalid, and this check keeps the reads below inside
        // bytes.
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

std::expected<std::string, TextFileError> read_text_file(const std::string& path, size_t max_bytes)
{
    auto unreadable = [] {
        return std::unexpected(TextFileError{TextFileError::Kind::unreadable,
                                             io_error_text(std::error_code(errno, std::system_category()))});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return unreadable();
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        // One byte past the limit is enough to know the file is too large.
        const size_t want = std::min(sizeof chunk, max_bytes + 1 - text.size());
        // With max_bytes 10 and 10 bytes already held, want is 1: reading 0 bytes shows that the
        // file fits, reading 1 that it is too large.
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Built before close, which may change errno.
            auto failure = unreadable();
            ::close(fd);
            return failure;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
        if (text.size() > max_bytes) {
            ::close(fd);
            return std::unexpected(TextFileError{TextFileError::Kind::too_large, ""});
        }
    }
    ::close(fd);
    // Checked on the whole text, since a character may straddle two chunks.
    if (!is_valid_utf8(text)) {
        return std::unexpected(TextFileError{TextFileError::Kind::not_utf8, ""});
    }
    return text;
}

std::string text_file_failure_text(const TextFileError& error, size_t max_bytes)
{
    switch (error.kind) {
    case TextFileError::Kind::unreadable:
        return error.reason;
    case TextFileError::Kind::too_large:
        return "it holds more than " + size_text(max_bytes) + ", the most a frame size table or script may hold";
    case TextFileError::Kind::not_utf8:
        break;
    }
    return "stream did not contain valid UTF-8";
}

std::optional<std::string> tag_problem(std::string_view tag)
{
    if (tag.find_first_of("\r\n") != std::string_view::npos) {
        return std::string("invalid tag: it contains a line break (CR or LF), which would start report lines of its "
                           "own");
    }
    return std::nullopt;
}

// Counts single-byte insertions, deletions and substitutions, and swaps of two neighbours as one
// edit: "hlep" is 1 away from "help", not 2.
size_t edit_distance(std::string_view a, std::string_view b)
{
    // Rows i - 2, i - 1 and i of the distance table of a[0..i) and b[0..j).
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            // The last two bytes are crossed, so the swap builds on the row two back: "ab" to "ba"
            // costs before[0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotates the rows without copying; current receives the oldest row, which the next pass
        // overwrites.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // The swap left the last row in previous; for an empty a that is the starting row, giving b's
    // length.
    return previous[b.size()];
}
