#include "sender/script_frame_table.hpp"

#include "common/errors.hpp"
#include "common/output.hpp"

#include <lua.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <unistd.h>

// The library is Debian's C++ build of Lua: a Lua error unwinds as a C++
// exception, so destructors of the frames it crosses still run.

namespace {

const char* const GENERATE_FAILED = "Could not generate a frame size table due to the above error.";
const char* const NOT_NUMBERS = "Must return a list of numbers";
const char* const NOT_LIST = "Script must return a list or iterator of frame sizes.";

// A script failure that stops the sender with message, after
// printed_line (when not empty) on standard output.
ScriptError stop_with(std::string message, std::string printed_line = "")
{
    return ScriptError{ScriptError::Kind::stop, std::move(printed_line), std::move(message), ""};
}

struct LuaClose {
    void operator()(lua_State* state) const { lua_close(state); }
};
using LuaState = std::unique_ptr<lua_State, LuaClose>;

// The generator behind the script's `random` module, seeded from the system.
struct ScriptRandom {
    std::mt19937_64 engine{std::random_device{}()};
};

ScriptRandom& random_of(lua_State* L)
{
    return *static_cast<ScriptRandom*>(lua_touserdata(L, lua_upvalueindex(1)));
}

// random.random(): uniform in [0, 1).
int random_random(lua_State* L)
{
    lua_pushnumber(L, std::uniform_real_distribution<double>(0.0, 1.0)(random_of(L).engine));
    return 1;
}

// random.uniform(a, b): uniform in [a, b).
int random_uniform(lua_State* L)
{
    const double a = luaL_checknumber(L, 1);
    const double b = luaL_checknumber(L, 2);
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random_of(L).engine);
    lua_pushnumber(L, a + (b - a) * u);
    return 1;
}

// random.integer(a, b): uniform integer in [a, b].
int random_integer(lua_State* L)
{
    const lua_Integer a = luaL_checkinteger(L, 1);
    const lua_Integer b = luaL_checkinteger(L, 2);
    luaL_argcheck(L, a <= b, 2, "interval is empty");
    lua_pushinteger(L, std::uniform_int_distribution<lua_Integer>(a, b)(random_of(L).engine));
    return 1;
}

// random.normal(mean, sd): normally distributed, sd >= 0.
int random_normal(lua_State* L)
{
    const double mean = luaL_checknumber(L, 1);
    const double sd = luaL_checknumber(L, 2);
    luaL_argcheck(L, !std::isnan(sd), 2, "standard deviation is not a number");
    luaL_argcheck(L, sd >= 0.0, 2, "standard deviation must not be negative");
    lua_pushnumber(L, sd == 0.0 ? mean : std::normal_distribution<double>(mean, sd)(random_of(L).engine));
    return 1;
}

// random.lognormal(mu, sigma): exp of a normal(mu, sigma) value, sigma >= 0.
int random_lognormal(lua_State* L)
{
    const double mu = luaL_checknumber(L, 1);
    const double sigma = luaL_checknumber(L, 2);
    luaL_argcheck(L, !std::isnan(sigma), 2, "sigma is not a number");
    luaL_argcheck(L, sigma >= 0.0, 2, "sigma must not be negative");
    lua_pushnumber(L, sigma == 0.0 ? std::exp(mu)
                                   : std::lognormal_distribution<double>(mu, sigma)(random_of(L).engine));
    return 1;
}

// random.seed(n): restarts the generator from n, for repeatable tables.
int random_seed(lua_State* L)
{
    random_of(L).engine.seed(static_cast<uint64_t>(luaL_checkinteger(L, 1)));
    return 0;
}

const luaL_Reg RANDOM_FUNCTIONS[] = {
    {"random", random_random},   {"uniform", random_uniform}, {"integer", random_integer},
    {"normal", random_normal},   {"lognormal", random_lognormal}, {"seed", random_seed},
    {nullptr, nullptr},
};

// What bounds a script's run: a deadline, and the script's own os.exit,
// which ends the run instead of the process. Reached through the state's
// extra space, which every coroutine inherits.
struct ScriptBudget {
    enum class Stop { none, timed_out, exited, out_of_memory };
    std::atomic<bool> time_is_up{false};  // set by the watchdog's thread
    Stop stop = Stop::none;
    lua_Integer exit_status = 0;
};

ScriptBudget& budget_of(lua_State* L)
{
    return **static_cast<ScriptBudget**>(lua_getextraspace(L));
}

// Runs every HOOK_INSTRUCTIONS instructions while the script works. Once the
// run is stopped it runs at every instruction: a script that catches the
// error with pcall meets it again at its next instruction outside, up to
// its top level.
constexpr int HOOK_INSTRUCTIONS = 1'000'000;

