/*
 * Checks that the words a user types become the right record or the right refusal. parse() builds
 * an argv from a list of words and hands it to parse_command_line; the tests then look at which
 * alternative of the CommandLine variant came back. That is a SenderArgs, ReceiverCommand or
 * AnalyzeCommand to run with, or an ExitRequest with a status and the text for standard output and
 * standard error. Cases are mostly rows of a table walked by a loop, while one test walks
 * option_rows() to hold help text and record defaults together. The tests share nothing but
 * constant words, so their order does not matter.
 */
#include "main/command_line.hpp"
#include "main/option_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Takes the words without the program name and adds that itself, so a case lists just what a user
// types after the command. The strings behind argv die when this returns, and the tests read the
// result afterwards, so a record must own its text and never point into argv.
CommandLine parse(std::vector<std::string> args, const std::string& program = "/usr/local/bin/yux")
{
    // The program name goes in before the pointers are collected: inserting moves the strings, and
    // pointers taken earlier would dangle.
    args.insert(args.begin(), program);
    std::vector<const char*> argv;
    // Has to be a reference. With a copy, c_str() would point into a string that ends with each
    // round of the loop.
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    // The array has no null pointer after its last entry, so its length reaches the parser through
    // the count alone.
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// The smallest sender line these tests expect to be accepted: an address, a frame rate and a
// bitrate. It already holds --fps and --bitrate, so a case about the value of one of these has to
// spell out its own line; adding the option again would be refused as a repeat.
const std::vector<std::string> SENDER = {"sender", "127.0.0.1:4462", "--fps", "30", "--bitrate", "3M"};

// Puts the extra words after a complete sender line, so that a refusal comes from the extra words
// and not from something left out.
std::vector<std::string> sender_with(std::vector<std::string> extra)
{
    std::vector<std::string> args = SENDER;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

// Holds refusals to what they have in common: status 2, nothing on standard output, and an error
// line followed by usage and a pointer to --help. Where a row gives a first line, that line must
// match to the letter; the other rows show only that the words are refused.
TEST(CommandLine, RejectedLinesAreUsageErrors)
{
    // Several values sit one step past a limit. 4294967296 frames is 2^32, one more than the
    // highest count SenderRecord accepts. 18446744073710 ms is refused because in nanoseconds it
    // would be 18446744073710000000, above the 64-bit maximum of 18446744073709551615, while
    // 18446744073709 ms still fits. The rows run in one loop and do not depend on each other.
    struct Case {
        std::vector<std::string> args;
        std::string first_line;  // "" when only the layout matters
    } cases[] = {
        {{"receiver", "--fps", "30"}, ""},
        {{"receiver", "--initial-queue-depth", "1"}, ""},
        {{"receiver", "--fps", "-1", "--initial-queue-depth", "1"}, ""},
        {{"receiver", "--fps", "0x10", "--initial-queue-depth", "1"}, ""},
        {{"receiver", "--fps", "18446744073709551616", "--initial-queue-depth", "1"}, ""},
        {{"receiver", "--fps", "30", "--fps", "30", "--initial-queue-depth", "1"}, ""},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "-f", "1"}, ""},
        {{"sender", "--fps", "30", "--bitrate", "3M"}, ""},
        {sender_with({"--frames", "4294967296"}), ""},
        {sender_with({"--frames", "+5"}), ""},
        {sender_with({"--i-index", "-1"}), ""},
        {sender_with({"--i-size-multiplier", "0x10", "--i-period", "3"}), ""},
        {sender_with({"--binary-units=true"}), ""},
        {sender_with({"--binary-units=false"}), ""},
        {sender_with({"--binary-units", "--binary-units"}), ""},
        {sender_with({"--version"}), ""},
        {sender_with({"extra-positional"}), ""},
        // A bare number other than 0 has no unit to tell seconds from milliseconds.
        {sender_with({"--stall-timeout", "30"}), ""},
        {sender_with({"--stall-timeout", "-1s"}), ""},
        {{"transmit"}, ""},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless", "--no-browser"}, ""},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless=1"}, ""},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless", "--headless"}, ""},
        {{"--fps", "30"}, ""},
        {{"help", "nonsense"}, "error: unknown subcommand 'nonsense'"},
        {{"sender", "\xff\xfe", "--fps", "30", "--bitrate", "3M"},
         "error: invalid UTF-8 was detected in one or more arguments"},
        {sender_with({"--i-index", "2"}),
         "error: the following required argument was not provided: --i-period (the I/P model takes --i-period and "
         "--i-size-multiplier together)"},
        {sender_with({"--i-period", "30"}),
         "error: the following required argument was not provided: --i-size-multiplier (the I/P model takes --i-period "
         "and --i-size-multiplier together)"},
        {sender_with({"--i-size-multiplier", "5"}),
         "error: the following required argument was not provided: --i-period (the I/P model takes --i-period and "
         "--i-size-multiplier together)"},
        // Judging a run needs a run that ends: headless, or analyze.
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--json", "f.json"}, "error: --json requires --headless"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--html", "r.html"}, "error: --html requires --headless"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--max-freezes", "0"},
         "error: --max-freezes requires --headless"},
        // Out of range and not a whole number: one answer, with the receiver's usage.
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless", "--freeze-ms", "0"},
         "error: --freeze-ms: invalid value '0': expected a whole number of milliseconds from 1 to 18446744073709 (a "
         "freeze lasts at least 1 ms)"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless", "--freeze-ms", "1.5"},
         "error: --freeze-ms: invalid value '1.5': expected a whole number of milliseconds from 1 to 18446744073709 (a "
         "freeze lasts at least 1 ms)"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless", "--max-delay-p99", "50"}, ""},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--arrivals=1"}, ""},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--arrivals", "--arrivals"}, ""},
        {{"analyze"}, ""},
        {{"analyze", "run.csv", "--max-delayed", "101%"}, ""},
        {{"analyze", "run.csv", "other.csv"}, ""},
        {{"analyze", "run.csv", "--freeze-ms", "18446744073710"}, ""},
        // One frame size table at most: the sender could use only one.
        {sender_with({"--frame-table", "a.txt", "--script-frame-table", "b.lua"}),
         "error: Model, file, and script size tables are mutually exclusive."},
        {sender_with({"--i-period", "30", "--i-size-multiplier", "5", "--frame-table", "a.txt"}),
         "error: Model, file, and script size tables are mutually exclusive."},
        // A share without its % could be 5 % or 500 %.
        {{"analyze", "run.csv", "--max-delayed", "5"},
         "error: --max-delayed: invalid share '5': a share ends in %, such as 5% or 0.5%"},
        // A rate without a period is refused where it is typed, for every role alike.
        {sender_with({"--fps", "0"}), ""},
        {{"sender", "h:1", "--fps", "0", "--bitrate", "1M"},
         "error: --fps: 0 is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000"},
        {{"receiver", "--fps", "1000000001", "--initial-queue-depth", "1"},
         "error: --fps: 1000000001 is no frame rate: a frame rate is a whole number of frames per second from 1 to "
         "1000000000"},
        {{"analyze", "run.csv", "--fps", "0"},
         "error: --fps: 0 is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000"},
        // The options that plan a sender's test.
        {sender_with({"--time", "30"}),
         "error: --time: invalid duration '30': expected a number and a unit, such as 30s, 5m or 2h"},
        {sender_with({"--time", "30s", "--frames", "5"}), "error: --frames excludes --time"},
        {sender_with({"--frames", "5", "--time", "30s"}), "error: --frames excludes --time"},
        {sender_with({"--parallel", "0"}), "error: --parallel: invalid value '0': expected a whole number from 1 to 64"},
        {sender_with({"--parallel", "65"}),
         "error: --parallel: invalid value '65': expected a whole number from 1 to 64"},
        {sender_with({"--stagger", "10ms"}), "error: --stagger requires --parallel"},
        {sender_with({"--dscp", "AF44"}),
         "error: --dscp: invalid DSCP class 'AF44': expected a name such as EF, AF41 or CS5, or a number from 0 to 63"},
        {sender_with({"--bind", "host.example"}),
         "error: --bind: invalid source address 'host.example': expected an IP address of this machine, optionally "
         "with a port, such as 192.0.2.9, 192.0.2.9:5000, 2001:db8::9 or [2001:db8::9]:5000"},
        // TEST-NET-1 is never an address of a machine under test.
        {sender_with({"--bind", "192.0.2.99"}),
         "error: cannot send from 192.0.2.99: 192.0.2.99 is not an address of this machine (`ip address` lists them)"},
        {sender_with({"--bind", "[2001:db8::99]:5000"}),
         "error: cannot send from [2001:db8::99]:5000: 2001:db8::99 is not an address of this machine (`ip address` "
         "lists them)"},
        {sender_with({"--bind", "127.0.0.1:5000", "--parallel", "2"}),
         "error: --bind 127.0.0.1:5000 names a port, which only one connection can use: --parallel 2 needs a --bind "
         "address without a port"},
        {sender_with({"--json", "/nonexistent-folder/run.json"}),
         "error: --json /nonexistent-folder/run.json cannot be written: No such file or directory (os error 2); give "
         "it a path in a folder that exists and that you may write to"},
        {sender_with({"--dscp", "EF", "--dscp", "EF"}), "error: '--dscp' was given twice; give each option once"},
    };
    for (const auto& c : cases) {
        CommandLine result = parse(c.args);
        auto* exit = std::get_if<ExitRequest>(&result);
        // Ends the test on an accepted line, since the checks below go through the pointer. The
        // words are printed because the loop gives no other hint of which row failed.
        ASSERT_NE(exit, nullptr) << testing::PrintToString(c.args);
        EXPECT_EQ(exit->status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(exit->out, "");
        EXPECT_TRUE(exit->err.starts_with("error: ")) << exit->err;
        // The leading line feed makes the usage start a line of its own, so a mention of it inside
        // the reason would not pass.
        EXPECT_NE(exit->err.find("\nUsage: yux"), std::string::npos) << exit->err;
        EXPECT_NE(exit->err.find("--help"), std::string::npos) << exit->err;
        if (!c.first_line.empty()) {
            // Compares the text up to the first line feed as a whole, so extra words at the end of
            // the reason fail too.
            EXPECT_EQ(exit->err.substr(0, exit->err.find('\n')), c.first_line);
        }
    }
}

