/*
 * Runs short Lua scripts through run_frame_size_script and checks the outcome: a list of doubles,
 * or a ScriptError. The two error kinds checked are stop, for a script that fails or returns the
 * wrong thing, and report, for one halted by a time or memory limit or by os.exit. Tests of
 * ordinary results go through run(), which leaves the limits at their defaults, while those that
 * need a tight limit pass their own ScriptLimits. The last test needs a child process, because
 * there the outcome is the end of the process itself.
 */
#include "sender/script_frame_table.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// The name "test" given here is what comes back as the "test:1:" prefix and as the quoted script
// name in the expected messages. The default of 30 fps also matters: the case that loops up to fps
// expects exactly 30 sizes.
std::expected<std::vector<double>, ScriptError> run(const std::string& text, uint64_t fps = 30)
{
    return run_frame_size_script(text, "test", fps);
}

}  // namespace

// A script may return a list or a function that is called until it gives nil or nothing. The
// coroutine case ends the second way: after its third yield the body finishes without a value.
// Empty results are accepted in both forms.
TEST(ScriptFrameTable, AcceptedResults)
{
    struct Case {
        const char* script;
        // Compared exactly, as doubles. 9007199254740993 is 2^53 + 1, which a double cannot hold,
        // so it comes back as 9007199254740992. In the fps loop, i % 10 == 1 holds at i = 1, 11
        // and 21, which places the three 4s.
        std::vector<double> sizes;
    } cases[] = {
        {"return {5, 1, 1, 1}", {5, 1, 1, 1}},
        {"return {1, 2.5, 3}", {1, 2.5, 3}},
        {"return {}", {}},
        {"local t = {} for i = 1, fps do t[i] = (i % 10 == 1) and 4 or 1 end return t",
         {4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"local i = 0 return function() i = i + 1 if i <= 3 then return i * 2 end end", {2, 4, 6}},
        {"return function() return nil end", {}},
        {"return function() end", {}},
        {"return coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)", {1, 2, 3}},
        {"return {math.type(fps) == 'integer' and 1 or 0}", {1}},
        {"return {9007199254740993}", {9007199254740992.0}},
        // What the standalone interpreter accepts at the start of a file.
        {"#!/usr/bin/env lua\nreturn {1, 2}", {1, 2}},
        {"# a comment line\nreturn {1, 2}", {1, 2}},
        {"\xEF\xBB\xBFreturn {3}", {3}},
        {"\xEF\xBB\xBF#!/usr/bin/lua\r\nreturn {4}", {4}},
        // The standard library stays whole apart from os.exit.
        {"return {type(os.execute) == 'function' and 1 or 0, type(io.open) == 'function' and 1 or 0}", {1, 1}},
    };
    for (const auto& c : cases) {
        auto sizes = run(c.script);
        // An ASSERT, since reading the value of a std::expected that holds an error is undefined.
        // It leaves the whole test, so later cases do not run after a failure here.
        ASSERT_TRUE(sizes.has_value()) << c.script << ": " << sizes.error().message;
        EXPECT_EQ(*sizes, c.sizes) << c.script;
    }
}

// Two messages split the wrong results. A value that is neither a function nor a gapless list from
// index 1 gets the "list or iterator" one; a list or iterator whose items are not single numbers
// gets the other. The string '2' is refused although Lua arithmetic would convert it, and so is an
// iterator that gives two values at once.
TEST(ScriptFrameTable, RefusedResults)
{
    struct Case {
        const char* script;
        // Lua's own error text, with script name and line, when loading or running the script
        // fails. It is empty when just the result was wrong, and also when the iterator raises an
        // error: that text is dropped and the case counts as a list without numbers. error({}) has
        // no line because Lua adds positions to string messages only.
        const char* printed_line;
        const char* message;
    } cases[] = {
        {"return 5", "", "Script must return a list or iterator of frame sizes."},
        {"return {a = 1}", "", "Script must return a list or iterator of frame sizes."},
        {"return {1, 2, nil, 4}", "", "Script must return a list or iterator of frame sizes."},
        {"return {[0] = 1, 2}", "", "Script must return a list or iterator of frame sizes."},
        {"return 'text'", "", "Script must return a list or iterator of frame sizes."},
        {"return", "", "Script must return a list or iterator of frame sizes."},
        {"return {1, '2'}", "", "Must return a list of numbers"},
        {"return {1, {}}", "", "Must return a list of numbers"},
        {"local i = 0 return function() i = i + 1 if i < 3 then return i, i end end", "",
         "Must return a list of numbers"},
        {"return function() return 'x' end", "", "Must return a list of numbers"},
        {"return function() error('inside') end", "", "Must return a list of numbers"},
        {"return {", "test:1: unexpected symbol near <eof>",
         "Could not generate a frame size table due to the above error."},
        {"error('boom')", "test:1: boom", "Could not generate a frame size table due to the above error."},
        {"error({})", "(error object is a table value)",
         "Could not generate a frame size table due to the above error."},
        // An emptied "#!" line keeps the line numbers of the file.
        {"#!/usr/bin/env lua\nerror('boom')", "test:2: boom",
         "Could not generate a frame size table due to the above error."},
        {"\xEF\xBB\xBF\nerror('boom')", "test:2: boom",
         "Could not generate a frame size table due to the above error."},
        {"return {random.normal(0, 0/0)}",
         "test:1: bad argument #2 to 'normal' (standard deviation is not a number)",
         "Could not generate a frame size table due to the above error."},
        {"return {random.normal(0, -1)}",
         "test:1: bad argument #2 to 'normal' (standard deviation must not be negative)",
         "Could not generate a frame size table due to the above error."},
        {"return {random.lognormal(0, 0/0)}", "test:1: bad argument #2 to 'lognormal' (sigma is not a number)",
         "Could not generate a frame size table due to the above error."},
    };
    for (const auto& c : cases) {
        auto sizes = run(c.script);
        ASSERT_FALSE(sizes.has_value()) << c.script;
        EXPECT_EQ(sizes.error().kind, ScriptError::Kind::stop) << c.script;
        EXPECT_EQ(sizes.error().printed_line, c.printed_line) << c.script;
        EXPECT_EQ(sizes.error().message, c.message) << c.script;
    }
}

// The bound holds for both forms a script can return, with a different message for each: an
// iterator is cut off while it runs, a list is judged by its length.
TEST(ScriptFrameTable, EndlessIteratorIsBounded)
{
    // A list longer than the bound is refused before it is read.
    struct Case {
        std::string script;
        std::string message;
    } cases[] = {
        {"return function() return 1 end", "The frame size script's iterator gave more than 2500 sizes"},
        {"local t = {} for i = 1, 2501 do t[i] = 1 end return t", "The frame size script returned more than 2500 sizes"},
    };
    for (const auto& c : cases) {
        // Limits not named in the initializer keep their defaults, so the output count is what
        // ends these runs.
        auto sizes = run_frame_size_script(c.script, "test", 30, ScriptLimits{.max_outputs = 2500});
        ASSERT_FALSE(sizes.has_value()) << c.script;
        // Just the beginning is pinned; the message may go on after the count.
        EXPECT_TRUE(sizes.error().message.starts_with(c.message)) << sizes.error().message;
    }
    // The bound itself is allowed: 2500 sizes pass here, where 2501 were refused above.
    const std::string exactly = "local t = {} for i = 1, 2500 do t[i] = 1 end return t";
    auto at_bound = run_frame_size_script(exactly, "test", 30, ScriptLimits{.max_outputs = 2500});
    ASSERT_TRUE(at_bound.has_value());
    EXPECT_EQ(at_bound->size(), 2500u);
}

// The range checks are Lua asserts inside the script, so a value out of range shows up as a run
// without sizes and its text in printed_line. Integer bounds are inclusive at both ends, uniform
// excludes its upper one, and a standard deviation of 0 is valid and gives the mean.
TEST(ScriptFrameTable, RandomModule)
{
    // Seeded runs repeat; every function stays within its documented range.
    const std::string script = R"(
        random.seed(42)
        local t = {}
        for i = 1, 200 do
            local r = random.random()
            assert(r >= 0 and r < 1)
            local u = random.uniform(2, 3)
            assert(u >= 2 and u < 3)
            local k = random.integer(-2, 2)
            assert(math.type(k) == 'integer' and k >= -2 and k <= 2)
            assert(random.lognormal(0, 0.5) > 0)
            t[i] = random.normal(10, 1)
        end
        assert(random.normal(7, 0) == 7)
        return t)";
    auto first = run(script);
    ASSERT_TRUE(first.has_value()) << first.error().printed_line;
    auto second = run(script);
    ASSERT_TRUE(second.has_value());
    // Exact equality of 200 doubles, with no tolerance: the same seed must give the same bits.
    EXPECT_EQ(*first, *second);

    auto refused = run("return {random.integer(3, 2)}");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().printed_line.find("interval is empty"), std::string::npos);
}

