// Malformed peers, load and faults against the built yux, loopback only.
// Every loop here is bounded in count and time.
#include "process.hpp"
#include "receiver_harness.hpp"
#include "runtime/worker_pool.hpp"
#include "stream_format/frame_format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// Port 0 in LOOPBACK_ANY_PORT lets the system choose a port, so a test has to read the real one
// back with listening_port before it can connect. A test whose streams are fewer than the count
// given here would leave the receiver waiting for more.
std::vector<std::string> headless(const std::string& streams, const std::string& fps = "100")
{
    return {yux(), "receiver", "--headless", "--fps", fps, "--initial-queue-depth", "1", "--streams", streams,
            "--listen", LOOPBACK_ANY_PORT};
}

// The bitrate, I-period and multiplier here are repeated as numbers in sender_table. Change one
// without the other and expect_whole_streams compares against the wrong sizes.
std::vector<std::string> sender(uint16_t port, const std::string& frames, const std::string& fps = "100")
{
    return {yux(), "sender", "127.0.0.1:" + std::to_string(port), "--fps", fps, "--bitrate", "1M", "--frames", frames,
            "--i-period", "10", "--i-size-multiplier", "3"};
}

// The sizes the sender above sends.
FrameTable sender_table()
{
    // Built for 100 frames per second, the default of sender, so it fits only senders started with
    // that rate.
    return build_model_table(1e6, 100, ModelFrameTableArgs{10, 3.0, 0}).table;
}

std::vector<uint8_t> length_field(uint32_t length)
{
    // Least significant byte first, each cast keeping the low 8 bits: 1000 is 0x03E8 and becomes
    // E8 03 00 00.
    return {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

}  // namespace

TEST(Reliability, ThirtyTwoSendersAtOnce)
{
    Child receiver(headless("32"));
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<Child>> senders;
    // All the senders are started before the first wait below, so their streams overlap: 50 frames
    // at 100 per second last about half a second each.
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
        // The length counts its own 4 bytes, so a whole frame of 12 has 8 here. The last case
        // promises far more than its 1000 bytes and is cut off by the close.
        uint64_t body_bytes;   // sent after the length field
        bool marker;           // end-of-stream marker after the body
        // Sizes as reported, which stop at 12,000,000: a frame of 12,000,001 is read in full but
        // listed as 12,000,000.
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
        // The first 4 bytes of the filler are overwritten with the length field; for length 11
        // that makes 4 + 7 = 11 bytes on the wire.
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
            // Compared whole, not searched: a stream that ends well adds nothing after the
            // listening line.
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
    // Announces 1000 bytes and sends only the 4 of the field, so the receiver is left inside a
    // frame until the close below. Connecting before the sender starts makes this one stream 0.
    send_bytes(silent, length_field(1000));
    // The sender's exit says its bytes are sent, not that they are played, hence the polling that
    // follows.
    EXPECT_EQ(Child(sender(port, "30")).wait().status, 0);
    // The other stream played whole while the silent one still waits.
    wait_for([&] { return report_lines(receiver.out_so_far()).size() >= 30; });
    EXPECT_EQ(report_lines(receiver.out_so_far()).size(), 30u);
    ::close(silent);
    // Closing the silent connection ends the second of the two streams, which lets the receiver
    // finish. Status 1 comes from that unfinished frame.
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("stream 0 from 127.0.0.1:"), std::string::npos) << result.err;
    // One stream, not two: the silent peer never completed a frame and so has no report line.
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
            // The length field still says 700, so the receiver is 400 bytes short when the
            // connection closes.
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
    // With the listening line gone, both lines left must name a broken stream; the searches below
    // then check that each reason appears.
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
    // No tag is passed to the receiver, so the key is the bare stream number. A stream without
    // lines reads as 0 and fails the comparison.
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
    // At once, as the reset comes back, not after its stall timeout (30 s);
    // a sanitized build takes about a second.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("The OS reported a network or filesystem operation failed: "), std::string::npos);
}

// Out of descriptors, the listener says so once and accepts again as streams
// end; it never stops accepting for good.
TEST(Reliability, OutOfDescriptorsTheListenerWaitsAndAcceptsAgain)
{
    // A limit of 48 descriptors, soft and hard, so that it cannot be raised,
    // beside the three (poller, timer, wake-up) each of the receiver's
    // stream workers opens as it starts: one per processor it may use.
    const std::string limit = std::to_string(48 + 3 * usable_processors());
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n " + limit + " && exec \"$0\" \"$@\""};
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
// The read buffer's shadow, an eighth of its 256 KiB, and the redzones and
// allocator records of each connection's small allocations (measured: about
// 80 KiB per idle connection in all, against 13.5 KiB in the Release
// build). A read buffer written whole would still show: 256 KiB more.
constexpr long SANITIZER_SHADOW_KIB_PER_CONNECTION = 256 / 8 + 80;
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