void budget_hook(lua_State* L, lua_Debug*)
{
    ScriptBudget& budget = budget_of(L);
    if (budget.stop == ScriptBudget::Stop::none && budget.time_is_up.load(std::memory_order_relaxed)) {
        budget.stop = ScriptBudget::Stop::timed_out;
    }
    if (budget.stop != ScriptBudget::Stop::none) {
        lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
        luaL_error(L, "the frame size script was stopped");
    }
}

// The interpreter's allocator: counts what the script holds and refuses
// what would take it past the limit (Lua then collects its garbage and
// tries once more before it raises "not enough memory").
// The first refusal stops the script, as its time limit does: near the
// limit, Lua would collect its garbage in full before each allocation and
// crawl on; a refusal caught with pcall changes nothing.
struct ScriptMemory {
    size_t limit_bytes = 0;
    size_t used_bytes = 0;
    ScriptBudget* budget = nullptr;
    lua_State* state = nullptr;  // once it exists
};

void* script_allocate(void* memory_of_script, void* block, size_t old_size, size_t new_size) noexcept
{
    ScriptMemory& memory = *static_cast<ScriptMemory*>(memory_of_script);
    // Without a block, old_size tells the kind of object, not a size.
    const size_t held = block == nullptr ? 0 : old_size;
    if (new_size == 0) {
        std::free(block);
        memory.used_bytes -= held;
        return nullptr;
    }
    if (new_size > held && new_size - held > memory.limit_bytes - memory.used_bytes) {
        if (memory.budget->stop == ScriptBudget::Stop::none) {
            memory.budget->stop = ScriptBudget::Stop::out_of_memory;
        }
        if (memory.state != nullptr) {
            // At once, not in a million instructions (lua_sethook may be
            // called at any point, as from a signal handler).
            lua_sethook(memory.state, budget_hook, LUA_MASKCOUNT, 1);
        }
        return nullptr;
    }
    void* moved = std::realloc(block, new_size);
    if (moved != nullptr) {
        memory.used_bytes = memory.used_bytes - held + new_size;
    }
    return moved;
}

int script_panic(lua_State* L)
{
    write_stderr(std::string("Lua error outside a protected call: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?") +
                 "\n");
    return 0;  // the interpreter then aborts
}

// Stops the script from another thread. At the limit it raises the flag
// that the count hook reads; the hook runs only between instructions, so
// when the script has not stopped after the grace it is inside one call
// into C that nothing can interrupt, and on_stuck ends the process.
class Watchdog {
public:
    Watchdog(ScriptBudget& budget, const ScriptLimits& limits, std::function<void()> on_stuck)
        : budget_(budget), limits_(limits), on_stuck_(std::move(on_stuck)), thread_([this] { watch(); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::nanoseconds(limits_.time_ns), [this] { return done_; })) {
            return;
        }
        budget_.time_is_up.store(true, std::memory_order_relaxed);
        if (wake_.wait_for(lock, std::chrono::nanoseconds(limits_.grace_ns), [this] { return done_; })) {
            return;
        }
        on_stuck_();
    }

    ScriptBudget& budget_;
    ScriptLimits limits_;
    std::function<void()> on_stuck_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is in place
};