// Compares the complete standard error, and so also pins which usage is shown: the general one
// when the subcommand is unknown or not yet given, and the subcommand's own once it is known. The
// rows also settle when a suggestion is made: 'recevier' is near enough to 'receiver' to get one,
// while 'transmit', '--bogus' and '-f' get none.
TEST(CommandLine, WordsThatNameTheMistake)
{
    // Shared by the rows with a line feed and with a carriage return, in both spellings of the
    // option. The tag with a line feed shows the reason for the rule: what follows the break would
    // stand in the output as a line that looks like a report line.
    const std::string line_break =
        "invalid tag: it contains a line break (CR or LF), which would start report lines of its own";
    // Repeats are counted over the whole line and over both spellings. SENDER brings one --fps, so
    // adding --fps=31 and --fps 32 makes three, and the message says '3 times' instead of 'twice'.
    // For '--frame=3' the name is cut at the equals sign before it is looked up, so the message
    // speaks of '--frame'. In the row with --tag --x, the word --x is used up as the tag, which
    // leaves --fsp as the mistake.
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
        std::string usage;
    } cases[] = {
        {{"recevier", "--fps", "30", "--initial-queue-depth", "1"},
         "error: unknown subcommand 'recevier' (did you mean 'receiver'?)", "Usage: yux [OPTIONS] SUBCOMMAND"},
        {{"snder", "h:1"}, "error: unknown subcommand 'snder' (did you mean 'sender'?)",
         "Usage: yux [OPTIONS] SUBCOMMAND"},
        {{"transmit"}, "error: unknown subcommand 'transmit'", "Usage: yux [OPTIONS] SUBCOMMAND"},
        {{"help", "recever"}, "error: unknown subcommand 'recever' (did you mean 'receiver'?)",
         "Usage: yux help [OPTIONS] [COMMAND...]"},
        {{"--bogus"}, "error: unknown option '--bogus'", "Usage: yux [OPTIONS] SUBCOMMAND"},
        {{"--verison"}, "error: unknown option '--verison' (did you mean '--version'?)",
         "Usage: yux [OPTIONS] SUBCOMMAND"},
        {{"--fps", "30"},
         "error: unknown option '--fps' before the subcommand (did you mean 'yux receiver --fps ...'?)",
         "Usage: yux [OPTIONS] SUBCOMMAND"},
        {sender_with({"--fp", "30"}), "error: unknown option '--fp' (did you mean '--fps'?)",
         "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {{"sender", "h:1", "--fp", "30", "--bitrate", "3M"}, "error: unknown option '--fp' (did you mean '--fps'?)",
         "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {sender_with({"--script", "a.lua"}), "error: unknown option '--script' (did you mean '--script-frame-table'?)",
         "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {sender_with({"--frame=3"}), "error: unknown option '--frame' (did you mean '--frames'?)",
         "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {sender_with({"-f", "3"}), "error: unknown option '-f'", "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--tags", "x"},
         "error: unknown option '--tags' (did you mean '--tag'?)", "Usage: yux receiver [OPTIONS]"},
        // A value is never taken for an option, whatever it looks like.
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--tag", "--x", "--fsp", "1"},
         "error: unknown option '--fsp' (did you mean '--fps'?)", "Usage: yux receiver [OPTIONS]"},
        {sender_with({"--fps", "31"}), "error: '--fps' was given twice; give each option once",
         "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {sender_with({"--fps=31", "--fps", "32"}), "error: '--fps' was given 3 times; give each option once",
         "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {sender_with({"--binary-units", "--binary-units"}),
         "error: '--binary-units' was given twice; give each option once",
         "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--initial-queue-depth", "2"},
         "error: '--initial-queue-depth' was given twice; give each option once", "Usage: yux receiver [OPTIONS]"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--tag", "lab\n0,ONTIME,999,1,1,1"},
         "error: --tag: " + line_break, "Usage: yux receiver [OPTIONS]"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--tag=lab\r"}, "error: --tag: " + line_break,
         "Usage: yux receiver [OPTIONS]"},
    };
    for (const auto& c : cases) {
        CommandLine result = parse(c.args);
        auto* exit = std::get_if<ExitRequest>(&result);
        ASSERT_NE(exit, nullptr) << testing::PrintToString(c.args);
        EXPECT_EQ(exit->status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(exit->out, "");
        // The layout is fixed here down to the blank lines and the final line feed. A change to
        // the closing hint or to the spacing shows up in every row at once.
        EXPECT_EQ(exit->err, c.first_line + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n")
            << testing::PrintToString(c.args);
    }
}

// The counterpart to the line break refusals: commas, tabs, semicolons, quotes and non-ASCII
// letters pass through byte for byte, with nothing trimmed, escaped or quoted.
TEST(CommandLine, TagsKeepWhatTheUserWrote)
{
    // The last tag is written as UTF-8 bytes, so the test does not depend on the encoding of the
    // source. Take care when editing it: a hex escape swallows every hex digit that follows, so a
    // letter from a to f right after \xa9 would become part of the escape.
    for (const std::string tag : {"lab1,", "a\tb;\"c\",", "\xc3\xa9t\xc3\xa9,"}) {
        // std::get throws std::bad_variant_access when the line was refused, which GoogleTest
        // reports as a failure. The tests that expect a record rely on this instead of checking
        // the alternative first.
        const auto command = std::get<ReceiverCommand>(
            parse({"receiver", "--fps", "30", "--initial-queue-depth", "1", "--tag", tag}));
        EXPECT_EQ(command.receiver.tag, tag);
    }
}

// Usage lines carry the name the program was started under, without its folders: '/opt/tools/yux2'
// gives 'yux2'. '/usr/bin/' has nothing after its last slash, so it falls back to 'yux', just as
// an empty name does. Help that was asked for and usage printed with an error are both covered.
TEST(CommandLine, UsageLinesUseTheProgramsFileName)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool on_stdout;
        std::string contains;
    } cases[] = {
        {"/opt/tools/yux2", {"--help"}, true, "Usage: yux2 [OPTIONS] SUBCOMMAND"},
        {"./yux2", {"sender", "--help"}, true, "Usage: yux2 sender [OPTIONS] RECEIVER_ADDRESS"},
        {"yux2", {"help", "receiver"}, true, "Usage: yux2 receiver [OPTIONS]"},
        {"yux2", {}, false, "Usage: yux2 [OPTIONS] SUBCOMMAND"},
        {"bin/yux2", {"receiver", "--fps", "1"}, false, "Usage: yux2 receiver [OPTIONS]"},
        {"bin/yux2", sender_with({"--i-index", "2"}), false, "Usage: yux2 sender [OPTIONS] RECEIVER_ADDRESS"},
        {"yux2", {"recevier"}, false, "Usage: yux2 [OPTIONS] SUBCOMMAND"},
        // Without a file name the command's own name stands in.
        {"", {"--help"}, true, "Usage: yux [OPTIONS] SUBCOMMAND"},
        {"/usr/bin/", {"--help"}, true, "Usage: yux [OPTIONS] SUBCOMMAND"},
    };
    for (const auto& c : cases) {
        CommandLine result = parse(c.args, c.program);
        const auto& exit = std::get<ExitRequest>(result);
        // Help that was asked for goes to standard output, usage after a mistake to standard
        // error. Looking at just one of them makes a text on the wrong stream fail.
        const std::string& shown = c.on_stdout ? exit.out : exit.err;
        EXPECT_NE(shown.find(c.contains), std::string::npos) << c.program << ": " << shown;
    }
    // The version names the program itself, whatever its file is called.
    EXPECT_EQ(std::get<ExitRequest>(parse({"--version"}, "/opt/yux2")).out, "yux 1.5.1\n");
}

