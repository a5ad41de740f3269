// The buffer table against reality: a stream with stalls is played live at
// initial queue depths 1, 3 and 5 with its arrivals recorded; replaying the
// recorded arrivals must class every frame as the live clock did.
//
// A frame that arrives within 1 ms of the moment the clock reaches its slot
// may go either way: the live clock takes some microseconds to print a
// frame and reach the next slot, and frames of one burst arrive microseconds
// apart. Those frames are left out of the comparison; every other frame
// must match.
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
constexpr int64_t UNDECIDED_NS = 1'000'000;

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
    ReceiverArgs args{FPS, depth, 1, "", SocketAddress{"127.0.0.1", 0}, ArrivalsColumn::written};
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

// A live clock that reached a slot late (the machine was busy), or got a
// frame later than its reader read it, classed that frame by its own timing,
// not the ideal timing a replay assumes: its class says nothing here.
bool live_timing_was_off(const PlayedFrame& frame)
{
    const int64_t slot_ns = static_cast<int64_t>(frame.time_ns - frame.delay_ns);
    return frame.status == FrameStatus::ontime ? frame.delay_ns > static_cast<uint64_t>(UNDECIDED_NS)
                                               : frame.arrival_ns + UNDECIDED_NS < slot_ns;
}

// Frames whose class the replay decides by more than 1 ms, and whose live
// clock kept time, must match; returns how many were compared.
size_t expect_same_classes(const std::vector<ReplayedFrame>& replayed, const StreamRecord& live, const char* what)
{
    size_t compared = 0;
    for (size_t i = 0; i < replayed.size() && i < live.frames.size(); ++i) {
        if (std::abs(replayed[i].margin_ns) < UNDECIDED_NS || live_timing_was_off(live.frames[i])) {
            continue;
        }
        ++compared;
        EXPECT_EQ(replayed[i].status, live.frames[i].status)
            << what << ": frame " << i + 1 << ", margin " << replayed[i].margin_ns << " ns";
    }
    return compared;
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
        const uint64_t depth = depths[i];
        const std::string own = "own arrivals at depth " + std::to_string(depth);
        const std::string predicted = "depth-1 recording replayed at depth " + std::to_string(depth);
        // Stalls, burst edges and a busy machine leave some frames out, never most.
        EXPECT_GE(expect_same_classes(replay_frames(arrivals_of(live[i]), PERIOD_NS, depth), live[i], own.c_str()),
                  FRAMES / 2);
        EXPECT_GE(expect_same_classes(replay_frames(recording, PERIOD_NS, depth), live[i], predicted.c_str()),
                  FRAMES / 2);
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
