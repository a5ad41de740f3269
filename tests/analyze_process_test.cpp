// `yux analyze` as a user runs it, on a recorded report written out here.
#include "process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// A stream at 60 fps recorded at depth 1: frames arrive on their slots but
// frames 6 and 7 come 30 ms late, together. Frame 6 is DELAYED; frame 7 is
// there when the clock comes back. Replayed: depths 0 to 2 leave frame 6
// DELAYED (slot 6 at 5, 5 and 6 periods, it comes at 6.8); depth 3 puts its
// slot at 7 periods: 3 frames of buffering, 33333332 ns later than depth 1.
const std::string RECORDING =
    "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n"
    "Starting stream 0 from 192.0.2.9:50312\n"
    "0,ONTIME,1,2000,20000,20000,0\n"
    "0,ONTIME,2,2000,16686666,20000,16666666\n"
    "0,ONTIME,3,2000,33353332,20000,33333332\n"
    "0,ONTIME,4,2000,50019998,20000,49999998\n"
    "0,ONTIME,5,2000,66686664,20000,66666664\n"
    "0,DELAYED,6,2000,113353330,30020000,113333330\n"
    "0,ONTIME,7,2000,113373330,13373334,113333330\n"
    "0,ONTIME,8,2000,116686662,20000,116666662\n"
    "0,ONTIME,9,2000,133353328,20000,133333328\n"
    "0,ONTIME,10,2000,150019994,20000,149999994\n";

// The same run recorded without --arrivals.
std::string without_arrivals(const std::string& text)
{
    std::string out;
    for (const std::string& line : split_lines(text)) {
        // Frame lines and header lose their last column together, so they still agree:
        // "0,ONTIME,1,2000,20000,20000,0" becomes "0,ONTIME,1,2000,20000,20000". The "Starting
        // stream" line passes whole. Frames are known by the leading "0,", so a line with a tag in
        // front, such as "b,0,ONTIME", would keep its last column.
        const bool frame_or_header = line.starts_with("0,") || line.starts_with("streams,");
        out += (frame_or_header ? line.substr(0, line.rfind(',')) : line) + "\n";
    }
    return out;
}

// The caller unlinks the file. Some tests hold several recordings at once, so they rely on
// temp_path giving a different path at each call.
std::string write_temp(const std::string& text)
{
    const std::string path = temp_path("recording");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The program started next therefore reads the whole text.
    std::ofstream(path) << text;
    return path;
}

