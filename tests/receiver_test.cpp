// The receiver core driven in-process: real loopback senders (the built
// yux, or a writer of the test's own for malformed streams) against `server`.
#include "process.hpp"
#include "receiver_harness.hpp"
#include "analysis/report_lines.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::vector<std::string> sender_argv(uint16_t port, const std::string& fps, const std::string& frames)
{
    return {yux(), "sender", "127.0.0.1:" + std::to_string(port), "--fps", fps, "--bitrate", "2M", "--frames", frames,
            "--i-period", "10", "--i-size-multiplier", "4"};
}

// A receiver on a port of its own, so that tests run side by side.
ReceiverArgs receiver_args(uint64_t fps, uint64_t depth, uint64_t streams, std::string tag = "")
{
    return ReceiverArgs{FrameRate::of(fps), depth, streams, std::move(tag), SocketAddress{"127.0.0.1", 0}};
}

}  // namespace

TEST(Receiver, TwoStreamsAtOnce)
{
    StdoutCapture out;
    ReceiverRun run(receiver_args(60, 2, 2, "lab1,"));
    Child first(sender_argv(run.port(), "60", "20"));
    Child second(sender_argv(run.port(), "60", "20"));
    EXPECT_EQ(first.wait().status, 0);
    EXPECT_EQ(second.wait().status, 0);
    ASSERT_TRUE(run.result().has_value());
    const std::vector<ReceiverEvent> events = run.events();
    const std::string text = out.text();

    const auto lines = split_lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0] + "\n", REPORT_HEADER);
    std::map<std::string, std::vector<ReportLine>> by_stream;
    int start_lines = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("Starting stream ")) {
            ++start_lines;
            EXPECT_TRUE(line.starts_with("Starting stream 0 from 127.0.0.1:") ||
                        line.starts_with("Starting stream 1 from 127.0.0.1:")) << line;
        }
    }
    EXPECT_EQ(start_lines, 2);
    for (const ReportLine& line : report_lines(text)) {
        by_stream[line.tag_and_stream].push_back(line);
    }
    ASSERT_EQ(by_stream.size(), 2u) << text;
    for (const auto& [stream, played] : by_stream) {
        EXPECT_TRUE(stream == "lab1,0" || stream == "lab1,1") << stream;
        ASSERT_EQ(played.size(), 20u) << stream;
        for (size_t i = 0; i < played.size(); ++i) {
            EXPECT_EQ(played[i].frame, i + 1);
        }
    }
    // Every line whole: each is the header, a start line or a report line.
    EXPECT_EQ(lines.size(), 1 + 2 + 40u) << text;

    ASSERT_EQ(events.size(), 40u);
    std::map<uint64_t, uint64_t> next_frame;
    for (const ReceiverEvent& event : events) {
        EXPECT_EQ(event.frame_idx, ++next_frame[event.stream_idx]);
        EXPECT_TRUE(event.source.starts_with("127.0.0.1:")) << event.source;
        // The printed line is measured after the hand-over: never earlier.
        const ReportLine& line = by_stream["lab1," + std::to_string(event.stream_idx)][event.frame_idx - 1];
        EXPECT_EQ(line.size, event.size_bytes);
        EXPECT_GE(line.time_ns, event.time_ns);
        EXPECT_GE(line.delay_ns, event.delay_ns);
        // The run began listening before the stream connected.
        EXPECT_GE(event.run_time_ns, event.time_ns);
    }
    // Each stream's end is told once, after its last frame and no earlier
    // on the run's clock.
    std::map<uint64_t, uint64_t> frames_before_end;
    std::map<uint64_t, uint64_t> last_run_time_ns;
    std::map<uint64_t, int> ends;
    for (const ReceiverEvent& event : run.all_events()) {
        if (event.kind == EventKind::stream_end) {
            ++ends[event.stream_idx];
            frames_before_end[event.stream_idx] = next_frame[event.stream_idx];
            EXPECT_GE(event.run_time_ns, last_run_time_ns[event.stream_idx]);
        } else {
            EXPECT_EQ(ends[event.stream_idx], 0) << "a frame after its stream's end";
            last_run_time_ns[event.stream_idx] = event.run_time_ns;
        }
    }
    EXPECT_EQ(ends, (std::map<uint64_t, int>{{0, 1}, {1, 1}}));
    EXPECT_EQ(frames_before_end, (std::map<uint64_t, uint64_t>{{0, 20}, {1, 20}}));
}

