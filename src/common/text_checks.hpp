// Checks of text that comes from outside: files, the command line, a page.
// Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// True when bytes form well-formed UTF-8 (no overlongs, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Why tag cannot be printed in front of report lines, if it
// cannot: a line break (CR or LF) in it would forge lines of its own.
std::optional<std::string> tag_problem(std::string_view tag);

// The fewest single-character insertions, deletions,
// substitutions and swaps of neighbours that turn a into b.
size_t edit_distance(std::string_view a, std::string_view b);
