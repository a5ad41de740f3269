// `yux receiver --headless` and `--no-browser`, run as a user would.
#include "process.hpp"
#include "receiver_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawn takes the environment as an argument; the receiver spawned by hand below gets this
// process's own.
extern char** environ;

namespace {

std::vector<std::string> headless_argv(const std::string& streams, const std::string& listen = LOOPBACK_ANY_PORT)
{
    // Tests change single values by position: argv[4] is the frame rate and argv[6] the queue
    // depth. An argument added before them would make those tests overwrite the wrong one, so new
    // ones belong at the end.
    return {yux(), "receiver", "--headless", "--fps", "30", "--initial-queue-depth", "2", "--streams", streams,
            "--listen", listen};
}

std::vector<std::string> sender_argv(uint16_t port, const std::string& frames)
{
    // Here too tests write to fixed places, argv[4] for the frame rate and argv[6] for the
    // bitrate.
    return {yux(), "sender", "127.0.0.1:" + std::to_string(port), "--fps", "31", "--bitrate", "3.5M", "--frames", frames,
            "--i-period", "30", "--i-size-multiplier", "5"};
}

// Fields of a "…,SUMMARY,key=value,…" line.
std::map<std::string, uint64_t> summary_of(const std::string& line)
{
    std::map<std::string, uint64_t> fields;
    // The line must hold the marker, as the lines picked by summary_lines do; 9 is the marker's
    // length with both commas. What stands before it, the stream, is not part of the result.
    size_t at = line.find(",SUMMARY,");
    std::string rest = line.substr(at + 9);
    size_t start = 0;
    while (start < rest.size()) {
        size_t comma = rest.find(',', start);
        // For the last pair comma is npos, and substr then stops at the end of the text.
        const std::string pair = rest.substr(start, comma - start);
        const size_t equals = pair.find('=');
        // Every value must begin with a whole number: stoull throws on anything else, which fails
        // the test that asked.
        fields[pair.substr(0, equals)] = std::stoull(pair.substr(equals + 1));
        start = comma == std::string::npos ? rest.size() : comma + 1;
    }
    return fields;
}

std::vector<std::string> summary_lines(const std::string& out)
{
    std::vector<std::string> found;
    for (const auto& line : split_lines(out)) {
        if (line.find(",SUMMARY,") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

}  // namespace

TEST(Headless, ExitsAfterItsStreamsWithSummaries)
{
    struct Case {
        int senders;
        std::string frames;
    } cases[] = {{1, "45"}, {2, "20"}};
    for (const auto& c : cases) {
        // The receiver is told to expect as many streams as there are senders, so it ends by
        // itself after the last one; no signal is sent in this test.
        Child receiver(headless_argv(std::to_string(c.senders)));
        // The kernel picks the port, so the senders can be started only once the receiver has said
        // which one it got.
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0);
        std::vector<std::unique_ptr<Child>> senders;
        for (int i = 0; i < c.senders; ++i) {
            senders.push_back(std::make_unique<Child>(sender_argv(port, c.frames)));
        }
        for (auto& sender : senders) {
            EXPECT_EQ(sender->wait().status, 0);
        }
        const ProcessResult result = receiver.wait(std::chrono::seconds(10));
        EXPECT_EQ(result.status, 0) << result.err;
        // Standard error is compared whole: any further line, even a warning, fails the test.
        EXPECT_EQ(result.err, "Listening on 127.0.0.1:" + std::to_string(port) + "\n");
        EXPECT_TRUE(result.out.starts_with(
            "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\nStarting stream 0 from "))
            << result.out;

        const auto summaries = summary_lines(result.out);
        ASSERT_EQ(summaries.size(), static_cast<size_t>(c.senders)) << result.out;
        const auto lines = report_lines(result.out);
        for (const std::string& summary_line : summaries) {
            // The text before the first comma names the stream, and the report lines carry the
            // same key. The figures are counted again from those lines, so the summary is checked
            // against what was really printed.
            const std::string stream = summary_line.substr(0, summary_line.find(','));
            const auto summary = summary_of(summary_line);
            uint64_t ontime = 0, delayed = 0, frames = 0, max_delay = 0, max_delayed_delay = 0;
            for (const auto& line : lines) {
                if (line.tag_and_stream == stream) {
                    ++frames;
                    (line.status == "ONTIME" ? ontime : delayed) += 1;
                    max_delay = std::max(max_delay, line.delay_ns);
                    if (line.status == "DELAYED") {
                        max_delayed_delay = std::max(max_delayed_delay, line.delay_ns);
                    }
                }
            }
            EXPECT_EQ(summary.at("frames"), std::stoull(c.frames)) << summary_line;
            EXPECT_EQ(summary.at("frames"), frames);
            EXPECT_EQ(summary.at("ontime"), ontime);
            EXPECT_EQ(summary.at("delayed"), delayed);
            // The link's delays count DELAYED frames only, each at most its
            // line's delay (which adds the player's own time); the rest of a
            // line's delay is the player's lateness.
            EXPECT_LE(summary.at("delay_max_ns"), max_delayed_delay);
            EXPECT_LE(summary.at("clock_late_max_ns"), max_delay);
            EXPECT_LE(summary.at("delay_p50_ns"), summary.at("delay_p99_ns"));
            // A stall is made of delayed frames, so the longest one cannot outnumber them.
            EXPECT_LE(summary.at("longest_stall_frames"), delayed);
            EXPECT_GT(summary.at("throughput_bps"), 0u);
        }
    }
}

TEST(Headless, AReaderOfTheReportThatPausesChangesNoFrame)
{
    // The report goes into a pipe of one page that is not read while the
    // whole stream plays; the clock must not wait for it.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const std::string err_path = temp_path("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added. The pipe must already be on standard output
    // when everything from descriptor 3 up is closed, which also takes the child's own copies of
    // both pipe ends.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> argv = headless_argv("1");
    argv[4] = "60";
    std::vector<char*> args;
    for (auto& arg : argv) {
        // These pointers lead into the strings of argv, so argv must stay unchanged until the
        // spawn; posix_spawn needs the null pointer at the end of the list.
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t receiver = -1;
    ASSERT_EQ(posix_spawn(&receiver, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    const std::string prefix = "Listening on 127.0.0.1:";
    // Standard error goes to a file because standard output is the pipe nobody reads yet; the port
    // has to be learned from that file.
    wait_for([&] { return read_file(err_path).starts_with(prefix); }, std::chrono::seconds(10));
    const std::string err = read_file(err_path);
    ASSERT_TRUE(err.starts_with(prefix)) << err;
    const std::string port = err.substr(prefix.size(), err.find('\n') - prefix.size());

    // 180 frames at 61 per second take about 3 seconds. Report lines of 23 bytes or more already
    // overfill the page of 4096 bytes, so the receiver has more to write than the pipe takes while
    // the stream plays.
    Child sender({yux(), "sender", "127.0.0.1:" + port, "--fps", "61", "--bitrate", "2M", "--frames", "180",
                  "--i-period", "10", "--i-size-multiplier", "4"});
    EXPECT_EQ(sender.wait().status, 0);
    std::string out;
    char chunk[65536];
    // Reading starts only after the sender has ended. The loop stops when every write end is
    // closed: the parent closed its own right after the spawn, and the receiver's goes when it
    // exits. Only then is it waited for, since before that it may still need the pipe emptied to
    // finish.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
        out.append(chunk, size_t(n));
    }
    ::close(fds[0]);
    int status = -1;
    ::waitpid(receiver, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::unlink(err_path.c_str());
    // The table is built from the sender's own settings above, 2M, 61 fps, period 10 and
    // multiplier 4; change them together or the expected sizes no longer match.
    expect_whole_streams(out, 1, 180, build_model_table(2e6, 61, ModelFrameTableArgs{10, 4.0, 0}).table);
    // A clock that had waited for the pipe would be seconds behind by now.
    for (const auto& line : report_lines(out)) {
        EXPECT_LT(line.delay_ns, 500'000'000u) << "frame " << line.frame;
    }
}

TEST(Headless, InterruptGivesSummaryAndCleanExit)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        Child receiver(headless_argv("1"));
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0);
        // 300 frames at 31 per second last nearly 10 seconds, so the signal, sent once five lines
        // are out, falls in the middle of the stream.
        Child sender(sender_argv(port, "300"));
        wait_for([&] { return report_lines(receiver.out_so_far()).size() >= 5; });
        receiver.signal(signal_number);
        const ProcessResult result = receiver.wait(std::chrono::seconds(5));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "Listening on 127.0.0.1:" + std::to_string(port) + "\n");
        const auto summaries = summary_lines(result.out);
        ASSERT_EQ(summaries.size(), 1u) << result.out;
        // The summary must count exactly the frames that were reported, with none played but left
        // unprinted at the interrupt. Fewer than 300 lines shows that the stream was really cut
        // short.
        EXPECT_EQ(summary_of(summaries[0]).at("frames"), report_lines(result.out).size());
        EXPECT_LT(report_lines(result.out).size(), 300u);
        // The sender sees its receiver go.
        EXPECT_EQ(sender.wait(std::chrono::seconds(5)).status, 1);
    }
}

// A run that measured nothing (no sender came, or one sent only its end
// marker) must not read as a link that carries video.
TEST(Headless, NothingMeasuredIsNeverASuccess)
{
    struct Case {
        const char* name;
        std::vector<std::string> thresholds;
        const char* frames;  // of one sender; none when null, and the run is interrupted
        int status;
        std::string in_out;
    } cases[] = {
        {"no sender, no threshold", {}, nullptr, 1,
         "The receiver ended before any stream arrived: nothing was measured."},
        {"no sender", {"--max-delayed", "1%"}, nullptr, 3,
         "VERDICT,fail\nVIOLATION,no stream arrived: no frames were measured\n"},
        {"a sender of no frames", {"--max-delay-p99", "50ms"}, "0", 3, ": no frames were measured\n"},
        {"a sender of no frames, no threshold", {}, "0", 0, ",SUMMARY,frames=0,"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = headless_argv("1");
        argv.insert(argv.end(), c.thresholds.begin(), c.thresholds.end());
        Child receiver(argv);
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0) << c.name;
        if (c.frames != nullptr) {
            Child sender(sender_argv(port, c.frames));
            EXPECT_EQ(sender.wait().status, 0) << c.name;
        } else {
            receiver.signal(SIGINT);
        }
        const ProcessResult result = receiver.wait(std::chrono::seconds(5));
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out << result.err;
        EXPECT_NE(result.out.find(c.in_out), std::string::npos) << c.name << ": " << result.out;
    }
}

// The JSON tells a stream that broke off from one that ended with its marker.
TEST(Headless, TheJsonSaysWhetherAStreamEndedWithItsMarker)
{
    const std::string json_path = temp_path("complete-json");
    std::vector<std::string> argv = headless_argv("2");
    argv.insert(argv.end(), {"--json", json_path});
    Child receiver(argv);
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    Child whole(sender_argv(port, "3"));
    EXPECT_EQ(whole.wait().status, 0);
    // One frame of 12 bytes (little-endian length, then 8 bytes), and the
    // connection closed without the end-of-stream marker.
    const int fd = connect_stream(port);
    ASSERT_GE(fd, 0);
    send_bytes(fd, {12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
    ::close(fd);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1) << result.out;
    const auto document = nlohmann::json::parse(read_file(json_path));
    ASSERT_EQ(document["streams"].size(), 2u);
    EXPECT_EQ(document["streams"][0]["complete"], true);
    EXPECT_EQ(document["streams"][1]["complete"], false);
    EXPECT_EQ(document["streams"][1]["frames"], 1);
    ::unlink(json_path.c_str());
}

// A second Ctrl-C right after the first (a script's timeout, an impatient
// user) must not cut the run's wrap-up short: the summary and the verdict
// still come, with the run's own status.
TEST(Headless, ASecondInterruptIsIgnoredWhileTheRunWrapsUp)
{
    // Where in the wrap-up the second signal lands depends on scheduling, so a single run would
    // show little.
    for (int run = 0; run < 5; ++run) {
        std::vector<std::string> argv = headless_argv("1");
        // A limit this high is not reached by a stream of at most 300 frames, so the verdict must
        // be a pass and the exit status 0.
        argv.push_back("--max-freezes");
        argv.push_back("1000");
        Child receiver(argv);
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0);
        Child sender(sender_argv(port, "300"));
        wait_for([&] { return report_lines(receiver.out_so_far()).size() >= 5; });
        receiver.signal(SIGINT);
        // Without a pause the two signals could merge: a second SIGINT is not queued while the
        // first is still pending, and the receiver would see just one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        receiver.signal(SIGINT);
        const ProcessResult result = receiver.wait(std::chrono::seconds(8));
        EXPECT_EQ(result.status, 0) << "run " << run << ": " << result.err;
        EXPECT_EQ(summary_lines(result.out).size(), 1u) << result.out;
        EXPECT_TRUE(result.out.ends_with("VERDICT,pass\n")) << result.out;
        (void)sender.wait(std::chrono::seconds(5));
    }
}

TEST(Headless, RefusalsAreReported)
{
    // A port held by someone else.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string held = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const ProcessResult taken = run_process(headless_argv("1", held));
    ::close(holder);
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.err, "Cannot listen on " + held + ": Address already in use (os error 98)\n");
    const std::string port = held.substr(10);
    EXPECT_EQ(taken.out, "Problems!\n\nWhat happened?\n==============\n"
                         "Cannot listen on " + held + ": another program holds port " + port +
                         " (Address already in use (os error 98)).\n\n"
                         "How to solve it?\n================\n"
                         "Stop the program that holds port " + port + ", or use --listen ADDRESS:OTHER_PORT.\n\n");