TEST(Receiver, OneStreamRefusesTheNext)
{
    StdoutCapture out;
    ReceiverRun run(receiver_args(30, 1, 1));
    Child first(sender_argv(run.port(), "30", "15"));
    // The first sender is the one accepted.
    ASSERT_TRUE(wait_for([&] { return out.text().find("Starting stream 0") != std::string::npos; }));
    const ProcessResult second = Child(sender_argv(run.port(), "30", "15")).wait();
    EXPECT_EQ(first.wait().status, 0);
    EXPECT_EQ(second.status, 101) << second.out;
    EXPECT_NE(second.err.find("Could not connect to 127.0.0.1:" + std::to_string(run.port())), std::string::npos)
        << second.err;
    ASSERT_TRUE(run.result().has_value());
    EXPECT_EQ(run.events().size(), 15u);
    EXPECT_EQ(out.text().find("Starting stream 1"), std::string::npos);
}

TEST(Receiver, FasterAndSlowerSenders)
{
    // A sender at twice the receiver's rate, two frames queued: each frame
    // is tens of milliseconds early, far more than a loaded machine's
    // hiccup. At half the rate every other slot finds the queue empty.
    struct Case {
        const char* sender_fps;
        uint64_t depth;
        bool expect_delayed;
    } cases[] = {{"60", 2, false}, {"15", 1, true}};
    for (const auto& c : cases) {
        StdoutCapture out;
        ReceiverRun run(receiver_args(30, c.depth, 1));
        EXPECT_EQ(Child(sender_argv(run.port(), c.sender_fps, "12")).wait().status, 0);
        ASSERT_TRUE(run.result().has_value());
        const auto lines = report_lines(out.text());
        ASSERT_EQ(lines.size(), 12u) << out.text();
        EXPECT_EQ(lines[0].status, "ONTIME");
        size_t delayed = 0;
        for (const auto& line : lines) {
            delayed += line.status == "DELAYED";
            if (line.status == "ONTIME" && !c.expect_delayed) {
                // The clock keeps time when the queue never runs dry: far
                // from the seconds a clock waiting on its sender would show.
                EXPECT_LT(line.delay_ns, 200'000'000u) << c.sender_fps;
            }
        }
        EXPECT_EQ(delayed > 0, c.expect_delayed) << c.sender_fps << "\n" << out.text();
        if (c.expect_delayed) {
            EXPECT_GE(delayed, 4u);
        }
    }
}

TEST(Receiver, StallThenCatchUp)
{
    StdoutCapture out;
    ReceiverRun run(receiver_args(30, 1, 1));
    int fd = connect_stream(run.port());
    ASSERT_GE(fd, 0);
    for (uint32_t i = 0; i < 3; ++i) {
        send_bytes(fd, frame_bytes(1000, i));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (uint32_t i = 3; i < 8; ++i) {
        send_bytes(fd, frame_bytes(1000 + i, i));
    }
    send_bytes(fd, {0, 0, 0, 0});
    ::close(fd);
    ASSERT_TRUE(run.result().has_value());
    const auto lines = report_lines(out.text());
    ASSERT_EQ(lines.size(), 8u) << out.text();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].status, "ONTIME") << i;
    }
    // Slot 4 is 100 ms in; the frame came about 300 ms in.
    EXPECT_EQ(lines[3].status, "DELAYED");
    EXPECT_EQ(lines[3].size, 1003u);
    EXPECT_GT(lines[3].delay_ns, 120'000'000u);
    // The frames behind it came with it: played at once, each one period
    // less behind its slot, until the clock caught up. Whether each counts
    // as queued (ONTIME) depends on whether its size reached the channel
    // before the slot was taken, so only the delays are certain.
    for (size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(lines[i].size, 1000 + i);
        const int64_t step = static_cast<int64_t>(lines[i - 1].delay_ns) - static_cast<int64_t>(lines[i].delay_ns);
        EXPECT_GT(step, 25'000'000) << i;
        EXPECT_LT(step, 42'000'000) << i;
        EXPECT_LT(lines[i].time_ns - lines[i - 1].time_ns, 25'000'000u) << i;
    }
}