// A fixed default seed would make these two lists equal. With two draws in each run, a match by
// chance is too unlikely to matter.
TEST(ScriptFrameTable, UnseededRunsDiffer)
{
    auto first = run("return {random.random(), random.random()}");
    auto second = run("return {random.random(), random.random()}");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(*first, *second);
}

// Lua integers are signed 64-bit, so an fps above 2^63 - 1 has to reach the script as a float
// rather than wrap to a negative number.
TEST(ScriptFrameTable, FpsBeyondLuaIntegersIsAFloat)
{
    struct Case {
        uint64_t fps;
        // The first two rows expect the same double, because 2^63 - 1 rounds up to 2^63. What
        // tells them apart is the second size the script returns: 1 for an integer, 2 for a float.
        double seen;
    } cases[] = {
        {9223372036854775807u, 9223372036854775807.0},  // the largest integer, still an integer
        {9223372036854775808u, 9223372036854775808.0},
        {UINT64_MAX, 18446744073709551616.0},
    };
    for (const auto& c : cases) {
        auto sizes = run("return {fps, math.type(fps) == 'integer' and 1 or 2}", c.fps);
        ASSERT_TRUE(sizes.has_value()) << c.fps;
        EXPECT_EQ((*sizes)[0], c.seen) << c.fps;
        EXPECT_EQ((*sizes)[1], c.fps <= 9223372036854775807u ? 1.0 : 2.0) << c.fps;
    }
}