    // An address of no interface of this machine (TEST-NET-1).
    const ProcessResult foreign = run_process(headless_argv("1", "192.0.2.1:4462"));
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "Cannot listen on 192.0.2.1:4462: Cannot assign requested address (os error 99)\n");
    EXPECT_EQ(foreign.out, "Problems!\n\nWhat happened?\n==============\n"
                           "Cannot listen on 192.0.2.1:4462: 192.0.2.1 is not an address of this machine (Cannot "
                           "assign requested address (os error 99)).\n\n"
                           "How to solve it?\n================\n"
                           "Give --listen one of this machine's addresses (`ip address` lists them), or 0.0.0.0 to "
                           "listen on all of them.\n\n");

    const ProcessResult zero = run_process(
        {yux(), "receiver", "--headless", "--fps", "0", "--initial-queue-depth", "1", "--listen", LOOPBACK_ANY_PORT});
    EXPECT_EQ(zero.status, 2);
    EXPECT_EQ(zero.out, "");
    EXPECT_TRUE(zero.err.starts_with("error: --fps: 0 is no frame rate")) << zero.err;
    EXPECT_EQ(zero.err.find("Listening on"), std::string::npos) << zero.err;
}

TEST(Headless, BadAddressesAreUsageErrors)
{
    struct Case {
        std::string listen;
        std::string reason;
    } cases[] = {
        {"localhost:4462", "'localhost' is not an IPv4 address (host names are not looked up)"},
        {"::1:4462", "an IPv6 address is written in brackets, such as [::1]:4462"},
        {"127.0.0.1:65536", "the port '65536' is not a whole number from 0 to 65535"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = run_process(headless_argv("1", c.listen));
        // A usage error is told apart from a failed run by status 2 and by an empty standard
        // output: the Problems! report is not printed for it.
        EXPECT_EQ(result.status, 2) << c.listen;
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("error: --listen: invalid address '" + c.listen + "': " + c.reason +
                                           "; expected IPV4:PORT or [IPV6]:PORT, such as 0.0.0.0:4462 or "
                                           "[::]:4462\n"))
            << result.err;
    }
}

