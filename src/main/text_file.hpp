// Reading the frame size files and scripts named on the command line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// is_valid_utf8: true when bytes form well-formed UTF-8 (no overlongs, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// read_text_file: the whole file at path as UTF-8 text, or the reason it
// cannot be had, in the form of io_error_text.
std::expected<std::string, std::string> read_text_file(const std::string& path);
