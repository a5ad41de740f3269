// The built program's exit statuses and output streams.
#include "process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

// Help that was asked for goes to standard output with status 0; the same text for a call without
// arguments goes to standard error with status 2. The refused bitrate ends with 101. Its command
// names no size table either, so the bitrate must be checked before the table.
TEST(CliProcess, ExitStatusesAndStreams)
{
    // An empty prefix means that the stream must be empty, not that its content is left open.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_prefix;
        std::string err_prefix;
    } cases[] = {
        {{}, 2, "", "Simulate video streams"},
        {{"--help"}, 0, "Simulate video streams", ""},
        {{"help", "sender"}, 0, "Start a stream towards an already running receiver", ""},
        {{"--version"}, 0, "yux 1.5.1\n", ""},
        {{"receiver", "--fps", "30"}, 2, "", "error: "},
        {{"sender", "h:1", "--fps", "30", "--bitrate", "3M", "--i-index", "2"}, 2, "",
         "error: the following required argument was not provided: --i-period (the I/P model takes --i-period and "
         "--i-size-multiplier together)\n"},
        // A printed report is a failed run: status 1.
        {{"sender", "127.0.0.1:9", "--fps", "30", "--bitrate", "3M"}, 1, "Problems!\n", ""},
        {{"sender", "127.0.0.1:9", "--fps", "30", "--bitrate", "3.5m"}, 101, "",
         "3.5m is not a valid bitrate! A bitrate is a number followed by one of the multipliers K, M or G, in upper "
         "case, such as 3.5M\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {yux()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run_process(argv);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args) << result.err;
        EXPECT_TRUE(result.out.starts_with(c.out_prefix)) << result.out;
        EXPECT_TRUE(result.err.starts_with(c.err_prefix)) << result.err;
        // Every text starts with an empty prefix, so starts_with alone would let unexpected output
        // through. The two checks from here on close that gap.
        if (c.out_prefix.empty()) {
            EXPECT_EQ(result.out, "");
        }
        if (c.err_prefix.empty()) {
            EXPECT_EQ(result.err, "");
        }
    }
}

// Compares the whole report, with its headings and blank lines. No receiver is started at the
// address, so the lack of a size table has to be reported ahead of any failure to connect.
TEST(CliProcess, MissingSizeTableReport)
{
    const ProcessResult result = run_process({yux(), "sender", "127.0.0.1:9", "--fps", "30", "--bitrate", "3M"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "Problems!\n\nWhat happened?\n==============\n"
              "No size table was specified. For details on size tables see: "
              "https://yux-docs.github.io/yux/main.html#frame-size-tables\n\n"
              "How to solve it?\n================\n"
              "Use --frame-table, or --script-frame-table, or specify --i-period and --i-size-multiplier together.\n\n");
}

// Each mistake must be refused with status 2 and nothing on standard output. Where a command has
// two faults, the case also fixes which one is told: two outputs that are the same file come
// before their missing folder, and an output that cannot be written comes before an empty
// recording.
TEST(CliProcess, MistakesNamedOnce)
{
    // err_first_line is compared in full, unlike the prefixes in the first test. Lines after it
    // are left open.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_first_line;
    } cases[] = {
        {{"recevier", "--fps", "30", "--initial-queue-depth", "1"}, 2, "",
         "error: unknown subcommand 'recevier' (did you mean 'receiver'?)"},
        {{"--bogus"}, 2, "", "error: unknown option '--bogus'"},
        {{"sender", "--fp", "30", "h:1", "--bitrate", "3M"}, 2, "",
         "error: unknown option '--fp' (did you mean '--fps'?)"},
        {{"sender", "h:1", "--fps", "30", "--fps", "30", "--bitrate", "3M"}, 2, "",
         "error: '--fps' was given twice; give each option once"},
        {{"receiver", "--fps", "30", "--initial-queue-depth", "1", "--headless", "--tag", "a\nb"}, 2, "",
         "error: --tag: invalid tag: it contains a line break (CR or LF), which would start report lines of its own"},
        // A rate without a period is refused as it is typed, in both receiver modes and the sender.
        {{"receiver", "--headless", "--fps", "0", "--initial-queue-depth", "1"}, 2, "",
         "error: --fps: 0 is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000"},
        {{"receiver", "--no-browser", "--fps", "0", "--initial-queue-depth", "1"}, 2, "",
         "error: --fps: 0 is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000"},
        {{"sender", "127.0.0.1:9", "--fps", "1000000001", "--bitrate", "1M"}, 2, "",
         "error: --fps: 1000000001 is no frame rate: a frame rate is a whole number of frames per second from 1 to "
         "1000000000"},
        // One file for two outputs: the JSON would be lost under the report.
        {{"receiver", "--headless", "--fps", "30", "--initial-queue-depth", "1", "--listen", "127.0.0.1:0", "--json",
          "/nonexistent/r", "--html", "/nonexistent/./r"},
         2, "",
         "error: --html names the same file as --json (/nonexistent/./r): writing it would destroy what the other "
         "holds; give each file its own path"},
        // Outputs that could not be written at the end of the run are refused
        // before it starts: a folder that is missing, a path that is a folder,
        // a folder that is a file.
        {{"receiver", "--headless", "--fps", "30", "--initial-queue-depth", "1", "--listen", "127.0.0.1:0", "--json",
          "/nonexistent/r.json"},
         2, "",
         "error: --json /nonexistent/r.json cannot be written: No such file or directory (os error 2); give it a path "
         "in a folder that exists and that you may write to"},
        {{"receiver", "--headless", "--fps", "30", "--initial-queue-depth", "1", "--listen", "127.0.0.1:0", "--html",
          "/tmp"},
         2, "",
         "error: --html /tmp cannot be written: Is a directory (os error 21); give it a path in a folder that exists "
         "and that you may write to"},
        {{"analyze", "/dev/null", "--json", "/dev/null/r.json"}, 2, "",
         "error: --json /dev/null/r.json cannot be written: Not a directory (os error 20); give it a path in a folder "
         "that exists and that you may write to"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {yux()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult result = run_process(argv);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args) << result.err;
        EXPECT_EQ(result.out, c.out) << testing::PrintToString(c.args);
        // With no line feed in the text, find gives npos and substr keeps all of it, so a message
        // of one line is compared too.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err_first_line) << testing::PrintToString(c.args);
    }
}

// Runs a copy of the program under another file name. The usage line must show the name of that
// copy, so that a user can type what it says.
TEST(CliProcess, RenamedCopyNamesItself)
{
    const std::string copy = temp_path("yux2");
    std::filesystem::copy_file(yux(), copy);
    // Adds the owner's execute permission to those the copy already has, since it could not be
    // started without it.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    const ProcessResult help = run_process({copy, "--help"});
    EXPECT_EQ(help.status, 0);
    // The expected name is taken from the path itself, so the test holds whatever temp_path makes
    // of "yux2".
    EXPECT_NE(help.out.find("Usage: " + std::filesystem::path(copy).filename().string() + " [OPTIONS] SUBCOMMAND"),
              std::string::npos)
        << help.out;
    // The space after "yux" matters: without it, a copy whose name merely begins with "yux" would
    // match and fail the test.
    EXPECT_EQ(help.out.find("Usage: yux "), std::string::npos) << help.out;
    std::filesystem::remove(copy);
}
