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

// A script's instructions are counted and stopped from inside the
// interpreter; one long call into C (a pattern search that backtracks over
// a long string) runs none. Past the time limit and this grace, the sender
// is ended from outside with the script's report.
inline constexpr uint64_t SCRIPT_STOP_GRACE_NS = 2'000'000'000;

// What the interpreter may hold for a script at once; past it an
// allocation fails, and the script is stopped with a report.
inline constexpr size_t SCRIPT_MEMORY_LIMIT_BYTES = size_t{256} << 20;

struct ScriptLimits {
    uint64_t time_ns = SCRIPT_TIME_LIMIT_NS;
    uint64_t grace_ns = SCRIPT_STOP_GRACE_NS;
    size_t memory_bytes = SCRIPT_MEMORY_LIMIT_BYTES;
    size_t max_outputs = MAX_SCRIPT_OUTPUTS;
};

// The variable of the environment that shortens a sender's script time
// limit (whole nanoseconds), so that a test sees a script stopped in
// milliseconds, not 10 s; unset in normal use.
inline constexpr const char* SCRIPT_TIME_LIMIT_VARIABLE = "YUX_SCRIPT_TIME_LIMIT_NS";

// The limits of a sender's script run: the defaults, with the time limit
// given by time_limit_text (the variable's value, or null when unset) where
// it is a whole number of nanoseconds from 1 up to the default. Any other text
// keeps the default: the variable can shorten the limit, never lift it.
ScriptLimits sender_script_limits(const char* time_limit_text);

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
// are skipped, as the standalone interpreter does. The script has Lua's
// standard library but for `debug` (whose sethook would switch its time
// bound off). Its work, its iterator's included, is stopped after
// limits.time_ns; when it has not stopped limits.grace_ns later (it is
// inside one call into C), the process prints the report and exits with
// status 1. Holding more than limits.memory_bytes, or giving more than
// limits.max_outputs sizes, stops it too.
std::expected<std::vector<double>, ScriptError> run_frame_size_script(const std::string& script_text,
                                                                      const std::string& script_name, uint64_t fps,
                                                                      ScriptLimits limits = {});