// Neither a timeout nor os.exit can be swallowed by pcall: scripts that catch one and then return
// {1} still end in a report. The coroutine row is there because Lua keeps hooks per coroutine, so
// a loop inside one needs the time limit too. As in standard Lua, os.exit takes true or no
// argument as status 0 and false as 1.
TEST(ScriptFrameTable, RunsThatNeverEndOrExitAreReported)
{
    // The 200 ms in this text comes from the time_ns passed in the loop below; change both
    // together.
    const std::string too_long = "The frame size script \"test\" did not finish within 200 ms and was stopped.";
    struct Case {
        const char* script;
        std::string what_happened;
    } cases[] = {
        {"while true do end", too_long},
        // Catching the stop does not escape it.
        {"while true do pcall(function() while true do end end) end", too_long},
        {"while true do local ok = pcall(function() while true do end end) if not ok then return {1} end end",
         too_long},
        {"local co = coroutine.wrap(function() while true do end end) co() return {1}", too_long},
        {"return function() while true do end end", too_long},
        // The hook that stops a script cannot be taken away: no debug library.
        {"if debug then debug.sethook() end while true do end", too_long},
        {"pcall(require, 'debug') while true do end", too_long},
        {"os.exit(7)", "The frame size script \"test\" called os.exit (status 7) instead of returning its sizes; "
                       "nothing was sent."},
        {"os.exit()", "The frame size script \"test\" called os.exit (status 0) instead of returning its sizes; "
                      "nothing was sent."},
        {"os.exit(false)", "The frame size script \"test\" called os.exit (status 1) instead of returning its sizes; "
                           "nothing was sent."},
        {"pcall(os.exit, 3) return {1}", "The frame size script \"test\" called os.exit (status 3) instead of "
                                         "returning its sizes; nothing was sent."},
        {"return function() os.exit(true) end", "The frame size script \"test\" called os.exit (status 0) instead "
                                                "of returning its sizes; nothing was sent."},
    };
    for (const auto& c : cases) {
        auto sizes = run_frame_size_script(c.script, "test", 30, ScriptLimits{.time_ns = 200'000'000});
        ASSERT_FALSE(sizes.has_value()) << c.script;
        EXPECT_EQ(sizes.error().kind, ScriptError::Kind::report) << c.script;
        // A report puts its whole text in message, unlike a Lua error, which fills printed_line.
        EXPECT_EQ(sizes.error().printed_line, "") << c.script;
        EXPECT_EQ(sizes.error().message, c.what_happened) << c.script;
        EXPECT_NE(sizes.error().how_to_solve, "") << c.script;
    }
}