// A free port is picked, said on standard error, and takes a stream.
TEST(Headless, ListensOnThePortItWasGiven)
{
    Child receiver(headless_argv("1"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(port_is_free(port));
    EXPECT_EQ(Child(sender_argv(port, "5")).wait().status, 0);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "Listening on 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(report_lines(result.out).size(), 5u) << result.out;
    EXPECT_NE(result.out.find("Starting stream 0 from 127.0.0.1:"), std::string::npos) << result.out;
}

// On the IPv6 wildcard an IPv4 peer is written as plain IPv4, an IPv6 one
// in brackets, in the start line, as the source of stdout's lines alike.
TEST(Headless, DualStackNamesPeersPlainly)
{
    if (read_file("/proc/sys/net/ipv6/conf/lo/disable_ipv6") != "0\n" ||
        read_file("/proc/sys/net/ipv6/bindv6only") != "0\n") {
        GTEST_SKIP() << "no IPv6 loopback, or IPv6 sockets here take no IPv4 peers";
    }
    Child receiver(headless_argv("2", "[::]:0"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    EXPECT_EQ(Child({yux(), "sender", "127.0.0.1:" + std::to_string(port), "--fps", "60", "--bitrate", "1M",
                     "--frames", "3", "--i-period", "10", "--i-size-multiplier", "2"})
                  .wait()
                  .status,
              0);
    EXPECT_EQ(Child({yux(), "sender", "[::1]:" + std::to_string(port), "--fps", "60", "--bitrate", "1M",
                     "--frames", "3", "--i-period", "10", "--i-size-multiplier", "2"})
                  .wait()
                  .status,
              0);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0) << result.err;
    // This machine's addresses of both kinds may follow on a line of their own.
    const std::string listening = "Listening on [::]:" + std::to_string(port) + "\n";
    EXPECT_TRUE(result.err == listening ||
                (result.err.starts_with(listening + "Senders reach it at ") && result.err.find("[::1]") == std::string::npos))
        << result.err;
    std::vector<std::string> starts;
    for (const std::string& line : split_lines(result.out)) {
        if (line.starts_with("Starting stream ")) {
            starts.push_back(line.substr(0, line.rfind(':') + 1));
        }
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"Starting stream 0 from 127.0.0.1:", "Starting stream 1 from [::1]:"}))
        << result.out;
    EXPECT_EQ(result.out.find("::ffff:"), std::string::npos) << result.out;
    EXPECT_EQ(report_lines(result.out).size(), 6u);
}

// Without --listen the receiver takes the stream port on every IPv4 interface.
TEST(DefaultPort, HeadlessListensOnTheStreamPort)
{
    Child receiver({yux(), "receiver", "--headless", "--fps", "30", "--initial-queue-depth", "1"});
    EXPECT_EQ(listening_port(receiver), STREAM_PORT);
    // This machine's addresses other than loopback follow, on a line of their own.
    const std::string err = receiver.err_so_far();
    ASSERT_TRUE(err.starts_with("Listening on 0.0.0.0:4462\n")) << err;
    const std::string rest = err.substr(26);
    EXPECT_TRUE(rest.empty() || (rest.starts_with("Senders reach it at ") && rest.ends_with(":4462\n") &&
                                 rest.find("127.") == std::string::npos))
        << err;
    EXPECT_EQ(Child(sender_argv(STREAM_PORT, "3")).wait().status, 0);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(report_lines(result.out).size(), 3u) << result.out;
}

TEST(NoBrowser, PrintsTheAddressThatServesThePage)
{
    Child receiver({yux(), "receiver", "--no-browser", "--fps", "30", "--initial-queue-depth", "1", "--listen",
                    LOOPBACK_ANY_PORT},
                   {"BROWSER=/bin/false"});
    std::string url;
    wait_for([&] {
        const std::string err = receiver.err_so_far();
        const size_t at = err.find("Live view: ");
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
            url = err.substr(at + 11, err.find('\n', at) - at - 11);
        }
        return !url.empty();
    });
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    ASSERT_FALSE(url.empty());
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17)));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(send_bytes(fd, std::vector<uint8_t>(request.begin(), request.end())));
    std::string answer;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
        answer.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_NE(answer.find("ws://127.0.0.1:" + std::to_string(port) + "/events"), std::string::npos);
}