// Checks order and not only presence, because the help is meant to be read from top to bottom. The
// second entry repeats the address name on purpose: it has to appear again after the usage line,
// in the list of arguments.
TEST(CommandLine, SenderHelpListsTheFirstFrameIndexLast)
{
    const std::string help = std::get<ExitRequest>(parse({"help", "sender"})).out;
    const std::vector<std::string> in_order = {"Usage: yux sender [OPTIONS] RECEIVER_ADDRESS", "RECEIVER_ADDRESS",
                                               "--fps",         "--bitrate",           "--frames",
                                               "--binary-units", "--frame-table",      "--i-period",
                                               "--i-size-multiplier", "--i-index",     "--script-frame-table",
                                               "--first-frame-index"};
    // Each search starts where the last match ended. The loop therefore gets through only when the
    // texts can be found one after the other in the order given.
    size_t at = 0;
    for (const std::string& text : in_order) {
        const size_t found = help.find(text, at);
        // Must stop the test: npos plus the length of the text would wrap around to a small
        // number, and the next search would start near the beginning again.
        ASSERT_NE(found, std::string::npos) << text << " after position " << at << " in\n" << help;
        at = found + text.size();
    }
    // The argument may be shown under its upper-case name only, so the lower-case form must not
    // turn up anywhere in the help.
    EXPECT_EQ(help.find("receiver_address"), std::string::npos) << help;
}

