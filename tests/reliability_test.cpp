// Malformed peers, load and faults against the built yux, loopback only.
// Every loop here is bounded in count and time.
#include "process.hpp"
#include "receiver_harness.hpp"
#include "stream_format/frame_format.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

std::vector<std::string> headless(const std::string& streams, const std::string& fps = "100")
{
    return {yux(), "receiver", "--headless", "--fps", fps, "--initial-queue-depth", "1", "--streams", streams,
            "--listen", LOOPBACK_ANY_PORT};
}

std::vector<std::string> sender(uint16_t port, const std::string& frames, const std::string& fps = "100")
{
    return {yux(), "sender", "127.0.0.1:" + std::to_string(port), "--fps", fps, "--bitrate", "1M", "--frames", frames,
            "--i-period", "10", "--i-size-multiplier", "3"};
}

// The sizes the sender above sends.
FrameTable sender_table()
{
    return build_model_table(1e6, 100, ModelFrameTableArgs{10, 3.0, 0}).table;
}

std::vector<uint8_t> length_field(uint32_t length)
{
    return {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

}  // namespace

TEST(Reliability, ThirtyTwoSendersAtOnce)
{
    Child receiver(headless("32"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<Child>> senders;
    for (int i = 0; i < 32; ++i) {
        senders.push_back(std::make_unique<Child>(sender(port, "50")));
    }
    for (auto& s : senders) {
        EXPECT_EQ(s->wait().status, 0);
    }
    const ProcessResult result = receiver.wait(std::chrono::seconds(30));
    EXPECT_EQ(result.status, 0) << result.err;
    expect_whole_streams(result.out, 32, 50, sender_table());
}

TEST(Reliability, LengthFieldsOfEveryKind)
{
    struct Case {
        uint32_t length;
        uint64_t body_bytes;   // sent after the length field
        bool marker;           // end-of-stream marker after the body
        std::vector<uint64_t> played;
        std::string err;       // in standard error; "" for none
    } cases[] = {
        {1, 0, true, {}, "Frame too small! Can not fit metadata!"},
        {2, 0, true, {}, "Frame too small! Can not fit metadata!"},
        {3, 0, true, {}, "Frame too small! Can not fit metadata!"},
        {4, 0, true, {4}, ""},
        {11, 7, true, {11}, ""},
        {12, 8, true, {12}, ""},
        {12'000'000, 11'999'996, true, {12'000'000}, ""},
        {12'000'001, 11'999'997, true, {12'000'000}, ""},
        {4'294'967'295u, 1000, false, {}, "connection ended inside a frame"},
    };
    for (const auto& c : cases) {
        Child receiver(headless("1"));
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0);
        const int fd = connect_stream(port);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> bytes(4 + c.body_bytes, 0x42);
        const std::vector<uint8_t> field = length_field(c.length);
        std::copy(field.begin(), field.end(), bytes.begin());
        send_bytes(fd, bytes);
        if (c.marker) {
            send_bytes(fd, {0, 0, 0, 0});
        }
        ::close(fd);
        const ProcessResult result = receiver.wait(std::chrono::seconds(20));
        std::vector<uint64_t> played;
        for (const auto& line : report_lines(result.out)) {
            played.push_back(line.size);
        }
        EXPECT_EQ(played, c.played) << c.length;
        if (c.err.empty()) {
            EXPECT_EQ(result.status, 0) << c.length << result.err;
            EXPECT_EQ(result.err, "Listening on 127.0.0.1:" + std::to_string(port) + "\n");
        } else {
            EXPECT_EQ(result.status, 1) << c.length;
            EXPECT_NE(result.err.find(c.err), std::string::npos) << c.length << ": " << result.err;
        }
    }
}

TEST(Reliability, SilentPeerDoesNotHoldBackAnotherStream)
{
    Child receiver(headless("2"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    const int silent = connect_stream(port);
    ASSERT_GE(silent, 0);
    send_bytes(silent, length_field(1000));
    EXPECT_EQ(Child(sender(port, "30")).wait().status, 0);
    // The other stream played whole while the silent one still waits.
    wait_for([&] { return report_lines(receiver.out_so_far()).size() >= 30; });
    EXPECT_EQ(report_lines(receiver.out_so_far()).size(), 30u);
    ::close(silent);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("stream 0 from 127.0.0.1:"), std::string::npos) << result.err;
    expect_whole_streams(result.out, 1, 30, sender_table());
}

TEST(Reliability, BrokenSendersThenAWholeOne)
{
    // A sender gone mid-frame, one gone between frames, then one that finishes.
    Child receiver(headless("3"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    for (bool mid_frame : {true, false}) {
        const int fd = connect_stream(port);
        ASSERT_GE(fd, 0);
        send_bytes(fd, frame_bytes(500, 0));
        send_bytes(fd, frame_bytes(600, 1));
        if (mid_frame) {
            std::vector<uint8_t> half = frame_bytes(700, 2);
            half.resize(300);
            send_bytes(fd, half);
        }
        ::close(fd);
    }
    EXPECT_EQ(Child(sender(port, "20")).wait().status, 0);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    // The senders' doing, not the receiver's: one line each on standard
    // error, a report of what was measured, status 1, and no call for a bug report.
    EXPECT_EQ(result.status, 1);
    std::vector<std::string> err = split_lines(result.err);
    ASSERT_EQ(err.size(), 3u) << result.err;
    EXPECT_TRUE(err[0].starts_with("Listening on 127.0.0.1:")) << result.err;
    err.erase(err.begin());
    for (const std::string& line : err) {
        EXPECT_TRUE(line.starts_with("stream 0 from 127.0.0.1:") || line.starts_with("stream 1 from 127.0.0.1:"))
            << line;
    }
    EXPECT_NE(result.err.find(" ended after 2 frames: connection ended inside a frame (End of file)"),
              std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" ended after 2 frames: connection ended before the end-of-stream marker (End of file)"),
              std::string::npos) << result.err;
    EXPECT_NE(result.out.find("2 of 3 streams ended before the end-of-stream marker"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("bug"), std::string::npos) << result.out;
    std::map<std::string, size_t> played;
    for (const auto& line : report_lines(result.out)) {
        ++played[line.tag_and_stream];
    }
    EXPECT_EQ(played["0"], 2u);
    EXPECT_EQ(played["1"], 2u);
    EXPECT_EQ(played["2"], 20u);
}

TEST(Reliability, ReceiverKilledMidStream)
{
    Child receiver(headless("1"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    Child stream(sender(port, "3000", "100"));
    wait_for([&] { return report_lines(receiver.out_so_far()).size() >= 5; });
    receiver.signal(SIGKILL);
    receiver.wait();
    const auto killed = std::chrono::steady_clock::now();
    const ProcessResult result = stream.wait(std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("The OS reported a network or filesystem operation failed: "), std::string::npos);
}

// Out of descriptors, the listener says so once and accepts again as streams
// end; it never stops accepting for good.
TEST(Reliability, OutOfDescriptorsTheListenerWaitsAndAcceptsAgain)
{
    // A limit of 48 descriptors, soft and hard, so that it cannot be raised.
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" \"$@\""};
    const std::vector<std::string> receiver_argv = headless("0");
    argv.insert(argv.end(), receiver_argv.begin(), receiver_argv.end());
    Child receiver(argv);
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) {
        const int fd = connect_stream(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    const std::string said = "Cannot accept more connections for now: Too many open files (os error 24); accepting "
                             "again as streams end\n";
    ASSERT_TRUE(wait_for([&] { return receiver.err_so_far().find(said) != std::string::npos; }))
        << receiver.err_so_far();
    for (int fd : idle) {
        ::close(fd);
    }
    // The streams that were in end, the ones still waiting are taken and end
    // too, and a real stream is served.
    EXPECT_EQ(Child(sender(port, "3")).wait().status, 0);
    ASSERT_TRUE(wait_for([&] { return report_lines(receiver.out_so_far()).size() == 3; })) << receiver.out_so_far();
    receiver.signal(SIGINT);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    size_t times_said = 0;
    for (size_t at = result.err.find(said); at != std::string::npos; at = result.err.find(said, at + 1)) {
        ++times_said;
    }
    EXPECT_EQ(times_said, 1u) << result.err;
    // 64 streams broke off without their marker: a report, status 1.
    EXPECT_EQ(result.status, 1) << result.out.substr(result.out.size() - std::min<size_t>(result.out.size(), 800));
    size_t summaries = 0;
    for (const auto& line : split_lines(result.out)) {
        summaries += line.find(",SUMMARY,") != std::string::npos;
    }
    EXPECT_EQ(summaries, 65u);
}

#if defined(__SANITIZE_ADDRESS__)
#define YUX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YUX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define YUX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define YUX_THREAD_SANITIZER 1
#endif
#endif
#ifdef YUX_ADDRESS_SANITIZER
constexpr long SANITIZER_SHADOW_KIB_PER_CONNECTION = 256 / 8 + 16;
#elif defined(YUX_THREAD_SANITIZER)
// ThreadSanitizer shadows every byte a connection touches with four more
// (measured: about 59 KiB per idle connection in all). An untouched read
// buffer still costs nothing; one written whole (256 KiB) would show.
constexpr long SANITIZER_SHADOW_KIB_PER_CONNECTION = 4 * 32;
#else
constexpr long SANITIZER_SHADOW_KIB_PER_CONNECTION = 0;
#endif

TEST(Reliability, TwoThousandIdleConnections)
{
    // Room for 2,000 sockets here and in the receiver, which inherits it.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max < 4500) {
        GTEST_SKIP() << "the hard limit on open files is " << files.rlim_max;
    }
    const rlimit saved = files;
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 4500);
    setrlimit(RLIMIT_NOFILE, &files);

    Child receiver(headless("0"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    const auto rss_kib = [&] {
        const std::string status = read_file("/proc/" + std::to_string(receiver.pid()) + "/status");
        const size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::stol(status.substr(at + 6));
    };
    const long before = rss_kib();
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        const int fd = connect_stream(port, std::chrono::seconds(2));
        if (fd < 0) {
            break;
        }
        idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 2000u);
    // A real stream is still served.
    EXPECT_EQ(Child(sender(port, "20")).wait().status, 0);
    wait_for([&] { return report_lines(receiver.out_so_far()).size() >= 20; });
    EXPECT_EQ(report_lines(receiver.out_so_far()).size(), 20u);
    const long growth = rss_kib() - before;
    // Two tasks, a socket and an untouched buffer each: a few KiB per
    // connection. Under AddressSanitizer the untouched 256 KiB read buffer
    // still costs its shadow, an eighth of it, written when it is handed out.
    EXPECT_LT(growth, 2000 * (32L + SANITIZER_SHADOW_KIB_PER_CONNECTION)) << growth << " KiB";
    // Stopped while they are open: every stream ends cleanly with its summary.
    receiver.signal(SIGTERM);
    const ProcessResult result = receiver.wait(std::chrono::seconds(30));
    for (int fd : idle) {
        ::close(fd);
    }
    EXPECT_EQ(result.status, 0) << result.err.substr(0, 500);
    EXPECT_EQ(result.err, "Listening on 127.0.0.1:" + std::to_string(port) + "\n");
    size_t summaries = 0;
    for (const auto& line : split_lines(result.out)) {
        summaries += line.find(",SUMMARY,") != std::string::npos;
    }
    EXPECT_EQ(summaries, 2001u);
    setrlimit(RLIMIT_NOFILE, &saved);
}