namespace {

// Fields of a "…,KIND,key=value,…" line of out; empty when there is none.
std::map<std::string, uint64_t> fields_of(const std::string& out, const std::string& kind)
{
    std::map<std::string, uint64_t> fields;
    for (const std::string& line : split_lines(out)) {
        const size_t at = line.find("," + kind + ",");
        if (at == std::string::npos) {
            continue;
        }
        std::stringstream rest(line.substr(at + kind.size() + 2));
        for (std::string field; std::getline(rest, field, ',');) {
            const size_t equals = field.find('=');
            fields[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
        }
    }
    return fields;
}

// Sends count frames of 1000 bytes, one per period_ms, and keeps the connection open.
int stream_then_fall_silent(uint16_t port, int count, int period_ms)
{
    const int fd = connect_stream(port);
    for (int i = 0; i < count && fd >= 0; ++i) {
        send_bytes(fd, frame_bytes(1000, uint32_t(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
    return fd;
}

}  // namespace

// Stopped while a stream waits: a sender that fell silent with its socket
// open is a stall, which the figures and the verdict count as far as it
// went; frames that arrived and were never played are counted as such.
TEST(Reliability, StoppedWhileAStreamWaits)
{
    struct Case {
        const char* name;
        const char* depth;
        int frames;       // sent at 100 fps before the sender falls silent
        int status;
        uint64_t summary_frames;
        bool stalled;     // the INTERRUPTED line's stall_ns is at least 800 ms
        uint64_t unplayed;
        const char* verdict;
    } cases[] = {
        {"silent after 20 frames", "1", 20, 3, 21, true, 0, "VERDICT,fail\n"},
        {"silent in the initial fill", "5", 3, 3, 0, false, 3, "VERDICT,fail\n"},
    };
    for (const Case& c : cases) {
        const std::string json_path = temp_path("stopped.json");
        Child receiver({yux(), "receiver", "--headless", "--fps", "100", "--initial-queue-depth", c.depth,
                        "--listen", LOOPBACK_ANY_PORT, "--max-freezes", "0", "--json", json_path});
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0) << c.name;
        const int fd = stream_then_fall_silent(port, c.frames, 10);
        ASSERT_GE(fd, 0) << c.name;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        receiver.signal(SIGTERM);
        const ProcessResult result = receiver.wait(std::chrono::seconds(10));
        ::close(fd);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(fields_of(result.out, "SUMMARY").at("frames"), c.summary_frames) << c.name << ": " << result.out;
        const auto interrupted = fields_of(result.out, "INTERRUPTED");
        ASSERT_FALSE(interrupted.empty()) << c.name << ": " << result.out;
        EXPECT_EQ(interrupted.at("stall_ns") >= 800'000'000, c.stalled) << c.name << ": " << result.out;
        EXPECT_EQ(interrupted.at("unplayed_frames"), c.unplayed) << c.name;
        EXPECT_NE(result.out.find(c.verdict), std::string::npos) << c.name << ": " << result.out;
        const auto document = nlohmann::json::parse(read_file(json_path));
        const auto& stream = document["streams"][0];
        EXPECT_EQ(stream["complete"], false) << c.name;
        EXPECT_EQ(stream["unplayed_frames"], c.unplayed) << c.name;
        EXPECT_EQ(stream["stall_at_end_ns"].is_null(), !c.stalled) << c.name;
        if (c.stalled) {
            EXPECT_EQ(fields_of(result.out, "SUMMARY").at("freeze_count"), 1u) << c.name;
            EXPECT_EQ(stream["stall_at_end_ns"], interrupted.at("stall_ns")) << c.name;
        }
        ::unlink(json_path.c_str());
    }
}

// A peer silent with its socket open ends as broken off once the stall
// timeout has passed, said on standard error; 0 waits for ever.
TEST(Reliability, StallTimeoutEndsASilentStream)
{
    struct Case {
        const char* timeout;
        int frames;
        const char* err;  // "" for none: the run is still waiting after 1.5 s
    } cases[] = {
        {"300ms", 5, " ended after 5 frames: nothing arrived for 300ms (--stall-timeout)\n"},
        {"300ms", 0, " ended after 0 frames: nothing arrived for 300ms (--stall-timeout)\n"},
        {"0", 5, ""},
    };
    for (const Case& c : cases) {
        Child receiver({yux(), "receiver", "--headless", "--fps", "100", "--initial-queue-depth", "1", "--listen",
                        LOOPBACK_ANY_PORT, "--stall-timeout", c.timeout});
        const uint16_t port = listening_port(receiver);
        ASSERT_NE(port, 0);
        const int fd = stream_then_fall_silent(port, c.frames, 10);
        ASSERT_GE(fd, 0);
        if (*c.err == '\0') {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_EQ(fields_of(receiver.out_so_far(), "SUMMARY").size(), 0u) << receiver.out_so_far();
            receiver.signal(SIGINT);
        }
        const ProcessResult result = receiver.wait(std::chrono::seconds(10));
        ::close(fd);
        if (*c.err == '\0') {
            EXPECT_EQ(result.status, 0) << result.err;
            continue;
        }
        EXPECT_EQ(result.status, 1) << c.timeout << " " << c.frames << ": " << result.err;
        EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
        EXPECT_NE(result.out.find("1 of 1 stream ended before the end-of-stream marker"), std::string::npos)
            << result.out;
    }
}

// Past the cap on open streams, a peer is refused as it comes and counted;
// accepting goes on as streams end.
TEST(Reliability, PastTheOpenStreamsCapPeersAreRefusedAtOnce)
{
    testing::internal::CaptureStderr();
    StdoutCapture out;
    ReceiverArgs args{FrameRate::of(100), 1, 4, "", SocketAddress{"127.0.0.1", 0}};
    args.max_open_streams = 2;
    ReceiverRun run(args);
    const uint16_t port = run.port();
    ASSERT_NE(port, 0);
    std::vector<int> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(connect_stream(port));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(wait_for([&] { return out.text().find("Starting stream 1 ") != std::string::npos; }));
    // Two more: each closed by the receiver at once.
    for (int i = 0; i < 2; ++i) {
        const int refused = connect_stream(port);
        ASSERT_GE(refused, 0);
        char byte = 0;
        EXPECT_LE(::recv(refused, &byte, 1, 0), 0);
        ::close(refused);
    }
    for (int fd : idle) {
        ::close(fd);
    }
    // Room again, once the receiver has seen the idle ones go: two whole
    // streams. A connection it refused is never announced; another is tried.
    for (int stream = 2; stream < 4; ++stream) {
        const std::string announced = "Starting stream " + std::to_string(stream) + " ";
        int fd = -1;
        ASSERT_TRUE(wait_for(
            [&] {
                fd = connect_stream(port);
                if (wait_for([&] { return out.text().find(announced) != std::string::npos; },
                             std::chrono::milliseconds(500))) {
                    return true;
                }
                ::close(fd);
                return false;
            },
            std::chrono::seconds(20)));
        EXPECT_TRUE(send_bytes(fd, frame_bytes(100, 0)) && send_bytes(fd, {0, 0, 0, 0}));
        ::close(fd);
    }
    const auto result = run.result();
    const std::string err = captured_stderr();
    ASSERT_TRUE(result.has_value()) << result.error().what_happened;
    EXPECT_EQ(result->streams, 4u);
    EXPECT_EQ(result->incomplete_streams, 2u);
    EXPECT_GE(result->refused_connections, 2u);
    EXPECT_NE(err.find("Refusing new connections: 2 streams are open, the most this receiver takes at once; "
                       "accepting again as streams end\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Refused " + std::to_string(result->refused_connections) + " connections while 2 streams were "
                       "open\n"),
              std::string::npos)
        << err;
}

// A standard error nobody reads (a full pipe) holds no worker: a storm of
// peers that connect and reset, each worth a line on standard error, leaves
// a good stream on time, and a stop signal still ends the run with its
// summaries.
TEST(Reliability, AStandardErrorNobodyReadsHoldsNoWorker)
{
    const std::string fifo = temp_path("stderr-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened first, without waiting, so that the receiver's open finds a reader.
    const int err_read = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(err_read, 0);
    ::fcntl(err_read, F_SETPIPE_SZ, 4096);
    const std::vector<std::string> receiver_argv = headless("0");
    // A sanitizer's own report would block on the full pipe too: it goes to a file.
    const std::string sanitizer_log = temp_path("sanitizer-log");
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:log_path=" + sanitizer_log + "\" TSAN_OPTIONS=\"${TSAN_OPTIONS:-}:log_path=" +
            sanitizer_log + "\" exec \"$0\" \"$@\" 2>" + fifo};
    argv.insert(argv.end(), receiver_argv.begin(), receiver_argv.end());
    Child receiver(argv);
    // The one line read from it: where the receiver listens.
    std::string said;
    ASSERT_TRUE(wait_for([&] {
        char buffer[256];
        const ssize_t got = ::read(err_read, buffer, sizeof buffer);
        if (got > 0) {
            said.append(buffer, size_t(got));
        }
        return said.find('\n') != std::string::npos;
    }, std::chrono::seconds(30))) << said;
    const uint16_t port = uint16_t(std::stoi(said.substr(said.rfind(':') + 1)));

    Child good(sender(port, "300"));
    // 2,000 resets: about 200 KB of lines for a pipe of 4 KiB.
    for (int i = 0; i < 2000; ++i) {
        const int fd = connect_stream(port, std::chrono::seconds(2));
        ASSERT_GE(fd, 0);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    EXPECT_EQ(good.wait(std::chrono::seconds(30)).status, 0);
    EXPECT_TRUE(wait_for([&] { return report_lines(receiver.out_so_far()).size() >= 300; }));
    receiver.signal(SIGINT);
    const ProcessResult result = receiver.wait(std::chrono::seconds(20));
    ::close(err_read);
    ::unlink(fifo.c_str());
    EXPECT_EQ(result.status, 1) << "streams broke off";
    size_t summaries = 0;
    for (const auto& line : split_lines(result.out)) {
        summaries += line.find(",SUMMARY,") != std::string::npos;
    }
    EXPECT_EQ(summaries, 2001u);
    // The good stream, whichever number it got, played whole and on time.
    std::map<std::string, std::vector<ReportLine>> by_stream;
    for (const auto& line : report_lines(result.out)) {
        by_stream[line.tag_and_stream].push_back(line);
    }
    ASSERT_EQ(by_stream.size(), 1u);
    const auto& lines = by_stream.begin()->second;
    EXPECT_EQ(lines.size(), 300u);
    for (const auto& line : lines) {
        EXPECT_LT(line.delay_ns, 500'000'000u) << "frame " << line.frame;
    }
}

// Peers flooding tiny frames faster than they are played fill their queues
// only up to the bounds per stream and for all streams: 40 of them leave a
// receiver far below what their queues would take unbounded (24 bytes a
// frame: hundreds of MB within seconds).
TEST(Reliability, FortyFloodersOfTinyFramesHoldBoundedMemory)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow is several times the memory it watches";
#endif
    // Under AddressSanitizer, freed memory waits in a quarantine of 256 MiB
    // before it is reused: a small one keeps the figure the receiver's own.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:quarantine_size_mb=8\" exec \"$0\" \"$@\""};
    const std::vector<std::string> receiver_argv = headless("0", "1");
    argv.insert(argv.end(), receiver_argv.begin(), receiver_argv.end());
    Child receiver(argv);
    const uint16_t port = listening_port(receiver);
    ASSERT_NE(port, 0);
    std::vector<int> flooders;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_stream(port);
        ASSERT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        flooders.push_back(fd);
    }
    std::vector<uint8_t> frames;
    for (int i = 0; i < 20'000; ++i) {
        const std::vector<uint8_t> frame = frame_bytes(12, uint32_t(i));
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    uint64_t sent_bytes = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
         std::chrono::steady_clock::now() < until;) {
        for (int fd : flooders) {
            const ssize_t sent = ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL);
            sent_bytes += sent > 0 ? uint64_t(sent) : 0;
        }
    }
    const std::string status = read_file("/proc/" + std::to_string(receiver.pid()) + "/status");
    const long peak_kib = std::stol(status.substr(status.find("VmHWM:") + 6));
    // Far more than the bounds, had the receiver taken them all.
    EXPECT_GT(sent_bytes / 12 * 24, 100u << 20) << "the flood was too slow to tell";
    // Under AddressSanitizer every block carries its shadow and red zones.
    const long bound_kib = SANITIZER_SHADOW_KIB_PER_CONNECTION > 0 ? 250 * 1024 : 120 * 1024;
    EXPECT_LT(peak_kib, bound_kib) << "peak resident " << peak_kib << " KiB after " << sent_bytes << " bytes";
    receiver.signal(SIGTERM);
    const ProcessResult result = receiver.wait(std::chrono::seconds(30));
    for (int fd : flooders) {
        ::close(fd);
    }
    size_t summaries = 0;
    for (const auto& line : split_lines(result.out)) {
        summaries += line.find(",SUMMARY,") != std::string::npos;
    }
    EXPECT_EQ(summaries, 40u);
}