// A receiver stopped while its frames arrive in time changes no frame's
// class: each frame keeps the time the kernel gave it, and the player, late
// by the stop, catches up. The stop shows as the player's own lateness.
TEST(Headless, AStoppedReceiverChangesNoFrame)
{
    // Depth 4 and a sender at the receiver's rate: every frame arrives three
    // periods (100 ms) before its slot, so what comes during the 100 ms stop
    // is still in time when the receiver runs again. At 1M it fits the
    // receive window many times over: the sender is never held back.
    std::vector<std::string> argv = headless_argv("1");
    argv[6] = "4";
    Child receiver(argv);
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    std::vector<std::string> sender_args = sender_argv(port, "60");
    // The sender's usual 31 fps and 3.5M are replaced here by the receiver's own rate and a
    // smaller stream.
    sender_args[4] = "30";
    sender_args[6] = "1M";
    Child sender(sender_args);
    // 60 frames at 30 per second last 2 seconds, so a stop after 0.8 seconds falls while frames
    // are still coming. Connections and arriving bytes are the kernel's work and go on while the
    // process stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    receiver.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    receiver.signal(SIGCONT);
    EXPECT_EQ(sender.wait().status, 0);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0) << result.err;
    const auto summaries = summary_lines(result.out);
    ASSERT_EQ(summaries.size(), 1u) << result.out;
    const auto summary = summary_of(summaries[0]);
    EXPECT_EQ(summary.at("frames"), 60u);
    // Not one frame may count as late, although the player itself was: its lateness shows only in
    // clock_late_max_ns below.
    EXPECT_EQ(summary.at("delayed"), 0u) << result.out;
    EXPECT_EQ(summary.at("delay_max_ns"), 0u);
    // A slot comes every 33 ms: the stop holds the player at least 67 ms past one.
    EXPECT_GE(summary.at("clock_late_max_ns"), 60'000'000u) << summaries[0];
    EXPECT_EQ(summary.at("process_clock_arrivals"), 0u);
}