// The report on standard output, after every line queued before it, and
// the process's end: the script's thread cannot be stopped, nor waited for.
[[noreturn]] void end_with_report(const ScriptError& error)
{
    try {
        flush_stdout();
    } catch (...) {
    }
    const std::string text = report_text(UserEducationError{error.message, error.how_to_solve}) + "\n";
    for (size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    std::_Exit(1);
}

// The libraries a script gets: Lua's standard ones but for `debug`.
const luaL_Reg SCRIPT_LIBRARIES[] = {
    {LUA_GNAME, luaopen_base},          {LUA_LOADLIBNAME, luaopen_package}, {LUA_COLIBNAME, luaopen_coroutine},
    {LUA_TABLIBNAME, luaopen_table},    {LUA_IOLIBNAME, luaopen_io},        {LUA_OSLIBNAME, luaopen_os},
    {LUA_STRLIBNAME, luaopen_string},   {LUA_MATHLIBNAME, luaopen_math},    {LUA_UTF8LIBNAME, luaopen_utf8},
};

// os.exit([status]): ends the script's run, not the sender.
int script_exit(lua_State* L)
{
    ScriptBudget& budget = budget_of(L);
    if (lua_isboolean(L, 1)) {
        budget.exit_status = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
    } else {
        budget.exit_status = luaL_optinteger(L, 1, EXIT_SUCCESS);
    }
    budget.stop = ScriptBudget::Stop::exited;
    lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
    return luaL_error(L, "the frame size script called os.exit");
}

std::string seconds_text(uint64_t ns)
{
    if (ns % 1'000'000'000 == 0) {
        return std::to_string(ns / 1'000'000'000) + " s";
    }
    return std::to_string(ns / 1'000'000) + " ms";
}

// The report of a run that the budget stopped, if it was.
ScriptError timed_out(const std::string& script_name, uint64_t time_limit_ns)
{
    return ScriptError{
        ScriptError::Kind::report, "",
        "The frame size script \"" + script_name + "\" did not finish within " + seconds_text(time_limit_ns) +
            " and was stopped.",
        "Make the script return its list or iterator of sizes within " + seconds_text(time_limit_ns) +
            ": look for a loop that never ends, or a pattern search (string.find, string.match, string.gsub) that "
            "backtracks over a long string (the script runs once, before the sender connects).",
    };
}

ScriptError out_of_memory(const std::string& script_name, size_t limit_bytes)
{
    return ScriptError{
        ScriptError::Kind::report, "",
        "The frame size script \"" + script_name + "\" needed more than " + std::to_string(limit_bytes >> 20) +
            " MiB of memory and was stopped.",
        "Make the script hold less at once: return an iterator that makes each size when it is asked for, rather "
        "than a list of them all, and keep no large strings or tables.",
    };
}

std::optional<ScriptError> stopped(const ScriptBudget& budget, const std::string& script_name,
                                   const ScriptLimits& limits)
{
    const std::string named = "The frame size script \"" + script_name + "\"";
    switch (budget.stop) {
    case ScriptBudget::Stop::none:
        return std::nullopt;
    case ScriptBudget::Stop::timed_out:
        return timed_out(script_name, limits.time_ns);
    case ScriptBudget::Stop::out_of_memory:
        return out_of_memory(script_name, limits.memory_bytes);
    case ScriptBudget::Stop::exited:
        return ScriptError{
            ScriptError::Kind::report, "",
            named + " called os.exit (status " + std::to_string(budget.exit_status) +
                ") instead of returning its sizes; nothing was sent.",
            "Make the script end by returning a list or an iterator of frame sizes, without os.exit.",
        };
    }
    return std::nullopt;
}

// The text the interpreter compiles. A UTF-8 byte order mark is
// dropped, and a first line starting with '#' (such as "#!/usr/bin/env lua")
// is emptied; its line feed stays, so line numbers in messages still match
// the file.
std::string script_body(const std::string& text)
{
    std::string_view body(text);
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    }
    if (body.starts_with('#')) {
        const size_t line_end = body.find('\n');
        body.remove_prefix(line_end == std::string_view::npos ? body.size() : line_end);
    }
    return std::string(body);
}

// The message of the error value on top of the stack. A script
// may raise any value; like the standalone interpreter, only strings and
// numbers are shown as they are (a __tostring here could raise again outside
// any protected call).
std::string error_text(lua_State* L)
{
    std::string message;
    if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        message.assign(text, length);
    } else {
        message = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
    }
    lua_pop(L, 1);
    return message;
}

// N when the table at index has exactly the keys 1..n (an empty
// table is an empty list); -1 when it is not a list.
lua_Integer list_length(lua_State* L, int index)
{
    lua_Integer count = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        lua_pop(L, 1);
        ++count;
        if (!lua_isinteger(L, -1)) {
            lua_pop(L, 1);
            return -1;
        }
    }
    // The keys are distinct integers; they are 1..count exactly when each lies in that range.
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        lua_pop(L, 1);
        const lua_Integer key = lua_tointeger(L, -1);
        if (key < 1 || key > count) {
            lua_pop(L, 1);
            return -1;
        }
    }
    return count;
}

std::expected<std::vector<double>, ScriptError> read_list(lua_State* L, int index, lua_Integer length,
                                                          size_t max_outputs)
{
    if (static_cast<uint64_t>(length) > max_outputs) {
        return std::unexpected(stop_with("The frame size script returned more than " +
                                                   std::to_string(max_outputs) + " sizes"));
    }
    std::vector<double> sizes;
    sizes.reserve(static_cast<size_t>(length));
    for (lua_Integer i = 1; i <= length; ++i) {
        lua_rawgeti(L, index, i);
        if (lua_type(L, -1) != LUA_TNUMBER) {
            return std::unexpected(stop_with(NOT_NUMBERS));
        }
        sizes.push_back(static_cast<double>(lua_tonumber(L, -1)));
        lua_pop(L, 1);
    }
    return sizes;
}

