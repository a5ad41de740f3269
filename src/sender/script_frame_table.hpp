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

// A script whose top level (or iterator) never returns would hang the sender
// before it ever connects; the script's work is stopped after this long.
inline constexpr uint64_t SCRIPT_TIME_LIMIT_NS = 10'000'000'000;

// Why a script gave no sizes: printed_line (empty or the interpreter's own
// message, shown on standard output first), then either a stop with message,
// or, for problems of the script's own making that are not errors (it ran
// too long, it called os.exit), a report: message is what happened and
// how_to_solve what to do.
struct ScriptError {
    enum class Kind { stop, report };
    Kind kind = Kind::stop;
    std::string printed_line;
    std::string message;
    std::string how_to_solve;
};

// Runs script_text (script_name names it in Lua's
// messages and in reports) with `fps` and `random` in its globals and
// returns its relative sizes. A "#!" first line and a UTF-8 byte order mark
// are skipped, as the standalone interpreter does. The script's work, its
// iterator's included, is stopped after time_limit_ns.
std::expected<std::vector<double>, ScriptError> run_frame_size_script(
    const std::string& script_text, const std::string& script_name, uint64_t fps,
    uint64_t time_limit_ns = SCRIPT_TIME_LIMIT_NS);