namespace {

// A headless receiver at 60 fps with the options given, fed 40 frames by a
// sender at 31 fps: the receiver's result.
void play_forty_frames_at_60_fps(const std::vector<std::string>& options, ProcessResult& result)
{
    std::vector<std::string> argv = headless_argv("1");
    argv[4] = "60";
    argv.insert(argv.end(), options.begin(), options.end());
    Child receiver(argv);
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    Child sender(sender_argv(port, "40"));
    EXPECT_EQ(sender.wait().status, 0);
    result = receiver.wait(std::chrono::seconds(10));
}

}  // namespace

TEST(Headless, ArrivalsVerdictAndJsonAgreeWithAnalyze)
{
    // A receiver at 60 fps fed at 31: most frames are DELAYED, so
    // --max-delay-p99 0ns fails every stream; 10s passes it.
    const std::string out_path = temp_path("run");
    const std::string live_json = temp_path("live-json");
    const std::string analyzed_json = temp_path("analyzed-json");
    ProcessResult result;
    ASSERT_NO_FATAL_FAILURE(
        play_forty_frames_at_60_fps({"--arrivals", "--max-delay-p99", "0ns", "--json", live_json}, result));
    EXPECT_EQ(result.status, 3) << result.out;
    const auto lines = split_lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns");
    size_t played = 0;
    std::string figures;
    for (const std::string& line : lines) {
        if (line.starts_with("0,ONTIME,") || line.starts_with("0,DELAYED,")) {
            // Seven columns, the arrival signed.
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 6) << line;
            ++played;
        }
        if (line.find(",SUMMARY,") != std::string::npos || line.find(",BUFFER") != std::string::npos ||
            line.starts_with("VERDICT,") || line.starts_with("VIOLATION,")) {
            // A recording without its frames' send times cannot give their figures.
            const size_t sent = line.find(",send_times_frames=");
            figures += line.substr(0, sent) + "\n";
        }
    }
    EXPECT_EQ(played, 40u);
    EXPECT_NE(figures.find("\n0,BUFFER_NEEDED,depth_for_zero_delayed="), std::string::npos) << figures;
    EXPECT_NE(figures.find("VERDICT,fail\nVIOLATION,stream 0 from 127.0.0.1:"), std::string::npos) << figures;

    std::ofstream(out_path) << result.out;
    const ProcessResult analyzed =
        run_process({yux(), "analyze", out_path, "--max-delay-p99", "0ns", "--json", analyzed_json});
    EXPECT_EQ(analyzed.status, 3) << analyzed.out;
    EXPECT_EQ(analyzed.out, figures);
    auto live = nlohmann::json::parse(read_file(live_json));
    auto again = nlohmann::json::parse(read_file(analyzed_json));
    EXPECT_EQ(live["settings"]["initial_queue_depth"], 2);
    EXPECT_TRUE(again["settings"]["initial_queue_depth"].is_null());
    EXPECT_EQ(again["settings"]["fps"], 60);
    live["settings"]["initial_queue_depth"] = nullptr;
    // The live run saw the stream's end marker; a recording does not say.
    EXPECT_EQ(live["streams"][0]["complete"], true);
    EXPECT_TRUE(again["streams"][0]["complete"].is_null());
    live["streams"][0]["complete"] = nullptr;
    // The live run says when it ran: it played 40 frames at 60 fps, 39
    // periods (650 ms) from the first to the last at the least.
    const uint64_t start_ns = live["wall_clock"]["start_ns"], end_ns = live["wall_clock"]["end_ns"];
    EXPECT_GE(end_ns - start_ns, 650'000'000u);
    EXPECT_TRUE(again["wall_clock"].is_null());
    live["wall_clock"] = nullptr;
    EXPECT_EQ(live["streams"][0]["send_times"]["frames"], 40);
    EXPECT_EQ(live["streams"][0]["sender_fps"], 31);
    EXPECT_TRUE(again["streams"][0]["send_times"].is_null());
    live["streams"][0]["send_times"] = nullptr;
    live["streams"][0]["sender_fps"] = nullptr;
    EXPECT_EQ(live, again);
    for (const std::string& path : {out_path, live_json, analyzed_json}) {
        ::unlink(path.c_str());
    }
}