std::expected<std::vector<double>, ScriptError> pull_iterator(lua_State* L, int index, size_t max_outputs)
{
    std::vector<double> sizes;
    for (;;) {
        const int base = lua_gettop(L);
        lua_pushvalue(L, index);
        if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
            return std::unexpected(stop_with(NOT_NUMBERS));
        }
        const int results = lua_gettop(L) - base;
        if (results == 0 || (results == 1 && lua_isnil(L, -1))) {
            lua_settop(L, base);
            return sizes;
        }
        if (results > 1 || lua_type(L, -1) != LUA_TNUMBER) {
            return std::unexpected(stop_with(NOT_NUMBERS));
        }
        if (sizes.size() == max_outputs) {
            return std::unexpected(stop_with("The frame size script's iterator gave more than " +
                                                       std::to_string(max_outputs) + " sizes"));
        }
        sizes.push_back(static_cast<double>(lua_tonumber(L, -1)));
        lua_settop(L, base);
    }
}

}  // namespace

ScriptLimits sender_script_limits(const char* time_limit_text)
{
    ScriptLimits limits;
    if (time_limit_text == nullptr) {
        return limits;
    }
    const std::string_view text(time_limit_text);
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= 1 && value <= limits.time_ns) {
        limits.time_ns = value;
    }
    return limits;
}

std::expected<std::vector<double>, ScriptError> run_frame_size_script(const std::string& script_text,
                                                                      const std::string& script_name, uint64_t fps,
                                                                      ScriptLimits limits)
{
    ScriptBudget budget;
    ScriptMemory memory{.limit_bytes = limits.memory_bytes, .budget = &budget};
    LuaState state(lua_newstate(script_allocate, &memory));
    if (!state) {
        return std::unexpected(stop_with("Could not create the script interpreter: not enough memory"));
    }
    lua_State* L = state.get();
    memory.state = L;
    lua_atpanic(L, script_panic);
    ScriptRandom random;
    *static_cast<ScriptBudget**>(lua_getextraspace(L)) = &budget;
    auto stop = [](std::string printed_line, std::string message) {
        return std::unexpected(stop_with(std::move(message), std::move(printed_line)));
    };
    // What ended the run early, if anything did: the time limit, os.exit,
    // the memory limit.
    auto ended_early = [&] { return stopped(budget, script_name, limits); };
    try {
        for (const luaL_Reg& library : SCRIPT_LIBRARIES) {
            luaL_requiref(L, library.name, library.func, 1);
            lua_pop(L, 1);
        }
        luaL_newlibtable(L, RANDOM_FUNCTIONS);
        lua_pushlightuserdata(L, &random);
        luaL_setfuncs(L, RANDOM_FUNCTIONS, 1);
        lua_setglobal(L, "random");
        // Lua integers end at 2^63 - 1; a larger fps is given as the nearest
        // float rather than as a negative integer.
        if (fps <= static_cast<uint64_t>(LUA_MAXINTEGER)) {
            lua_pushinteger(L, static_cast<lua_Integer>(fps));
        } else {
            lua_pushnumber(L, static_cast<lua_Number>(fps));
        }
        lua_setglobal(L, "fps");
        // The rest of the standard library stays: scripts may rely on it.
        lua_getglobal(L, "os");
        lua_pushcfunction(L, script_exit);
        lua_setfield(L, -2, "exit");
        lua_pop(L, 1);

        const std::string body = script_body(script_text);
        const std::string chunk_name = "@" + script_name;
        const int loaded = luaL_loadbufferx(L, body.data(), body.size(), chunk_name.c_str(), "t");
        if (auto report = ended_early()) {
            return std::unexpected(std::move(*report));
        }
        if (loaded == LUA_ERRSYNTAX) {
            return stop(error_text(L), GENERATE_FAILED);
        }
        if (loaded != LUA_OK) {
            return stop("", error_text(L));
        }
        const Watchdog watchdog(budget, limits, [&] { end_with_report(timed_out(script_name, limits.time_ns)); });
        lua_sethook(L, budget_hook, LUA_MASKCOUNT, HOOK_INSTRUCTIONS);
        const int ran = lua_pcall(L, 0, 1, 0);
        if (auto report = ended_early()) {
            return std::unexpected(std::move(*report));
        }
        if (ran == LUA_ERRRUN) {
            return stop(error_text(L), GENERATE_FAILED);
        }
        if (ran != LUA_OK) {
            return stop("", error_text(L));
        }
        const int result = lua_gettop(L);
        if (lua_type(L, result) == LUA_TFUNCTION) {
            auto sizes = pull_iterator(L, result, limits.max_outputs);
            if (auto report = ended_early()) {
                return std::unexpected(std::move(*report));
            }
            return sizes;
        }
        if (lua_type(L, result) == LUA_TTABLE) {
            const lua_Integer length = list_length(L, result);
            if (length >= 0) {
                return read_list(L, result, length, limits.max_outputs);
            }
        }
        return stop("", NOT_LIST);
    } catch (const std::bad_alloc&) {
        return stop("", "The frame size script ran out of memory");
    }
}
