// Frame size scripts in Lua 5.4: the chunk's value (a list of numbers or an
// iterator of numbers) gives the relative frame sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

// An iterator that never ends would keep the sender pulling for ever; past
// this many outputs the script is refused.
inline constexpr size_t MAX_SCRIPT_OUTPUTS = 10'000'000;

// Why a script gave no sizes: printed_line (empty or the interpreter's own
// message, shown on standard output first) and the message the sender stops with.
struct ScriptError {
    std::string printed_line;
    std::string message;
};

// run_frame_size_script: runs script_text (chunk_name names it in Lua's
// messages) with `fps` and `random` in its globals and returns its relative sizes.
std::expected<std::vector<double>, ScriptError> run_frame_size_script(const std::string& script_text,
                                                                      const std::string& chunk_name, uint64_t fps);