// The setting counts only as plain digits from 1 to 10,000,000,000 ns, which is 10 s.
// 18446744073709551616 is 2^64, one more than a uint64_t holds, and must not wrap to 0. Text such
// as "200ms" is refused as a whole, not read up to its first letter.
TEST(ScriptFrameTable, TheEnvironmentCanOnlyShortenTheSendersTimeLimit)
{
    struct Case {
        // Null stands for a variable that is not set, which is distinct from one set to empty
        // text; both give the default.
        const char* text;
        uint64_t time_ns;
    } cases[] = {
        {nullptr, 10'000'000'000},
        {"200000000", 200'000'000},
        {"1", 1},
        {"10000000000", 10'000'000'000},
        // Longer than the default, or no whole number of nanoseconds: the default.
        {"10000000001", 10'000'000'000},
        {"18446744073709551616", 10'000'000'000},
        {"0", 10'000'000'000},
        {"", 10'000'000'000},
        {"-5", 10'000'000'000},
        {"200ms", 10'000'000'000},
        {" 200", 10'000'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sender_script_limits(c.text).time_ns, c.time_ns) << (c.text ? c.text : "(unset)");
    }
}

TEST(ScriptFrameTable, WorkWithinTheLimitIsNotStopped)
{
    // Many hook calls, far from the limit.
    auto sizes = run_frame_size_script("local n = 0 for i = 1, 3000000 do n = n + 1 end return {n}", "test", 30);
    ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
    // The full count shows that the loop ran to its end and that the hook left the script's own
    // state alone.
    EXPECT_EQ(*sizes, std::vector<double>{3000000});
}

// Checks both ways to the library: the global, and package.loaded, where require looks first. Each
// size is 1 when the entry is absent and 2 when it is there.
TEST(ScriptFrameTable, NoDebugLibrary)
{
    auto sizes = run("return {debug == nil and 1 or 2, package.loaded.debug == nil and 1 or 2}");
    ASSERT_TRUE(sizes.has_value()) << sizes.error().message;
    EXPECT_EQ(*sizes, (std::vector<double>{1, 1}));
}

TEST(ScriptFrameTable, MemoryIsBounded)
{
    // 16 MiB is the 16 << 20 bytes passed in the loop below; the message follows that value.
    const std::string too_much =
        "The frame size script \"test\" needed more than 16 MiB of memory and was stopped.";
    struct Case {
        const char* script;
        std::optional<std::string> what_happened;  // none: the sizes come back
    } cases[] = {
        {"local t = {} for i = 1, 1e9 do t[i] = i end return t", too_much},
        {"return {#string.rep('x', 100000000)}", too_much},
        {"local t = {} return function() t[#t + 1] = string.rep('x', 1000) return 1 end", too_much},
        // Caught, the refusal still ends the run with its report.
        {"local ok = pcall(string.rep, 'x', 100000000) return {ok and 2 or 1}", too_much},
        // A table of small strings: each allocation near the limit would
        // wait for a full collection; the first refusal ends it at once.
        {"local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 100) .. i end return t", too_much},
        // What is freed is given back: 160 MiB made and dropped 1 MiB at a time.
        {"for i = 1, 160 do local s = string.rep('x', 1048576) end return {1}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto sizes = run_frame_size_script(c.script, "test", 30, ScriptLimits{.memory_bytes = 16 << 20});
        // The row without a message must succeed, so it is checked here and skips the error checks
        // that follow.
        if (!c.what_happened) {
            ASSERT_TRUE(sizes.has_value()) << c.script << sizes.error().message;
            EXPECT_EQ(*sizes, std::vector<double>{1}) << c.script;
            continue;
        }
        ASSERT_FALSE(sizes.has_value()) << c.script;
        EXPECT_EQ(sizes.error().kind, ScriptError::Kind::report) << c.script;
        EXPECT_EQ(sizes.error().message, *c.what_happened) << c.script;
        EXPECT_NE(sizes.error().how_to_solve, "") << c.script;
    }
}

// One call into C (a pattern search that backtracks) runs no Lua
// instruction, so the hook never runs: the watchdog ends the process with
// the report once the grace after the limit is over.
TEST(ScriptFrameTableDeathTest, ACallThatCannotBeStoppedEndsTheProcessWithTheReport)
{
    // This style runs the test binary afresh for the child instead of carrying on from a bare
    // fork, which matters where threads such as a watchdog are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes if the child exits with status 1 and its stderr matches the pattern, a regular
    // expression, hence the escaped question mark. The limit and the grace are 50 ms each, so the
    // process ends about 100 ms after the script starts, yet the report names just the 50 ms
    // limit. Should the search return first, the statement would finish without an exit and the
    // test would fail.
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the report, where the death test reads
            (void)run_frame_size_script("return {string.find(string.rep('a', 200000), '.-.-.-.-b')}", "test", 30,
                                        ScriptLimits{.time_ns = 50'000'000, .grace_ns = 50'000'000});
        },
        testing::ExitedWithCode(1),
        "Problems!\n\nWhat happened\\?\n==============\nThe frame size script \"test\" did not finish within 50 ms "
        "and was stopped.");
}