TEST(Receiver, ShortStreamsAndOversizeFrames)
{
    struct Case {
        uint64_t depth;
        std::vector<uint32_t> lengths;   // each a frame, then the marker
        std::vector<uint64_t> played;    // sizes reported, in order
    } cases[] = {
        // A marker before the initial fill is complete: what came is played.
        {3, {1500, 1500}, {1500, 1500}},
        {3, {1500, 1500, 1500}, {1500, 1500, 1500}},
        {0, {}, {}},
        // Lengths of 4 to 11 carry incomplete metadata and are still frames.
        {1, {4, 11, 12}, {4, 11, 12}},
        // Oversize frames are read through and reported capped; framing holds.
        {1, {12'000'000, 12'000'001, 24'000'005, 100}, {12'000'000, 12'000'000, 12'000'000, 100}},
    };
    for (const auto& c : cases) {
        StdoutCapture out;
        ReceiverRun run(receiver_args(100, c.depth, 1));
        int fd = connect_stream(run.port());
        ASSERT_GE(fd, 0);
        std::thread writer([&] {
            for (uint32_t i = 0; i < c.lengths.size(); ++i) {
                const uint32_t length = c.lengths[i];
                std::vector<uint8_t> head(4);
                head = frame_bytes(std::min<uint32_t>(length, 12), i);
                head.resize(std::min<uint32_t>(length, 12));
                uint8_t size_field[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                                         uint8_t(length >> 24)};
                std::copy(size_field, size_field + 4, head.begin());
                send_bytes(fd, head);
                std::vector<uint8_t> rest(1 << 20, 0x5A);
                for (uint64_t left = length - head.size(); left > 0;) {
                    const size_t piece = std::min<uint64_t>(left, rest.size());
                    rest.resize(piece);
                    send_bytes(fd, rest);
                    left -= piece;
                }
            }
            send_bytes(fd, {0, 0, 0, 0});
            ::close(fd);
        });
        ASSERT_TRUE(run.result().has_value());
        writer.join();
        std::vector<uint64_t> played;
        for (const auto& line : report_lines(out.text())) {
            played.push_back(line.size);
        }
        EXPECT_EQ(played, c.played) << out.text();
    }
}

