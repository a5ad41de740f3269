// The buffer table against reality: a stream with stalls is played live at
// initial queue depths 1, 3 and 5 with its arrivals recorded. The live clock
// and the replay decide with the same rule on the same arrival times, so
// replaying a run's own arrivals must class every frame as the live clock
// did, ties and all; and the depth-1 recording must show the stalls where
// the sender made them.
#include "analysis/buffer_table.hpp"
#include "analysis/recorded_output.hpp"
#include "receiver_harness.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t FPS = 30;
constexpr uint64_t PERIOD_NS = 1'000'000'000 / FPS;
constexpr uint32_t FRAMES = 60;
constexpr auto STALL = std::chrono::milliseconds(140);

// Frames 1 and 2 at once, then one a period, so frames arrive a period ahead
// of their slots at depth 1. After frames 20 and 40 the writer stalls for
// 140 ms, then sends what fell due meanwhile at once, as a link that held
// its packets would deliver them.
void send_with_stalls(uint16_t port)
{
    const int fd = connect_stream(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 1; n <= FRAMES; ++n) {
        const uint32_t step = n < 2 ? 0 : n - 2;
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(step * PERIOD_NS));
        ASSERT_TRUE(send_bytes(fd, frame_bytes(2000, n)));
        if (n == 20 || n == 40) {
            std::this_thread::sleep_for(STALL);
        }
    }
    ASSERT_TRUE(send_bytes(fd, {0, 0, 0, 0}));
    ::close(fd);
}

// One live run at depth, as its report lines tell it.
StreamRecord play_live(uint64_t depth)
{
    StdoutCapture out;
    ReceiverArgs args{FrameRate::of(FPS), depth, 1, "", SocketAddress{"127.0.0.1", 0}, ArrivalsColumn::written};
    ReceiverRun run(args);
    send_with_stalls(run.port());
    EXPECT_TRUE(run.result().has_value());
    RecordedOutputReader reader;
    std::istringstream lines(out.text());
    for (std::string line; std::getline(lines, line);) {
        const auto added = reader.add_line(line);
        EXPECT_TRUE(added) << added.error();
    }
    auto recorded = reader.finish();
    EXPECT_TRUE(recorded) << recorded.error();
    if (!recorded || recorded->streams.size() != 1) {
        return {};
    }
    EXPECT_EQ(recorded->period_ns, PERIOD_NS);
    return std::move(recorded->streams[0]);
}

std::vector<int64_t> arrivals_of(const StreamRecord& stream)
{
    std::vector<int64_t> arrivals;
    for (const PlayedFrame& frame : stream.frames) {
        arrivals.push_back(frame.arrival_ns);
    }
    return arrivals;
}

}  // namespace

TEST(BufferReplay, AgreesWithLiveRunsAtDepthsOneThreeAndFive)
{
    const uint64_t depths[] = {1, 3, 5};
    std::vector<StreamRecord> live;
    for (uint64_t depth : depths) {
        live.push_back(play_live(depth));
        ASSERT_EQ(live.back().frames.size(), FRAMES) << "depth " << depth;
    }
    // The run at depth 1 stands for the recording that the table is made from.
    const std::vector<int64_t> recording = arrivals_of(live[0]);
    for (size_t i = 0; i < std::size(depths); ++i) {
        const std::vector<ReplayedFrame> replayed = replay_frames(arrivals_of(live[i]), PERIOD_NS, depths[i]);
        ASSERT_EQ(replayed.size(), live[i].frames.size());
        for (size_t k = 0; k < replayed.size(); ++k) {
            EXPECT_EQ(replayed[k].status, live[i].frames[k].status)
                << "depth " << depths[i] << ", frame " << k + 1 << ", margin " << replayed[k].margin_ns << " ns";
        }
    }
    // What the stalls do, from the recording: at depth 1 frame 21 waits the
    // stall less the period of lead (about 107 ms); at depth 3 it still
    // waits (about 73 ms); 5 frames (167 ms) cover the stall.
    const auto at_1 = replay_frames(recording, PERIOD_NS, 1);
    const auto at_3 = replay_frames(recording, PERIOD_NS, 3);
    EXPECT_EQ(at_1[20].status, FrameStatus::delayed);
    EXPECT_EQ(at_3[20].status, FrameStatus::delayed);
    EXPECT_EQ(at_1[40].status, FrameStatus::delayed);
    EXPECT_EQ(replay(recording, PERIOD_NS, 5, FreezeRule{}).delayed, 0u);
    const BufferTable table = buffer_table(recording, PERIOD_NS, FreezeRule{});
    EXPECT_EQ(table.depth_for_zero_delayed, 5u);
}