// With --send-times a recording carries what each frame's send block said:
// analyze then gives the live run's one-way delays, variation, TCP figures
// and causes, line for line and in the JSON.
TEST(Headless, SendTimeColumnsGiveAnalyzeTheLiveRunsFigures)
{
    const std::string out_path = temp_path("run");
    const std::string live_json = temp_path("live-json");
    const std::string analyzed_json = temp_path("analyzed-json");
    ProcessResult result;
    ASSERT_NO_FATAL_FAILURE(play_forty_frames_at_60_fps({"--arrivals", "--send-times", "--json", live_json}, result));
    EXPECT_EQ(result.status, 0) << result.out;
    const auto lines = split_lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns,"
                        "frame_write_start_wall_ns,frame_owd_ns,frame_owd_var_ns,frame_send_late_ns,"
                        "tcp_retransmissions,tcp_notsent_bytes,tcp_rtt_us,frame_cause");
    size_t delayed = 0;
    std::string figures;
    for (const std::string& line : lines) {
        const bool late = line.starts_with("0,DELAYED,");
        if (late || line.starts_with("0,ONTIME,")) {
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 14) << line;
            // A DELAYED line names its cause; an ONTIME one leaves it empty.
            EXPECT_EQ(line.ends_with(","), !late) << line;
            delayed += late;
        }
        if (line.find(",SUMMARY,") != std::string::npos || line.find(",BUFFER") != std::string::npos) {
            figures += line + "\n";
        }
    }
    // 31 fps played at 60: most frames are waited for.
    EXPECT_GT(delayed, 10u) << result.out;
    EXPECT_NE(figures.find(",send_times_frames=40,"), std::string::npos) << figures;

    std::ofstream(out_path) << result.out;
    const ProcessResult analyzed = run_process({yux(), "analyze", out_path, "--json", analyzed_json});
    EXPECT_EQ(analyzed.status, 0) << analyzed.out;
    EXPECT_EQ(analyzed.out, figures);
    auto live = nlohmann::json::parse(read_file(live_json));
    auto again = nlohmann::json::parse(read_file(analyzed_json));
    EXPECT_EQ(live["streams"][0]["send_times"]["frames"], 40);
    EXPECT_EQ(again["streams"][0]["send_times"], live["streams"][0]["send_times"]);
    // What only the live run knows: its depth, the end marker, when it ran,
    // the rate the sender said.
    for (auto* doc : {&live, &again}) {
        (*doc)["settings"]["initial_queue_depth"] = nullptr;
        (*doc)["streams"][0]["complete"] = nullptr;
        (*doc)["wall_clock"] = nullptr;
        (*doc)["streams"][0]["sender_fps"] = nullptr;
    }
    EXPECT_EQ(live, again);
    for (const std::string& path : {out_path, live_json, analyzed_json}) {
        ::unlink(path.c_str());
    }
}