// Found once every value is stored, and shown with the subcommand's usage
// like the parser's own refusals.
TEST(CommandLine, RecordBuildingErrorsUseTheSubcommandsUsage)
{
    // --i-index is a valid option with a valid value, so nothing is wrong until the I/P model is
    // put together and its period and multiplier are missing. The message names the period, the
    // first of the two.
    CommandLine result = parse(sender_with({"--i-index", "2"}));
    const auto& exit = std::get<ExitRequest>(result);
    EXPECT_EQ(exit.err,
              "error: the following required argument was not provided: --i-period (the I/P model takes --i-period "
              "and --i-size-multiplier together)\n\n"
              "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS\n\n"
              "For more information, try '--help'.\n");
}

// Asking for help or the version is a success with status 0 on standard output. Giving no
// arguments at all is a usage error with status 2 on standard error, although it shows the same
// text. Long, short and subcommand spellings are all tried.
TEST(CommandLine, HelpAndVersion)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        bool on_stdout;
        std::string contains;
    } cases[] = {
        {{}, 2, false, "Simulate video streams"},
        {{"--help"}, 0, true, "Simulate video streams"},
        {{"-h"}, 0, true, "Print this message or the help of the given subcommand(s)"},
        {{"help"}, 0, true, "Start a stream towards an already running receiver"},
        {{"help", "sender"}, 0, true, "--script-frame-table"},
        {{"help", "receiver"}, 0, true, "INITIAL_QUEUE_DEPTH"},
        {{"sender", "--help"}, 0, true, "RECEIVER_ADDRESS"},
        {{"receiver", "-h"}, 0, true, "How many streams to accept before exiting"},
        {{"--version"}, 0, true, "yux 1.5.1\n"},
        {{"-V"}, 0, true, "yux 1.5.1\n"},
    };
    for (const auto& c : cases) {
        CommandLine result = parse(c.args);
        auto* exit = std::get_if<ExitRequest>(&result);
        ASSERT_NE(exit, nullptr) << testing::PrintToString(c.args);
        EXPECT_EQ(exit->status, c.status) << testing::PrintToString(c.args);
        const std::string& shown = c.on_stdout ? exit->out : exit->err;
        // The stream that is not expected to speak must be empty, so a text written to both
        // streams fails.
        const std::string& silent = c.on_stdout ? exit->err : exit->out;
        EXPECT_NE(shown.find(c.contains), std::string::npos) << shown;
        EXPECT_EQ(silent, "");
    }
    // The table above only looks for the version inside the output; here it has to be the whole
    // output.
    EXPECT_EQ(std::get<ExitRequest>(parse({"--version"})).out, "yux 1.5.1\n");
    // Without arguments the same help as --help, on the other stream.
    EXPECT_EQ(std::get<ExitRequest>(parse({})).err, std::get<ExitRequest>(parse({"--help"})).out);
}