TEST(Receiver, BrokenStreamsAreCountedAndSaidOnce)
{
    // Two good frames, then how the stream breaks off; the line on standard
    // error names the stream, its peer, the frames it brought and why.
    struct Case {
        std::vector<uint8_t> tail;
        std::string err;
    } cases[] = {
        {{3, 0, 0, 0}, " ended after 2 frames: Frame too small! Can not fit metadata! (a length field below 4 bytes)\n"},
        {{100, 0, 0, 0, 'Y', 'U'}, " ended after 2 frames: connection ended inside a frame (End of file)\n"},
        {{7, 0}, " ended after 2 frames: connection ended inside a frame (End of file)\n"},
        {{}, " ended after 2 frames: connection ended before the end-of-stream marker (End of file)\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        StdoutCapture out;
        ReceiverRun run(receiver_args(100, 1, 1));
        int fd = connect_stream(run.port());
        ASSERT_GE(fd, 0);
        send_bytes(fd, frame_bytes(100, 0));
        send_bytes(fd, frame_bytes(200, 1));
        send_bytes(fd, c.tail);
        ::close(fd);
        const auto result = run.result();
        const std::string err = captured_stderr();
        ASSERT_TRUE(result.has_value()) << result.error().what_happened;
        EXPECT_EQ(result->streams, 1u);
        EXPECT_EQ(result->incomplete_streams, 1u);
        // After the line that says where the run listens.
        const std::vector<std::string> err_lines = split_lines(err);
        ASSERT_EQ(err_lines.size(), 2u) << err;
        EXPECT_TRUE(err_lines[0].starts_with("Listening on 127.0.0.1:")) << err;
        EXPECT_TRUE(err_lines[1].starts_with("stream 0 from 127.0.0.1:")) << err;
        EXPECT_TRUE(err.ends_with(c.err)) << err;
        EXPECT_EQ(err.find("bug"), std::string::npos) << err;
        // What arrived whole is still played.
        wait_for([&] { return report_lines(out.text()).size() >= 2; });
        const auto lines = report_lines(out.text());
        ASSERT_EQ(lines.size(), 2u) << out.text();
        EXPECT_EQ(lines[0].size, 100u);
        EXPECT_EQ(lines[1].size, 200u);
    }
}

TEST(Receiver, CancelFreesThePortAndEndsTheStreams)
{
    testing::internal::CaptureStderr();
    StdoutCapture out;
    auto run = std::make_unique<ReceiverRun>(receiver_args(30, 1, 0));
    const uint16_t port = run->port();
    Child sender(sender_argv(port, "30", "90"));
    // Let the stream get going.
    ASSERT_TRUE(wait_for([&] { return report_lines(out.text()).size() >= 3; }));
    run->cancel();
    const auto cancelled = run->result();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(port_is_free(port));
    // The run's stream ends with it: its reader closes the connection, which
    // the sender sees long before its 90 frames would have taken.
    const ProcessResult sent = sender.wait(std::chrono::seconds(2));
    EXPECT_EQ(sent.status, 1) << sent.out;
    EXPECT_NE(sent.out.find("The OS reported a network or filesystem operation failed"), std::string::npos);
    const size_t after_cancel = report_lines(out.text()).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(report_lines(out.text()).size(), after_cancel);
    const std::string err = captured_stderr();
    EXPECT_EQ(err.find("no one receives"), std::string::npos) << err;
    run.reset();
}

TEST(Receiver, SecondServerCannotBindWhileTheFirstListens)
{
    StdoutCapture out;
    // Two streams: the first run still listens after accepting one.
    ReceiverRun first(receiver_args(30, 1, 2));
    const uint16_t port = first.port();
    const int fd = connect_stream(port);
    ASSERT_GE(fd, 0);
    ReceiverArgs same_port = receiver_args(30, 1, 1);
    same_port.listen.port = port;
    testing::internal::CaptureStderr();
    ReceiverRun second(same_port);
    const auto refused = second.result();
    const std::string err = captured_stderr();
    ASSERT_FALSE(refused.has_value());
    const std::string what = "Address already in use (os error 98)";
    EXPECT_EQ(refused.error().what_happened, "Cannot listen on 127.0.0.1:" + std::to_string(port) +
                                                 ": another program holds port " + std::to_string(port) + " (" +
                                                 what + ").");
    EXPECT_EQ(err, "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + what + "\n");
    // Its observer hears why, with the report a headless run prints.
    const auto states = second.states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, ListenState::port_busy);
    EXPECT_EQ(states[0].address, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(states[0].report, report_text(refused.error()));
    send_bytes(fd, {0, 0, 0, 0});
    ::close(fd);
    const int next = connect_stream(port);
    send_bytes(next, {0, 0, 0, 0});
    ::close(next);
    ASSERT_TRUE(first.result().has_value());
    // One header: the second run printed nothing.
    const std::string text = out.text();
    EXPECT_EQ(text.find(REPORT_HEADER), text.rfind(REPORT_HEADER));
}

TEST(Receiver, APeerThatResetsAtOnceIsNamedByItsAddress)
{
    // Reset right after connecting, so the connection may be gone before it
    // is accepted: its address still comes from the accept.
    testing::internal::CaptureStderr();
    StdoutCapture out;
    ReceiverRun run(receiver_args(30, 1, 3));
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_stream(run.port());
        ASSERT_GE(fd, 0);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    const auto result = run.result();
    const std::string err = captured_stderr();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->incomplete_streams, 3u);
    const std::string text = out.text();
    EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
    EXPECT_EQ(err.find("0.0.0.0"), std::string::npos) << err;
    for (const std::string stream : {"0", "1", "2"}) {
        EXPECT_NE(text.find("Starting stream " + stream + " from 127.0.0.1:"), std::string::npos) << text;
    }
}

TEST(Receiver, AnInitialFillDeeperThanTheQueueStartsPlayingWhenTheQueueIsFull)
{
    // A depth of a hundred million can never fill: once the queue holds its
    // most, the stream plays.
    StdoutCapture out;
    ReceiverRun run(receiver_args(1000, 100'000'000, 1));
    const int fd = connect_stream(run.port());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> flood;
    for (int i = 0; i < 1'000'010; ++i) {
        const std::vector<uint8_t> frame = frame_bytes(4, 0);
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    std::thread writer([&] { send_bytes(fd, flood); });
    EXPECT_TRUE(wait_for([&] { return !report_lines(out.text()).empty(); }, std::chrono::seconds(30)))
        << "no frame was played";
    run.cancel();
    run.drop_events();
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
}

namespace {

// Room for bound bytes at a time, emptied by the test; the workers write.
class SlowReaderSink final : public LineSink {
public:
    explicit SlowReaderSink(size_t bound) : bound_(bound) {}
    bool try_write(std::string_view text) override
    {
        std::lock_guard lock(mutex_);
        if (!waiting_.empty() && waiting_.size() + text.size() > bound_) {
            return false;
        }
        waiting_ += text;
        return true;
    }
    std::string take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(waiting_, {});
    }

private:
    std::mutex mutex_;
    size_t bound_;
    std::string waiting_;
};

}  // namespace

TEST(Receiver, ItsLinesGoToTheSinkItIsHandedAndWaitForItsRoom)
{
    // Room for about two lines, read every 50 ms: the clock waits for room
    // most frames, and every line still comes, whole and in order, to the
    // sink and none to standard output.
    StdoutCapture out;
    auto sink = std::make_shared<SlowReaderSink>(100);
    ReceiverRun run(receiver_args(60, 1, 1), sink);
    const uint16_t port = run.port();
    ASSERT_NE(port, 0);
    Child sender(sender_argv(port, "60", "20"));
    std::string read;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (report_lines(read).size() < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        read += sink->take();
    }
    EXPECT_EQ(sender.wait().status, 0);
    ASSERT_TRUE(run.result().has_value());
    read += sink->take();
    EXPECT_TRUE(read.starts_with("streams,status,frame_number,")) << read;
    EXPECT_NE(read.find("\nStarting stream 0 from "), std::string::npos) << read;
    const auto lines = report_lines(read);
    ASSERT_EQ(lines.size(), 20u) << read;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].frame, i + 1);
    }
    // The page's events did not wait for the sink.
    EXPECT_EQ(run.events().size(), 20u);
    EXPECT_EQ(out.text(), "");
}