// A yux sender's frames tell the receiver when they left: one-way delays
// on one machine's clock, the causes of the DELAYED frames adding up to
// them, the sender's rate in the JSON, and a line, once, when that rate is
// not the one this receiver plays.
TEST(Headless, SendTimesGiveOneWayDelayAndTheSendersRate)
{
    struct Case {
        std::string sender_fps;
        bool disagrees;
    } cases[] = {{"31", true}, {"30", false}};
    for (const Case& c : cases) {
        const std::string json_path = temp_path("send-times-json");
        std::vector<std::string> argv = headless_argv("1");
        argv.insert(argv.end(), {"--json", json_path});
        Child receiver(argv);
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0);
        std::vector<std::string> sender = sender_argv(port, "40");
        sender[4] = c.sender_fps;
        EXPECT_EQ(Child(sender).wait().status, 0);
        const ProcessResult result = receiver.wait(std::chrono::seconds(10));
        EXPECT_EQ(result.status, 0) << result.err;

        const std::string line = "stream 0 from 127.0.0.1:";
        size_t told = 0;
        for (const auto& text : split_lines(result.out)) {
            if (text.starts_with(line)) {
                ++told;
                EXPECT_TRUE(text.ends_with(": the sender sends 31 fps; this receiver plays 30 fps")) << text;
            }
        }
        EXPECT_EQ(told, c.disagrees ? 1u : 0u) << result.out;

        const auto summaries = summary_lines(result.out);
        ASSERT_EQ(summaries.size(), 1u) << result.out;
        const auto summary = summary_of(summaries[0]);
        EXPECT_EQ(summary.at("send_times_frames"), 40u);
        EXPECT_LE(summary.at("owd_min_ns"), summary.at("owd_p50_ns"));
        EXPECT_LE(summary.at("owd_p50_ns"), summary.at("owd_p99_ns"));
        EXPECT_LE(summary.at("owd_p99_ns"), summary.at("owd_max_ns"));
        // Loopback on one clock: well under a second, and the rise above the
        // minimum is the spread of the delays.
        EXPECT_LT(summary.at("owd_max_ns"), 1'000'000'000u);
        EXPECT_EQ(summary.at("owd_var_max_ns"), summary.at("owd_max_ns") - summary.at("owd_min_ns"));
        EXPECT_EQ(summary.at("delayed_sender") + summary.at("delayed_retransmission") + summary.at("delayed_queue") +
                      summary.at("delayed_receiver"),
                  summary.at("delayed"));

        const auto document = nlohmann::json::parse(read_file(json_path));
        const auto& stream = document["streams"][0];
        EXPECT_EQ(stream["sender_fps"], std::stoull(c.sender_fps));
        EXPECT_EQ(document["settings"]["fps"], 30);
        EXPECT_EQ(stream["send_times"]["frames"], 40);
        EXPECT_EQ(stream["send_times"]["owd_p99_ns"], summary.at("owd_p99_ns"));
        ::unlink(json_path.c_str());
    }
}