// Looks at the sender's help for the placeholders of its values. A default is joined to its
// placeholder with an equals sign, as in FRAMES=30, and SenderRecord expects the same 30 when
// --frames is left out.
TEST(CommandLine, HelpShowsValueNamesAndDefaults)
{
    const std::string help = std::get<ExitRequest>(parse({"help", "sender"})).out;
    for (const char* text : {"BITRATE_SPEC", "FRAMES=30", "I_PERIOD", "I_SIZE_MULT", "I_FRAME_INDEX",
                             "FRAME_TABLE_SOURCE", "SCRIPT_FRAME_TABLE_SOURCE", "FIRST_FRAME_INDEX",
                             "source code that outputs an array of frame relative sizes"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

// Covers the receiver's defaults first, then values at the edges of their ranges, then the options
// that pick a mode. Without a mode option the receiver runs as a live view.
TEST(CommandLine, ReceiverRecord)
{
    const auto command = std::get<ReceiverCommand>(parse({"receiver", "--fps", "30", "--initial-queue-depth", "2"}));
    const ReceiverArgs& args = command.receiver;
    EXPECT_EQ(command.mode, ReceiverMode::live_view);
    EXPECT_EQ(args.fps.per_second(), 30u);
    EXPECT_EQ(args.initial_queue_depth, 2u);
    EXPECT_EQ(args.streams, 1u);
    EXPECT_EQ(args.tag, "");

    // Mixes '--name=value' with '--name value' to show that both forms may stand in one line. A
    // queue depth of 0 and 0 streams are accepted values here, not mistakes.
    const auto full = std::get<ReceiverCommand>(parse({"receiver", "--fps=1000000000",
                                                       "--initial-queue-depth", "0", "--streams", "0", "--tag",
                                                       "lab1,", "--headless"}))
                          .receiver;
    // The highest rate accepted: a second has 1000000000 ns, so 1000000000 frames per second
    // leaves a period of exactly 1 ns. A higher rate would have no whole nanosecond left per
    // frame, and the first test expects 1000000001 to be refused.
    EXPECT_EQ(full.fps.period_ns(), 1u);
    EXPECT_EQ(full.streams, 0u);
    EXPECT_EQ(full.tag, "lab1,");

    const auto modes = std::get<ReceiverCommand>(
        parse({"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless"}));
    EXPECT_EQ(modes.mode, ReceiverMode::headless);
    // --no-browser has a mode of its own instead of a flag beside the live view. It cannot be
    // combined with --headless, which the first test shows being refused.
    EXPECT_EQ(std::get<ReceiverCommand>(parse({"receiver", "--fps", "30", "--initial-queue-depth", "1",
                                               "--no-browser"}))
                  .mode,
              ReceiverMode::live_view_no_browser);
}

// Follows the options for judging a run into the record. The receiver and analyze both fill an
// analysis part with the same fields, so both are checked for the same conversions.
TEST(CommandLine, ArrivalsThresholdsAndAnalyze)
{
    // --arrivals also serves the live view.
    const auto live = std::get<ReceiverCommand>(
        parse({"receiver", "--fps", "30", "--initial-queue-depth", "1", "--arrivals"}));
    EXPECT_EQ(live.receiver.arrivals_column, ArrivalsColumn::written);
    EXPECT_NE(live.mode, ReceiverMode::headless);
    EXPECT_EQ(std::get<ReceiverCommand>(parse({"receiver", "--fps", "30", "--initial-queue-depth", "1"}))
                  .receiver.arrivals_column,
              ArrivalsColumn::omitted);

    const auto headless = std::get<ReceiverCommand>(
        parse({"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless", "--freeze-ms", "120",
               "--max-delay-p99", "800us", "--max-delayed", "0.5%", "--max-freezes", "2", "--json", "run.json",
               "--html", "run.html"}));
    // Values arrive in the units the program works with, not as typed: 120 ms becomes 120000000
    // ns, and 800us in the next line becomes 800000 ns.
    EXPECT_EQ(headless.analysis.freeze_threshold_ns, 120'000'000u);
    EXPECT_EQ(headless.analysis.thresholds.max_delay_p99_ns, 800'000u);
    // Shares are kept in parts per million, so that fractions of a percent stay whole numbers: 1%
    // is 10000 ppm, and 0.5% is 5000 ppm.
    EXPECT_EQ(headless.analysis.thresholds.max_delayed_ppm, 5'000u);
    EXPECT_EQ(headless.analysis.thresholds.max_freezes, 2u);
    EXPECT_EQ(headless.analysis.json_path, "run.json");
    EXPECT_EQ(headless.analysis.html_path, "run.html");

    // A lone dash is taken as the input path and not as an option, and it reaches the record
    // unchanged.
    const auto plain = std::get<AnalyzeCommand>(parse({"analyze", "-"}));
    EXPECT_EQ(plain.input_path, "-");
    // With nothing but an input, no rate, threshold or report path may be set. A default slipping
    // in here would make a plain analysis judge a run or write a report that nobody asked for.
    EXPECT_FALSE(plain.fps || plain.analysis.freeze_threshold_ns || plain.analysis.json_path ||
                 plain.analysis.html_path);
    EXPECT_FALSE(plain.analysis.thresholds.max_delay_p99_ns || plain.analysis.thresholds.max_delayed_ppm ||
                 plain.analysis.thresholds.max_freezes);
    const auto judged = std::get<AnalyzeCommand>(
        parse({"analyze", "run.csv", "--fps", "60", "--max-delayed", "0%", "--max-delay-p99=50ms", "--json", "a.json",
               "--html=a.html"}));
    EXPECT_EQ(judged.input_path, "run.csv");
    EXPECT_EQ(judged.fps->per_second(), 60u);
    // 0% is a real limit, kept as 0 ppm. The option is not ignored and not refused for being zero.
    EXPECT_EQ(judged.analysis.thresholds.max_delayed_ppm, 0u);
    EXPECT_EQ(judged.analysis.thresholds.max_delay_p99_ns, 50'000'000u);
    EXPECT_EQ(judged.analysis.json_path, "a.json");
    EXPECT_EQ(judged.analysis.html_path, "a.html");
    EXPECT_NE(std::get<ExitRequest>(parse({"help", "analyze"})).out.find("--max-delay-p99"), std::string::npos);
}

// Goes from the shortest line to one with nearly everything set, then takes the three sources of a
// frame size table one at a time. At most one of model, file and script may be filled, and none of
// them is when no table option is given.
TEST(CommandLine, SenderRecord)
{
    const auto plain = std::get<SenderArgs>(parse(SENDER));
    EXPECT_EQ(plain.receiver_address, "127.0.0.1:4462");
    EXPECT_EQ(plain.fps.per_second(), 30u);
    EXPECT_EQ(plain.bitrate_spec, "3M");
    // This 30 is the default for --frames and has nothing to do with the --fps 30 in SENDER.
    EXPECT_EQ(plain.frames, 30u);
    EXPECT_FALSE(plain.binary_units);
    EXPECT_EQ(plain.frame_table.first_frame_index, 0u);
    EXPECT_FALSE(plain.frame_table.file || plain.frame_table.model || plain.frame_table.script);

    const auto model = std::get<SenderArgs>(parse(sender_with({"--i-period", "30", "--i-size-multiplier", "5"})));
    // Stops the test when the model is missing, because the lines below read through it.
    ASSERT_TRUE(model.frame_table.model);
    EXPECT_EQ(model.frame_table.model->i_period, 30u);
    EXPECT_EQ(model.frame_table.model->i_size_mult, 5.0);
    // --i-index may be left out, unlike the other two model options, and then counts as 0.
    EXPECT_EQ(model.frame_table.model->i_frame_index, 0u);

    const auto full = std::get<SenderArgs>(
        parse(sender_with({"--binary-units", "--frames", "4294967295", "--first-frame-index", "7", "--i-period", "0",
                           "--i-size-multiplier", "2.5e-1", "--i-index", "3"})));
    ASSERT_TRUE(full.frame_table.model);
    EXPECT_FALSE(full.frame_table.file || full.frame_table.script);
    EXPECT_EQ(full.frame_table.model->i_period, 0u);
    // Comparing a double for equality is sound here, because 2.5e-1 is 0.25, which binary floating
    // point holds exactly. A value such as 0.1 would need more care.
    EXPECT_EQ(full.frame_table.model->i_size_mult, 0.25);
    EXPECT_EQ(full.frame_table.model->i_frame_index, 3u);
    EXPECT_TRUE(full.binary_units);
    EXPECT_EQ(full.frames, 4294967295u);
    EXPECT_EQ(full.frame_table.first_frame_index, 7u);
    const auto file = std::get<SenderArgs>(parse(sender_with({"--frame-table", "a.txt"})));
    ASSERT_TRUE(file.frame_table.file && !file.frame_table.script && !file.frame_table.model);
    EXPECT_EQ(file.frame_table.file->frame_table_source, "a.txt");
    const auto script = std::get<SenderArgs>(parse(sender_with({"--script-frame-table", "b.lua"})));
    ASSERT_TRUE(script.frame_table.script && !script.frame_table.file && !script.frame_table.model);
    EXPECT_EQ(script.frame_table.script->script_frame_table_source, "b.lua");

    // Durations end up in nanoseconds: 1.5s becomes 1500000000. A zero may go without a unit,
    // since it is the same length in all of them, while the first test expects a bare 30 to be
    // refused. Without the option the sender waits 30 s.
    struct StallCase {
        std::vector<std::string> extra;
        uint64_t stall_timeout_ns;
    } stall_cases[] = {
        {{}, 30'000'000'000},
        {{"--stall-timeout", "0"}, 0},
        {{"--stall-timeout", "250ms"}, 250'000'000},
        {{"--stall-timeout", "1.5s"}, 1'500'000'000},
    };
    for (const auto& c : stall_cases) {
        EXPECT_EQ(std::get<SenderArgs>(parse(sender_with(c.extra))).stall_timeout_ns, c.stall_timeout_ns)
            << testing::PrintToString(c.extra);
    }

}

// Checks the options that shape a sender's test as a whole: how long it runs, how many streams it
// has, how they are spaced and what their connections use. The first half makes sure that all of
// this stays off unless asked for.
TEST(CommandLine, SenderTestPlan)
{
    const auto plain = std::get<SenderArgs>(parse(SENDER));
    EXPECT_FALSE(plain.duration_ns);
    EXPECT_EQ(plain.parallel, 1u);
    // One stream by default, and its lines carry no tag. The count alone cannot tell this apart
    // from an explicit --parallel 1, so the record keeps the tagging separately.
    EXPECT_EQ(plain.stream_tags, StreamTags::omitted);
    EXPECT_EQ(plain.stagger_ns, 0u);
    EXPECT_FALSE(plain.connection.dscp || plain.connection.bind || plain.json_path);
    EXPECT_EQ(plain.connection.congestion, "");

    // The address and the path are chosen with care: parsing refuses a source address this machine
    // does not have and a report path it cannot write to. Loopback and /tmp are there on an
    // ordinary Linux machine. 64 is the highest number of streams; the first test expects 65 to be
    // refused.
    const auto planned = std::get<SenderArgs>(
        parse(sender_with({"--time", "5m", "--parallel", "64", "--stagger", "250ms", "--dscp", "af41", "--bind",
                           "127.0.0.1", "--json", "/tmp/yux-sender.json"})));
    // 5 minutes are 300 seconds, or 300000000000 ns, which no longer fits in 32 bits.
    EXPECT_EQ(planned.duration_ns, 300'000'000'000u);
    EXPECT_EQ(planned.parallel, 64u);
    EXPECT_EQ(planned.stream_tags, StreamTags::written);
    EXPECT_EQ(planned.stagger_ns, 250'000'000u);
    // An AF class stands for 8 times its class plus 2 times its drop precedence: AF41 is 8 * 4 + 2
    // * 1 = 34. The name is given in lower case to show that case does not matter. Drop precedence
    // ends at 3, which is why AF44 is refused elsewhere.
    EXPECT_EQ(planned.connection.dscp, 34);
    ASSERT_TRUE(planned.connection.bind);
    EXPECT_EQ(planned.connection.bind->ip, "127.0.0.1");
    // An address without a port is stored with port 0. A fixed port would clash with the 64
    // streams asked for here, since only one connection can use it.
    EXPECT_EQ(planned.connection.bind->port, 0u);
    EXPECT_EQ(planned.json_path, "/tmp/yux-sender.json");

    // One stream asked for by name still tags its lines: a script that
    // varies --parallel reads one format.
    EXPECT_EQ(std::get<SenderArgs>(parse(sender_with({"--parallel", "1"}))).stream_tags, StreamTags::written);
    // A port to send from is fine for one connection.
    EXPECT_EQ(std::get<SenderArgs>(parse(sender_with({"--bind", "127.0.0.1:0"}))).connection.bind->port, 0u);
}

// The address is split into an IP and a port, and an IPv6 address loses its brackets on the way:
// '[::]:4462' is stored as '::' and 4462. Port 0 is accepted as well.
TEST(CommandLine, ReceiverListenAddress)
{
    // A complete line on its own, so each case below fails or passes because of the words added to
    // it.
    const std::vector<std::string> receiver = {"receiver", "--fps", "30", "--initial-queue-depth", "1"};
    struct Case {
        std::vector<std::string> extra;
        std::string ip;
        uint16_t port;
    } accepted[] = {
        {{}, "0.0.0.0", 4462},
        {{"--listen", "[::]:4462"}, "::", 4462},
        {{"--listen=127.0.0.1:0"}, "127.0.0.1", 0},
    };
    for (const auto& c : accepted) {
        // A fresh copy for each case; adding to the shared line would carry the options of one
        // case over into the next and turn them into repeats.
        std::vector<std::string> args = receiver;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto command = std::get<ReceiverCommand>(parse(args));
        EXPECT_EQ(command.receiver.listen.ip, c.ip) << testing::PrintToString(c.extra);
        EXPECT_EQ(command.receiver.listen.port, c.port) << testing::PrintToString(c.extra);
    }

    // Here first_line is only the beginning of the error text. The row with a missing value leaves
    // the rest of the sentence open and just asks that the message name --listen.
    struct Refused {
        std::vector<std::string> extra;
        std::string first_line;
    } refused[] = {
        {{"--listen", "[::1]"},
         "error: --listen: invalid address '[::1]': no port; expected IPV4:PORT or [IPV6]:PORT, such as "
         "0.0.0.0:4462 or [::]:4462"},
        {{"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:1"},
         "error: '--listen' was given twice; give each option once"},
        {{"--listen"}, "error: --listen: "},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = receiver;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto exit = std::get<ExitRequest>(parse(args));
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.err.starts_with(c.first_line)) << exit.err;
        // Not tied to the start of a line, unlike the first test; it is enough that the usage
        // shown is the receiver's and not the general one.
        EXPECT_NE(exit.err.find("Usage: yux receiver"), std::string::npos) << exit.err;
    }
    // Ties the default shown in the help to the one the first accepted case expects in the record.
    EXPECT_NE(std::get<ExitRequest>(parse({"help", "receiver"})).out.find("--listen ADDRESS=0.0.0.0:4462"),
              std::string::npos);
}

// A silent stream ends by itself in a headless run, which no one watches;
// the live view's person sees it stall and decides.
TEST(CommandLine, StallTimeoutDefaultsByMode)
{
    const std::vector<std::string> receiver = {"receiver", "--fps", "30", "--initial-queue-depth", "1"};
    // The default depends on --headless alone: --no-browser is still a live view and keeps 0. A
    // value given by hand wins in either mode, so --headless with 0 switches the 30 s off, and
    // 250ms sets a timeout for a live view.
    struct Case {
        std::vector<std::string> extra;
        uint64_t stall_timeout_ns;
    } cases[] = {
        {{"--headless"}, 30'000'000'000},
        {{}, 0},
        {{"--no-browser"}, 0},
        {{"--headless", "--stall-timeout", "0"}, 0},
        {{"--headless", "--stall-timeout", "1.5s"}, 1'500'000'000},
        {{"--stall-timeout=250ms"}, 250'000'000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = receiver;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto command = std::get<ReceiverCommand>(parse(args));
        EXPECT_EQ(command.receiver.stall_timeout_ns, c.stall_timeout_ns) << testing::PrintToString(c.extra);
    }
    // Each of these breaks the form of a duration in its own way: no unit, a negative number, no
    // number, two decimal points, and text after the unit. The last one shows that a leading 0
    // does not excuse what follows it.
    for (const char* refused : {"5", "-1s", "s", "1.5.2s", "0ms0"}) {
        std::vector<std::string> args = receiver;
        args.insert(args.end(), {"--stall-timeout", refused});
        const CommandLine parsed = parse(args);
        const auto* exit = std::get_if<ExitRequest>(&parsed);
        ASSERT_NE(exit, nullptr) << refused;
        EXPECT_EQ(exit->status, 2) << refused;
        // The exact wording is left open, but the message has to name the option that was at
        // fault.
        EXPECT_NE(exit->err.find("--stall-timeout"), std::string::npos) << exit->err;
    }
}

// The metrics endpoint is off unless an address is given, and it can be combined with a headless
// run or with a live view. Its address is read in the same form as --listen, but is stored apart
// from it.
TEST(CommandLine, ReceiverMetricsAddress)
{
    const std::vector<std::string> receiver = {"receiver", "--fps", "30", "--initial-queue-depth", "1"};
    struct Case {
        std::vector<std::string> extra;
        std::optional<std::string> ip;  // none: no endpoint
        uint16_t port;
    } accepted[] = {
        {{}, std::nullopt, 0},
        {{"--metrics", "0.0.0.0:9464"}, "0.0.0.0", 9464},
        {{"--metrics=[::]:9464", "--headless"}, "::", 9464},
        {{"--metrics", "127.0.0.1:0", "--no-browser"}, "127.0.0.1", 0},
    };
    for (const auto& c : accepted) {
        std::vector<std::string> args = receiver;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto command = std::get<ReceiverCommand>(parse(args));
        // Compares presence first and stops on a mismatch, so that the reads below never touch an
        // empty optional. The port in the row without an endpoint is a filler and is not looked
        // at.
        ASSERT_EQ(command.metrics_address.has_value(), c.ip.has_value()) << testing::PrintToString(c.extra);
        if (c.ip) {
            EXPECT_EQ(command.metrics_address->ip, *c.ip);
            EXPECT_EQ(command.metrics_address->port, c.port);
        }
        // The stream port stays where it was.
        EXPECT_EQ(command.receiver.listen.port, 4462);
    }
    // As with --listen, only the start of the message is compared. A port alone is refused because
    // the address has to be spelled out, and an empty value counts as a bad address and not as a
    // missing option.
    struct Refused {
        std::vector<std::string> extra;
        std::string first_line;
    } refused[] = {
        {{"--metrics", "9464"}, "error: --metrics: invalid address '9464'"},
        {{"--metrics", ""}, "error: --metrics: "},
        {{"--metrics", "127.0.0.1:0", "--metrics", "127.0.0.1:1"},
         "error: '--metrics' was given twice; give each option once"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = receiver;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto exit = std::get<ExitRequest>(parse(args));
        EXPECT_EQ(exit.status, 2);
        EXPECT_TRUE(exit.err.starts_with(c.first_line)) << exit.err;
    }
}

// The help a user reads and the records the program runs with come from the
// same rows: every row is listed by its command's help, with its value name,
// and a default shown there is the value the record starts with.
TEST(OptionTable, HelpAndRecordsAgreeWithEveryRow)
{
    // Pairs each subcommand's enum value, used to pick its rows, with the word a user types, used
    // to ask for its help. A new subcommand needs an entry here to be checked at all.
    const struct {
        Command command;
        const char* name;
    } commands[] = {{Command::receiver, "receiver"}, {Command::sender, "sender"}, {Command::analyze, "analyze"}};
    for (const auto& c : commands) {
        const std::string help = std::get<ExitRequest>(parse({"help", c.name})).out;
        for (const OptionRow& row : option_rows()) {
            // A row can belong to several commands. It is checked once under each command that
            // takes it and skipped under the others.
            if (!takes(row.commands, c.command)) {
                continue;
            }
            const std::string name(row.name);
            std::string shown = name;
            // Rebuilds the entry as the help prints it. A positional argument is shown by its name
            // alone, and a flag has no value name to add; other options get a space and their
            // value name.
            if (!is_positional(row) && !row.value_name.empty()) {
                shown.append(" ").append(row.value_name);
            }
            if (!row.default_text.empty()) {
                shown.append("=").append(row.default_text);
            }
            // The two spaces in front make the match start at an entry of the option list instead
            // of in the middle of a longer word.
            const size_t at = help.find(std::string("  ").append(shown));
            ASSERT_NE(at, std::string::npos) << c.name << ": " << shown << " in\n" << help;
            const char after = help[at + 2 + shown.size()];
            // Without this, an entry that is only the beginning of a longer one would pass, such
            // as a default of 30 where the help says 300.
            EXPECT_TRUE(after == ' ' || after == '\n') << c.name << ": " << shown;
            // Value names are upper case: they stand for what the user types.
            for (const char letter : row.value_name) {
                EXPECT_FALSE(letter >= 'a' && letter <= 'z') << row.value_name;
            }
            // The rest is about defaults, so a row that shows none is done here.
            if (row.default_text.empty()) {
                continue;
            }
            // One record stays as constructed, and the other has the default from the help stored
            // into it through the row's own function, the way a typed value would be. If the two
            // still agree, the help tells the truth about what happens when the option is left
            // out.
            CommandRecords fresh;
            CommandRecords stored;
            fresh.command = stored.command = c.command;
            // An empty result means the value was accepted. A default that its own row refuses
            // ends the test, since comparing the records would then say nothing.
            ASSERT_EQ(row.store(row.default_text, stored), std::nullopt) << name;
            // Storing the default changes nothing the command runs with.
            const bool same = c.command == Command::sender
                                  ? stored.sender.frames == fresh.sender.frames &&
                                        stored.sender.stall_timeout_ns == fresh.sender.stall_timeout_ns &&
                                        stored.sender.packet_size_bytes == fresh.sender.packet_size_bytes &&
                                        stored.sender.frame_table.first_frame_index ==
                                            fresh.sender.frame_table.first_frame_index &&
                                        stored.sender.frame_table.model.value_or(ModelFrameTableArgs{})
                                                .i_frame_index == ModelFrameTableArgs{}.i_frame_index
                                  : stored.receiver.receiver.streams == fresh.receiver.receiver.streams &&
                                        stored.receiver.receiver.transports == fresh.receiver.receiver.transports &&
                                        stored.receiver.receiver.listen.ip == fresh.receiver.receiver.listen.ip &&
                                        stored.receiver.receiver.listen.port == fresh.receiver.receiver.listen.port;
            // Only the fields written out above are compared, so a row that gains a default needs
            // its field added there. The I/P model is optional, and a missing one is replaced by a
            // newly built one, so the index compares equal whether or not storing it created a
            // model.
            EXPECT_TRUE(same) << c.name << " " << name << "=" << row.default_text;
        }
    }
}

// The whole standard error of each refusal whose words were chosen here:
// the reason, then the usage of the subcommand it concerns.
TEST(CommandLine, RefusalsInFull)
{
    const std::string receiver_usage = "Usage: yux receiver [OPTIONS]";
    const std::string sender_usage = "Usage: yux sender [OPTIONS] RECEIVER_ADDRESS";
    const std::string analyze_usage = "Usage: yux analyze [OPTIONS] FILE";
    // Headless because options that judge a run, such as --max-freezes, are refused without it,
    // and that refusal would hide the one meant here.
    const std::vector<std::string> headless = {"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless"};
    // Does for a given base line what sender_with does for the sender. Both lists are taken by
    // value, so the shared headless line is never changed.
    const auto with = [](std::vector<std::string> args, std::vector<std::string> extra) {
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The reason is written without its 'error: ' prefix, which is added in the comparison below.
    // Besides wrong values, the rows cover options that exclude each other, like --udp and
    // --transport, and options that need another, like --loss-after without UDP. The usage column
    // shows that the same --fps mistake is answered with the usage of whichever subcommand was
    // typed.
    struct Case {
        std::vector<std::string> args;
        std::string reason;
        std::string usage;
    } cases[] = {
        {with(headless, {"--freeze-ms", "0"}),
         "--freeze-ms: invalid value '0': expected a whole number of milliseconds from 1 to 18446744073709 (a freeze "
         "lasts at least 1 ms)",
         receiver_usage},
        {with(headless, {"--freeze-ms=1.5"}),
         "--freeze-ms: invalid value '1.5': expected a whole number of milliseconds from 1 to 18446744073709 (a freeze "
         "lasts at least 1 ms)",
         receiver_usage},
        {with(headless, {"--max-delayed", "5"}),
         "--max-delayed: invalid share '5': a share ends in %, such as 5% or 0.5%", receiver_usage},
        {with(headless, {"--headless"}), "'--headless' was given twice; give each option once", receiver_usage},
        {with(headless, {"--transport", "sctp"}), "--transport: invalid value 'sctp': expected tcp, udp or tcp,udp",
         receiver_usage},
        {with(headless, {"--udp", "--transport", "tcp,udp"}), "--udp excludes --transport", receiver_usage},
        {with(headless, {"--loss-after", "100ms"}), "--loss-after requires --udp or --transport with udp",
         receiver_usage},
        {{"receiver", "--fps", "0", "--initial-queue-depth", "1"},
         "--fps: 0 is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000",
         receiver_usage},
        {sender_with({"--i-period", "30"}),
         "the following required argument was not provided: --i-size-multiplier (the I/P model takes --i-period and "
         "--i-size-multiplier together)",
         sender_usage},
        {sender_with({"--frame-table", "a.txt", "--i-period", "30", "--i-size-multiplier", "5"}),
         "Model, file, and script size tables are mutually exclusive.", sender_usage},
        {sender_with({"--binary-units=true"}), "--binary-units: unexpected value 'true': a flag takes no value",
         sender_usage},
        {{"sender", "h:1", "--fps=0x10", "--bitrate", "3M"},
         "--fps: '0x10' is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000",
         sender_usage},
        {sender_with({"one-too-many"}), "unexpected argument 'one-too-many'", sender_usage},
        {{"analyze"}, "FILE is required", analyze_usage},
        {{"analyze", "run.csv", "--run", "0"}, "--run: invalid value '0': runs are counted from 1", analyze_usage},
    };
    for (const auto& c : cases) {
        const CommandLine result = parse(c.args);
        const auto* exit = std::get_if<ExitRequest>(&result);
        ASSERT_NE(exit, nullptr) << testing::PrintToString(c.args);
        EXPECT_EQ(exit->status, 2);
        EXPECT_EQ(exit->out, "");
        EXPECT_EQ(exit->err, "error: " + c.reason + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n")
            << testing::PrintToString(c.args);
    }
}

// Without a transport option the receiver takes TCP only. --udp is the short way to ask for UDP
// alone, and the order of the names in --transport makes no difference: 'udp,tcp' gives the same
// value as 'tcp,udp'.
TEST(CommandLine, ReceiverTransports)
{
    // UDP streams have a stall timeout of their own, 3 s by default, even though a headless run
    // otherwise uses 30 s. The field is filled for TCP alone too. An explicit --stall-timeout
    // replaces it, and 0 is passed on as 0 and does not fall back to the 3 s.
    struct Case {
        std::vector<std::string> extra;
        ReceiverTransports transports;
        uint64_t udp_stall_timeout_ns;
    } cases[] = {
        {{}, ReceiverTransports::tcp, 3'000'000'000},
        {{"--udp"}, ReceiverTransports::udp, 3'000'000'000},
        {{"--transport", "udp,tcp"}, ReceiverTransports::tcp_and_udp, 3'000'000'000},
        // A timeout given holds for the UDP streams too.
        {{"--transport=tcp,udp", "--stall-timeout", "250ms"}, ReceiverTransports::tcp_and_udp, 250'000'000},
        {{"--udp", "--stall-timeout", "0", "--loss-after", "5ms"}, ReceiverTransports::udp, 0},
    };
    for (const Case& c : cases) {
        // Built anew in each round, so that the options of one case do not pile up on the next.
        std::vector<std::string> args = {"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto command = std::get<ReceiverCommand>(parse(args));
        EXPECT_EQ(command.receiver.transports, c.transports) << testing::PrintToString(c.extra);
        EXPECT_EQ(command.receiver.udp_stall_timeout_ns, c.udp_stall_timeout_ns) << testing::PrintToString(c.extra);
    }
}