// Puts the program and the subcommand in front, so args holds just what a user types after `yux
// analyze`.
ProcessResult analyze(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {yux(), "analyze"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// The last line of the buffer table for RECORDING. Latency counts from depth 1, so depth 3 costs 2
// x 16666666 = 33333332 ns. Both depths are equal because one DELAYED frame in ten is 10%, far
// above half a percent: with so few frames that goal too allows none.
const std::string BUFFER_NEEDED =
    "0,BUFFER_NEEDED,depth_for_zero_delayed=3,latency_for_zero_delayed_ns=33333332,depth_for_half_percent_delayed=3,"
    "latency_for_half_percent_delayed_ns=33333332\n";

}  // namespace

// Follows one recording through the printed figures, then through standard input, then through
// thresholds that add a verdict and change the exit status.
TEST(Analyze, SummaryBufferTableAndVerdict)
{
    const std::string path = write_temp(RECORDING);
    const ProcessResult plain = analyze({path});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    const auto lines = split_lines(plain.out);
    // One SUMMARY line, eleven BUFFER lines for depths 0 to 10 and one BUFFER_NEEDED line make 13.
    // Without a threshold there is no VERDICT line. The check is an ASSERT because the lines are
    // indexed below: depth d stands at lines[d + 1].
    ASSERT_EQ(lines.size(), 13u) << plain.out;
    // The link's delays: frame 6 arrived 30 ms after its slot; the player's
    // own 20 µs at every frame are its lateness, apart.
    EXPECT_TRUE(lines[0].starts_with("0,SUMMARY,frames=10,ontime=9,delayed=1,delay_p50_ns=0,"
                                     "delay_p99_ns=30000000,delay_max_ns=30000000,"))
        << lines[0];
    EXPECT_EQ(lines[1], "0,BUFFER,depth=0,added_latency_ns=0,delayed=1,freeze_count=0");
    // At depth 2 frame 6 has its slot at 6 x 16666666 = 99999996 ns and arrives at 113333330 ns,
    // still too late.
    EXPECT_EQ(lines[3], "0,BUFFER,depth=2,added_latency_ns=16666666,delayed=1,freeze_count=0");
    // One period more puts the slot at 116666662 ns, 3333332 ns after the arrival, so the frame is
    // on time.
    EXPECT_EQ(lines[4], "0,BUFFER,depth=3,added_latency_ns=33333332,delayed=0,freeze_count=0");
    EXPECT_EQ(lines[12] + "\n", BUFFER_NEEDED);

    // Standard input reads the same.
    const ProcessResult piped = run_process({"/bin/sh", "-c", "exec \"$0\" analyze - < \"$1\"", yux(), path});
    // The shell gets the program as $0 and the recording as $1, so neither path is parsed as shell
    // text, and exec makes the status that of the program itself.
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Compared byte for byte: the figures may not depend on whether the recording came from a path
    // or from a pipe.
    EXPECT_EQ(piped.out, plain.out);

    // Status 3 means that a threshold was broken, apart from 1 for a recording that cannot be
    // analyzed and 2 for a refused command line. A limit is inclusive: 10% DELAYED passes
    // --max-delayed 10%. Each violation names the excess: 10% less 0.5% is 9.5 points, and 30 ms
    // less 29.99 ms is 10 us.
    struct Case {
        std::vector<std::string> thresholds;
        int status;
        std::string verdict;
    } cases[] = {
        {{"--max-delayed", "10%", "--max-delay-p99", "31ms", "--max-freezes", "0"}, 0, "VERDICT,pass\n"},
        {{"--max-delayed", "0.5%"}, 3,
         "VERDICT,fail\nVIOLATION,stream 0 from 192.0.2.9:50312: 1 of 10 frames DELAYED (10%) is 9.5 points above "
         "--max-delayed 0.5%\n"},
        {{"--max-delay-p99", "29.99ms"}, 3,
         "VERDICT,fail\nVIOLATION,stream 0 from 192.0.2.9:50312: delay p99 30ms is 10us above --max-delay-p99 "
         "29.99ms\n"},
        // A fixed threshold of 40 ms finds the 46.7 ms gap before frame 6.
        {{"--freeze-ms", "40", "--max-freezes", "0"}, 3,
         "VERDICT,fail\nVIOLATION,stream 0 from 192.0.2.9:50312: 1 freeze is 1 above --max-freezes 0\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {path};
        args.insert(args.end(), c.thresholds.begin(), c.thresholds.end());
        const ProcessResult judged = analyze(args);
        EXPECT_EQ(judged.status, c.status) << testing::PrintToString(c.thresholds);
        // Matching the end together with BUFFER_NEEDED shows that the verdict comes directly after
        // the buffer table and that nothing follows it. Thresholds leave that last table line as
        // it was.
        EXPECT_TRUE(judged.out.ends_with(BUFFER_NEEDED + c.verdict)) << judged.out;
    }
    ::unlink(path.c_str());
}

// Runs the same ten frames with and without the arrival column, to pin down which figures need
// arrivals and what stands in the JSON when there are none.
TEST(Analyze, JsonWithAndWithoutArrivals)
{
    for (const bool arrivals : {true, false}) {
        const std::string path = write_temp(arrivals ? RECORDING : without_arrivals(RECORDING));
        const std::string json_path = temp_path("figures");
        // The threshold is there to get a verdict in both forms. It adds one line to the output,
        // so 13 lines become 14 with arrivals.
        const ProcessResult result = analyze({path, "--json", json_path, "--max-freezes", "0"});
        EXPECT_EQ(result.status, 0) << result.out;
        // Without arrivals: the summary and the verdict, no buffer table.
        EXPECT_EQ(split_lines(result.out).size(), arrivals ? 14u : 2u) << result.out;
        const auto document = nlohmann::json::parse(read_file(json_path));
        EXPECT_EQ(document["schema_version"], 1);
        // No --fps is given, so the rate has to come from the recording. Frame time less frame
        // delay is a frame's slot: 16686666 - 20000 = 16666666 ns for frame 2, which is 1000000000
        // / 60 rounded down.
        EXPECT_EQ(document["settings"]["fps"], 60);
        // The recorded lines have no column for the queue depth, so the field is null and not a
        // number that could be taken for a setting.
        EXPECT_TRUE(document["settings"]["initial_queue_depth"].is_null());
        EXPECT_EQ(document["settings"]["tag"], "");
        // Stops the test here if the count is wrong, since the first stream is indexed next.
        ASSERT_EQ(document["streams"].size(), 1u);
        const auto& stream = document["streams"][0];
        EXPECT_EQ(stream["source"], "192.0.2.9:50312");
        EXPECT_EQ(stream["delayed"], 1);
        // Without arrivals a DELAYED frame's line (30.02 ms, the player's 20 µs
        // included) stands for its arrival.
        EXPECT_EQ(stream["delay_p99_ns"], arrivals ? 30000000 : 30020000);
        if (arrivals) {
            EXPECT_EQ(stream["depth_for_zero_delayed"], 3);
            // One entry for each depth from 0 to 10, as in the printed table.
            EXPECT_EQ(stream["buffer"].size(), 11u);
        } else {
            // Null keeps "not known" apart from 0, which would say that no buffering is needed.
            EXPECT_TRUE(stream["depth_for_zero_delayed"].is_null());
            EXPECT_TRUE(stream["buffer"].is_null());
        }
        // Compared as parsed values, so spacing and the order of the keys do not matter.
        EXPECT_EQ(document["verdict"], nlohmann::json::parse(R"({"pass": true, "violations": []})"));
        ::unlink(path.c_str());
        ::unlink(json_path.c_str());
    }
}

// The page carries its data as JSON inside a script element. The test cuts that text out, parses
// it and holds it against the JSON file written by the same run.
TEST(Analyze, HtmlReportCarriesTheJsonFigures)
{
    const std::string path = write_temp(RECORDING);
    const std::string json_path = temp_path("figures");
    const std::string html_path = temp_path("report");
    const ProcessResult result = analyze({path, "--json", json_path, "--html", html_path});
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string page = read_file(html_path);
    const std::string opening = R"(<script id="report-data" type="application/json">)";
    const size_t begin = page.find(opening);
    ASSERT_NE(begin, std::string::npos);
    // The search starts at the opening tag, so the end of an earlier script on the page cannot be
    // taken for the end of this one.
    const size_t end = page.find("</script>", begin);
    // The data begins after the opening tag, so the tag's length is added to the start and taken
    // off the length as well.
    const auto data = nlohmann::json::parse(page.substr(begin + opening.size(), end - begin - opening.size()));
    // Both outputs must show the same figures. A value that is added to or changed in one of them
    // alone fails here.
    EXPECT_EQ(data["figures"], nlohmann::json::parse(read_file(json_path)));
    EXPECT_EQ(data["source"], path);
    EXPECT_EQ(data["period_ns"], 16666666);
    // "2026-12-16T06:30:00Z"
    EXPECT_EQ(data["written_at"].get<std::string>().size(), 20u);
    EXPECT_EQ(data["recorded_at"].get<std::string>().size(), 20u);
    // Ten frames in 167 ms: each its own column; frame 6 the one DELAYED.
    EXPECT_EQ(data["series"][0]["delays"]["frame"].size(), 10u);
    // Frame numbers and times are parallel arrays: entry i of one belongs to entry i of the other.
    EXPECT_EQ(data["series"][0]["delayed"]["frame"], nlohmann::json::parse("[6]"));
    // This is the frame time of frame 6, when it was played, and not its arrival at 113333330 ns.
    EXPECT_EQ(data["series"][0]["delayed"]["time_ns"], nlohmann::json::parse("[113353330]"));
    for (const std::string& file : {path, json_path, html_path}) {
        ::unlink(file.c_str());
    }
}

// Covers three kinds of refusal: recordings that cannot be analyzed (status 1, a report on
// standard output), frame rates out of range (status 2, an error on standard error) and outputs
// that fail while they are written (status 1).
TEST(Analyze, RefusesWhatItCannotRead)
{
    std::string broken = RECORDING;
    broken.replace(broken.find("0,ONTIME,3,"), 11, "0,ONTIME,x,");
    const std::string broken_path = write_temp(broken);
    const std::string sender_path = write_temp("p-frame size is 12.5kB\n");
    // The frame time is the largest 64-bit unsigned value. It still parses as a whole number, so
    // the refusal has to come from the limit on its range.
    const std::string forged_period_path = write_temp(without_arrivals(
        "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n"
        "0,ONTIME,1,1,0,0,0\n0,ONTIME,2,1,18446744073709551615,0,0\n"));
    // This arrival lies 807 below the largest signed 64-bit value, so it too parses and is stopped
    // by the range limit alone.
    const std::string forged_arrivals_path = write_temp(
        "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n"
        "0,ONTIME,1,1,0,0,0\n0,DELAYED,2,1,16666666,0,9223372036854775000\n");
    // what_happened is the start of the report's first section. In the case with /dev/full the
    // unreadable recording must be what is reported, not the output that could not be written.
    struct Case {
        std::vector<std::string> args;
        std::string what_happened;
    } cases[] = {
        {{broken_path}, broken_path + " cannot be analyzed: line 5: frame_number is not a whole number: 'x'"},
        {{sender_path}, sender_path + " cannot be analyzed: line 1: not the output of yux receiver"},
        {{"/nonexistent/run.csv"}, "Could not open /nonexistent/run.csv: No such file or directory (os error 2)"},
        {{sender_path, "--json", "/dev/full"}, sender_path + " cannot be analyzed"},
        // Forged numbers: a period of 2^64 - 1 ns divided by zero (SIGFPE);
        // arrivals near 2^63 wrapped the buffer table's slots.
        {{forged_period_path}, forged_period_path + " cannot be analyzed: line 3: frame_time_ns 18446744073709551615 is "
                                                    "beyond 1000000000000000000 ns (31 years) after the playout start"},
        {{forged_arrivals_path}, forged_arrivals_path + " cannot be analyzed: line 3: frame_arrival_ns "
                                                        "9223372036854775000 is beyond 1000000000000000000 ns"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = analyze(c.args);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_TRUE(result.out.starts_with("Problems!\n\nWhat happened?\n==============\n" + c.what_happened))
            << result.out;
    }
    // A recording that is fine by itself, so that the failures below can come from the options
    // alone.
    const std::string good_path = write_temp(RECORDING);
    // The values just outside both ends of the range. Rate 0 has no period, and 1000000000 /
    // 1000000001 rounds down to a period of 0 ns.
    for (const std::string fps : {"0", "1000000001"}) {
        const ProcessResult no_period = analyze({good_path, "--fps", fps});
        EXPECT_EQ(no_period.status, 2);
        EXPECT_EQ(no_period.out, "");
        EXPECT_TRUE(no_period.err.starts_with("error: --fps: " + fps + " is no frame rate: a frame rate is a whole "
                                              "number of frames per second from 1 to 1000000000\n"))
            << no_period.err;
    }
    // A file that takes no bytes passes the check made before the run (a
    // folder that is missing is refused then): its failure comes at the end.
    const ProcessResult unwritable = analyze({good_path, "--json", "/dev/full"});
    EXPECT_EQ(unwritable.status, 1);
    // Searched for anywhere in the output, because the figures can be printed before the write
    // fails.
    EXPECT_NE(unwritable.out.find("Could not write the JSON file /dev/full: No space left on device (os error 28)"),
              std::string::npos)
        << unwritable.out;
    const ProcessResult no_report = analyze({good_path, "--html", "/dev/full"});
    EXPECT_EQ(no_report.status, 1);
    EXPECT_NE(no_report.out.find("Could not write the HTML report /dev/full: No space left on device (os error 28)"),
              std::string::npos)
        << no_report.out;
    for (const std::string& path : {broken_path, sender_path, good_path, forged_period_path, forged_arrivals_path}) {
        ::unlink(path.c_str());
    }
}

// The cut takes 12 characters: the line feed, the nine digits of the arrival, the comma and the
// last 0 of the delay. What is left ends in "2000", a valid number but not the 20000 that was
// meant, so the missing line feed is the sign to go by and not the look of the values.
TEST(Analyze, ACutLastLineIsLeftOutWithAWarning)
{
    // The receiver was killed while it wrote frame 10's line.
    const std::string cut = RECORDING.substr(0, RECORDING.size() - 12);
    const std::string path = write_temp(cut);
    const ProcessResult result = analyze({path});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.starts_with("0,SUMMARY,frames=9,ontime=8,delayed=1,")) << result.out;
    // The recording has 12 lines: the header, the "Starting stream" line and ten frames. The
    // warning goes to standard error, so the figures on standard output stay readable for a
    // program.
    EXPECT_EQ(result.err, "warning: " + path + ": line 12 ends without a line feed, cut where the receiver stopped "
                          "writing; it is left out, and the run is analyzed up to line 11\n");
    ::unlink(path.c_str());
}

TEST(Analyze, ALineLongerThanAReceiverPrintsIsRefused)
{
    const std::string path = write_temp(RECORDING + std::string(300'000, 'x') + "\n");
    const ProcessResult result = analyze({path});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.starts_with("Problems!\n\nWhat happened?\n==============\n" + path +
                                       " cannot be analyzed: line 13: longer than 263168 bytes, the longest line a "
                                       "receiver prints\n"))
        << result.out.substr(0, 300);
    ::unlink(path.c_str());
}

// Writing an output would empty the file it names, so names that lead to the recording or to the
// other output must be refused before anything is opened for writing. The checks at the end
// confirm that no file was touched.
TEST(Analyze, AnOutputThatIsAnInputOrAnotherOutputIsRefused)
{
    const std::string recording = write_temp(RECORDING);
    // Folder and name are kept apart to spell the same path in other ways, with "/./" or "//"
    // between them.
    const std::string folder = std::filesystem::path(recording).parent_path().string();
    const std::string name = std::filesystem::path(recording).filename().string();
    const std::string link = temp_path("link");
    std::filesystem::create_symlink(recording, link);
    const std::string report = temp_path("report");  // does not exist yet
    // error is the part that differs between the cases; the text around it is the same for all of
    // them and is added in the loop. In the last case the file does not exist yet, so the two
    // spellings must be matched without a file to compare.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{recording, "--json", recording}, "--json names the recording itself (" + recording + ")"},
        // Another spelling of the same file: its identity, not its text.
        {{recording, "--html", folder + "/./" + name}, "--html names the recording itself (" + folder + "/./" + name + ")"},
        {{recording, "--json", link}, "--json names the recording itself (" + link + ")"},
        {{recording, "--json", report, "--html", folder + "//" + std::filesystem::path(report).filename().string()},
         "--html names the same file as --json (" + folder + "//" + std::filesystem::path(report).filename().string() +
             ")"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = analyze(c.args);
        EXPECT_EQ(result.status, 2) << testing::PrintToString(c.args) << result.out;
        EXPECT_EQ(result.out, "");
        // Takes the first line of standard error alone. If there is no line feed, find gives npos
        // and substr takes the whole text.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
                  "error: " + c.error + ": writing it would destroy what the other holds; give each file its own path")
            << testing::PrintToString(c.args);
    }
    // A device holds nothing to lose.
    const ProcessResult discarded = analyze({recording, "--json", "/dev/null", "--html", "/dev/null"});
    // Both options name the same device here, which would be refused for an ordinary file.
    EXPECT_EQ(discarded.status, 0) << discarded.err;
    // Standard input is the recording too.
    const ProcessResult piped = run_process(
        {"/bin/sh", "-c", "exec \"$0\" analyze - --json \"$1\" < \"$1\"", yux(), recording});
    // The recording has no name on this command line, just "-", so the clash can be found only
    // through the file that standard input is open on.
    EXPECT_EQ(piped.status, 2);
    EXPECT_TRUE(piped.err.starts_with("error: --json names the recording itself (" + recording + ")")) << piped.err;
    // A refusal that came after the output was opened would leave the recording empty or changed.
    EXPECT_EQ(read_file(recording), RECORDING);
    // The case with two outputs may not leave a file behind either, although its --json path was
    // free.
    EXPECT_FALSE(std::filesystem::exists(report));
    ::unlink(link.c_str());
    ::unlink(recording.c_str());
}

// Checks how runs are told apart, that one failing run is enough for status 3 even when a later
// one passes, and how --run picks a single run.
TEST(Analyze, ARecordingOfSeveralRunsRunByRun)
{
    // A live view restarted from its page: run 1 breaks --max-delayed 0%
    // (frame 6 DELAYED), run 2 (tag "b,", 10 fps, every frame ONTIME) does
    // not. Each run's lines follow a RUN line naming where it began.
    const std::string run2 = "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n"
                             "b,0,ONTIME,1,500,40,40\nb,0,ONTIME,2,500,100000040,40\n";
    const std::string path = write_temp(without_arrivals(RECORDING) + "received message: {}\n" + run2);
    const std::string json_path = temp_path("json");
    // Each entry of starts is the beginning of one printed line, so the entries also fix how many
    // lines there are. Choosing a run drops the RUN lines, and without a threshold there is no
    // verdict.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> starts;  // of the lines printed, in order
    } cases[] = {
        {{path, "--max-delayed", "0%"},
         3,
         {"RUN,1,from line 1", "0,SUMMARY,frames=10,", "VERDICT,fail", "VIOLATION,stream 0 from 192.0.2.9:50312",
          "RUN,2,from line 14", "b,0,SUMMARY,frames=2,", "VERDICT,pass"}},
        {{path, "--max-delayed", "0%", "--run", "2", "--json", json_path},
         0,
         {"b,0,SUMMARY,frames=2,", "VERDICT,pass"}},
        {{path, "--run", "1"}, 0, {"0,SUMMARY,frames=10,"}},
    };
    for (const Case& c : cases) {
        const ProcessResult result = analyze(c.args);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args) << result.out << result.err;
        const std::vector<std::string> lines = split_lines(result.out);
        ASSERT_EQ(lines.size(), c.starts.size()) << result.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with(c.starts[i])) << lines[i];
        }
    }
    // The file was written by the second case, which chose run 2. Its slots are 100000040 - 40 =
    // 100000000 ns apart, which makes 10 fps.
    EXPECT_EQ(nlohmann::json::parse(read_file(json_path))["settings"]["fps"], 10);

    // A JSON file holds one run: refused before any run is printed.
    const ProcessResult ambiguous = analyze({path, "--json", json_path});
    EXPECT_EQ(ambiguous.status, 1);
    // The report has to be the very start of the output, which shows that no figures were printed
    // before the refusal.
    EXPECT_TRUE(ambiguous.out.starts_with("Problems!")) << ambiguous.out;
    EXPECT_NE(ambiguous.out.find(path + " holds more than one receiver run"), std::string::npos) << ambiguous.out;
    EXPECT_NE(ambiguous.out.find("Choose the run with --run N"), std::string::npos);
    // How many runs there are is known only once the recording is read, so a number too high gives
    // a report with status 1. Run 0 is wrong for every recording and is refused as a command-line
    // error with status 2.
    const ProcessResult beyond = analyze({path, "--run", "3"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_NE(beyond.out.find(path + " holds 2 receiver runs (one per report header), so there is no run 3."),
              std::string::npos)
        << beyond.out;
    EXPECT_NE(beyond.out.find("Give --run a number from 1 to 2, or leave it out."), std::string::npos);
    const ProcessResult zero = analyze({path, "--run", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_TRUE(zero.err.starts_with("error: --run: invalid value '0': runs are counted from 1")) << zero.err;
    ::unlink(path.c_str());
    ::unlink(json_path.c_str());
}
