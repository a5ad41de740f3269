// Reading the frame size files and scripts named on the command line.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The most a frame size file or script may hold: far above any real table
// (10 million lines of "1" take 20 MB), and a bound on what a special file
// such as /dev/zero or a pipe can make the sender hold.
inline constexpr size_t MAX_TEXT_FILE_BYTES = size_t{64} << 20;

// Why a file could not be had as text.
struct TextFileError {
    enum class Kind { unreadable, too_large, not_utf8 };
    Kind kind;
    std::string reason;  // for unreadable, in the form of io_error_text
};

// The whole file at path as UTF-8 text. Regular files,
// pipes and devices alike are read up to max_bytes; one byte more is a
// too_large failure.
std::expected<std::string, TextFileError> read_text_file(const std::string& path,
                                                         size_t max_bytes = MAX_TEXT_FILE_BYTES);

// "the system's reason", or the limit or encoding
// that refused the file, as one phrase.
std::string text_file_failure_text(const TextFileError& error, size_t max_bytes = MAX_TEXT_FILE_BYTES);

