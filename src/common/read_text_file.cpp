/*
 * Loads a whole file into memory through plain POSIX reads, stopping as soon as a size limit is
 * passed, and checks the encoding only once the end is reached. Failures come back as a kind, with
 * the system's reason where there is one, and a separate function turns that into a phrase. That
 * function is given the limit again, because the error does not store it.
 */
#include "common/read_text_file.hpp"

#include "common/errors.hpp"
#include "common/text_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// "64 MiB (67108864 bytes)", or "N bytes" below one MiB or off a
// whole MiB.
std::string size_text(size_t bytes)
{
    // 67108864 is 64 whole MiB and gets both forms; 1572864 is one and a half MiB and is shown in
    // bytes alone.
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB (" + std::to_string(bytes) + " bytes)";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::expected<std::string, TextFileError> read_text_file(const std::string& path, size_t max_bytes)
{
    // Reads errno when called, so it must run before any other call that could change it.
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
        const ssize_t got = ::read(fd, chunk, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Built before close, which may overwrite the errno of the failed read.
            auto failure = unreadable();
            ::close(fd);
            return failure;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
        // A file of exactly max_bytes passes: the next read asks for one byte and gets 0.
        if (text.size() > max_bytes) {
            ::close(fd);
            return std::unexpected(TextFileError{TextFileError::Kind::too_large, ""});
        }
    }
    ::close(fd);
    // Checked on the joined text, since a chunk may end in the middle of a multi-byte character.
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

