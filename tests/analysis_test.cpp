// Figures from played frames, on small streams whose answers are worked out
// by hand below: freezes, the buffer table, summaries, verdicts, JSON and
// reading a recorded report back.
#include "analysis/buffer_table.hpp"
#include "analysis/freezes.hpp"
#include "analysis/json_report.hpp"
#include "analysis/recorded_output.hpp"
#include "analysis/stream_figures.hpp"
#include "analysis/verdict.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace {

constexpr int64_t MS = 1'000'000;
constexpr FrameStatus ON = FrameStatus::ontime;
constexpr FrameStatus LATE = FrameStatus::delayed;

// n gaps of gap_ms after a first frame shown at start_ms.
std::vector<int64_t> evenly(int64_t start_ms, int64_t gap_ms, int n)
{
    std::vector<int64_t> shown;
    for (int i = 0; i <= n; ++i) {
        shown.push_back((start_ms + i * gap_ms) * MS);
    }
    return shown;
}

std::vector<int64_t> then(std::vector<int64_t> shown, std::vector<int64_t> more)
{
    shown.insert(shown.end(), more.begin(), more.end());
    return shown;
}

FreezeFigures freezes_of(const std::vector<int64_t>& shown_ns, FreezeRule rule)
{
    FreezeCounter counter(rule);
    for (int64_t t : shown_ns) {
        counter.show(t);
    }
    return counter.figures();
}

}  // namespace

TEST(Freezes, AdaptiveAndFixedThresholds)
{
    const FreezeRule adaptive{};
    const FreezeRule fixed_100ms{100 * MS};
    // 30 gaps of 10 ms: the mean is 10 ms, a freeze needs max(30, 10 + 150) = 160 ms.
    const auto steady = evenly(0, 10, 30);  // last frame at 300 ms
    struct Case {
        const char* name;
        std::vector<int64_t> shown_ns;
        FreezeRule rule;
        FreezeFigures expected;
    } cases[] = {
        {"no delay", evenly(0, 10, 60), adaptive, {0, 0, 0}},
        {"one long stall of 200 ms", then(steady, {500 * MS, 510 * MS, 520 * MS}), adaptive, {1, 200 * MS, 200 * MS}},
        {"a gap of exactly the threshold", then(steady, {460 * MS}), adaptive, {1, 160 * MS, 160 * MS}},
        {"a gap just below it", then(steady, {460 * MS - 1}), adaptive, {0, 0, 0}},
        // Thirty gaps after a 200 ms freeze it has left the window: 165 ms is
        // a freeze again (threshold 160 ms) ...
        {"periodic stalls, window clear",
         then(then(steady, {500 * MS}), then(evenly(510, 10, 29), {965 * MS})), adaptive, {2, 365 * MS, 200 * MS}},
        // ... but not while the 200 ms gap is among the last 30: the mean is
        // (29 × 10 + 200) / 30 = 16.33 ms, the threshold 166.33 ms.
        {"periodic stalls, window holding the last one",
         then(then(steady, {500 * MS}), then(evenly(510, 10, 28), {955 * MS})), adaptive, {1, 200 * MS, 200 * MS}},
        {"periodic stalls, fixed 100 ms",
         then(then(evenly(0, 10, 9), {210 * MS}), then(evenly(220, 10, 9), {430 * MS})), fixed_100ms,
         {2, 240 * MS, 120 * MS}},
        // The first gap has no mean to compare with; a fixed threshold needs none.
        {"ends after two frames, adaptive", {0, 1000 * MS}, adaptive, {0, 0, 0}},
        {"ends after two frames, fixed", {0, 1000 * MS}, fixed_100ms, {1, 1000 * MS, 1000 * MS}},
        {"one frame", {5 * MS}, fixed_100ms, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(freezes_of(c.shown_ns, c.rule), c.expected) << c.name;
    }
}

namespace {

// Arrivals in ms, as ns.
std::vector<int64_t> arrivals_ms(std::initializer_list<int64_t> ms)
{
    std::vector<int64_t> ns;
    for (int64_t t : ms) {
        ns.push_back(t * MS);
    }
    return ns;
}

}  // namespace

TEST(BufferTable, ReplaysArrivalsAtEveryDepth)
{
    const uint64_t period = 10 * MS;
    const FreezeRule fixed_50ms{50 * MS};
    // Frames due every 10 ms. Worked out with slot n = start + (n − 1) × 10 ms,
    // start = arrival of frame `depth` (of frame 1 at depth 0).
    struct Case {
        const char* name;
        std::vector<int64_t> arrivals_ns;
        FreezeRule rule;
        std::vector<uint64_t> delayed_by_depth;  // depths 0, 1, 2, ...
        std::vector<uint64_t> freezes_by_depth;
        uint64_t zero;
        uint64_t half_percent;
    } cases[] = {
        {"no delay", arrivals_ms({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}), fixed_50ms, {0, 0, 0}, {0, 0, 0}, 0, 0},
        // Frame 3 is 1 ms late for slot 20 at depths 0 and 1; from depth 2 on
        // the slots are 10 ms later.
        {"one frame 1 ms late", arrivals_ms({0, 10, 21, 30, 40, 50, 60, 70, 80, 90}), fixed_50ms, {1, 1, 0, 0},
         {0, 0, 0, 0}, 2, 2},
        // Frames 6 to 10 (due 50 to 90) come in one burst at 95. Depth 0 and
        // Frame 6 DELAYED, shown at 95 after frame 5 at 40 (a 55 ms
        // freeze); frames 7 to 10 are caught up at 95, ONTIME. Depth 5
        // starts at 40: slot 6 is 90, still DELAYED, but shown 15 ms after
        // frame 5. Depth 6 starts at 95: every slot is after its frame.
        {"one long stall",
         arrivals_ms({0, 10, 20, 30, 40, 95, 95, 95, 95, 95, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190}),
         fixed_50ms, {1, 1, 1, 1, 1, 1, 0, 0}, {1, 1, 0, 0, 0, 0, 0, 0}, 6, 6},
        // Every 10th frame 15 ms late, the frame after it held behind it (TCP
        // keeps order). Depths 0 to 2: frames 10, 20 and 30 DELAYED; depth 3
        // moves every slot 20 ms later, past every arrival. With a 20 ms
        // threshold depths 0 and 1 freeze 25 ms before each late frame,
        // depth 2 only 15 ms.
        {"periodic stalls",
         arrivals_ms({0,   10,  20,  30,  40,  50,  60,  70,  80,  105, 105, 110, 120, 130, 140,
                      150, 160, 170, 180, 205, 205, 210, 220, 230, 240, 250, 260, 270, 280, 305}),
         FreezeRule{20 * MS}, {3, 3, 3, 0}, {3, 3, 0, 0}, 3, 3},
        // Depth 0: frame 2 (slot 10) shown at 30; frame 3's slot has passed,
        // but it comes 1 ms after the clock reaches it. A stream shorter
        // than the depth starts with what it has (depth 4 plays as 3).
        {"ends early", arrivals_ms({0, 30, 31}), fixed_50ms, {2, 2, 0, 0, 0}, {0, 0, 0, 0, 0}, 2, 2},
        {"no frames", {}, fixed_50ms, {0, 0}, {0, 0}, 0, 0},
    };
    // Waiting for d frames shows the first one d − 1 periods after depth 1 would.
    const uint64_t added_latency_ms[] = {0, 0, 10, 20, 30, 40, 50, 60};
    for (const Case& c : cases) {
        for (size_t depth = 0; depth < c.delayed_by_depth.size(); ++depth) {
            const Replay played = replay(c.arrivals_ns, period, depth, c.rule);
            EXPECT_EQ(played.delayed, c.delayed_by_depth[depth]) << c.name << " depth " << depth;
            EXPECT_EQ(played.freezes.count, c.freezes_by_depth[depth]) << c.name << " depth " << depth;
        }
        const BufferTable table = buffer_table(c.arrivals_ns, period, c.rule);
        EXPECT_EQ(table.depth_for_zero_delayed, c.zero) << c.name;
        EXPECT_EQ(table.depth_for_half_percent_delayed, c.half_percent) << c.name;
        ASSERT_EQ(table.rows.size(), 11u) << c.name;
        for (size_t depth = 0; depth < c.delayed_by_depth.size(); ++depth) {
            EXPECT_EQ(table.rows[depth],
                      (BufferRow{depth, c.delayed_by_depth[depth], c.freezes_by_depth[depth],
                                 added_latency_ms[depth] * MS}))
                << c.name << " depth " << depth;
        }
    }
}

TEST(BufferTable, DepthZeroPlaysAsTheRecordedRunDid)
{
    // Frames every 10 ms. Recorded at depth 0, the playout started as the
    // stream opened, 3 ms before the first frame: every slot is 3 ms before
    // its frame and every frame DELAYED, where depth 1 has none, and depth
    // 0 is no depth to recommend. Recorded at a depth of 1 or more, the
    // first frame came at or before the start, and when the stream opened
    // is not known: depth 0 plays as depth 1.
    struct Case {
        const char* name;
        std::vector<int64_t> arrivals_ns;
        uint64_t delayed_at_0;
        uint64_t depth_for_zero_delayed;
    } cases[] = {
        {"recorded at depth 0", arrivals_ms({3, 13, 23, 33, 43}), 5, 1},
        {"recorded at depth 2", arrivals_ms({-10, 0, 10, 20, 30}), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replay(c.arrivals_ns, 10 * MS, 0, FreezeRule{}).delayed, c.delayed_at_0) << c.name;
        EXPECT_EQ(replay(c.arrivals_ns, 10 * MS, 1, FreezeRule{}).delayed, 0u) << c.name;
        const BufferTable table = buffer_table(c.arrivals_ns, 10 * MS, FreezeRule{});
        EXPECT_EQ(table.depth_for_zero_delayed, c.depth_for_zero_delayed) << c.name;
        EXPECT_EQ(table.rows[0].delayed, c.delayed_at_0) << c.name;
    }
}

TEST(BufferTable, FrameByFrameWithMargins)
{
    // "One long stall" at depth 0: frame 6 waited 45 ms past slot 50; frame
    // 7 (slot 60) was there when the clock came back at 95, just in time.
    const auto frames = replay_frames(arrivals_ms({0, 10, 20, 30, 40, 95, 95, 110}), 10 * MS, 0);
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames[4].status, ON);
    EXPECT_EQ(frames[4].margin_ns, 0);
    EXPECT_EQ(frames[5].status, LATE);
    EXPECT_EQ(frames[5].margin_ns, -45 * MS);
    EXPECT_EQ(frames[6].status, ON);
    EXPECT_EQ(frames[6].margin_ns, 0);
    // Slot 70 is past: the clock reaches it at 95, and frame 8 comes 15 ms later.
    EXPECT_EQ(frames[7].status, LATE);
    EXPECT_EQ(frames[7].margin_ns, -15 * MS);
}

TEST(BufferTable, NamedDepthsBeyondTheTableAreAdded)
{
    // 1000 frames, frame 500 and its followers held 200 ms: 20 periods of
    // buffering make up for it, 1 DELAYED of 1000 is within 0.5 %.
    std::vector<int64_t> arrivals;
    for (int64_t n = 0; n < 1000; ++n) {
        arrivals.push_back(std::max(n * 10 * MS, n >= 499 ? 4990 * MS + 200 * MS : 0));
    }
    const BufferTable table = buffer_table(arrivals, 10 * MS, FreezeRule{});
    EXPECT_EQ(table.depth_for_half_percent_delayed, 0u);
    // Depth d starts at (d − 1) × 10 ms: slot 500 is at (d + 498) × 10 ms, ≥ 5190 ms from d = 21.
    EXPECT_EQ(table.depth_for_zero_delayed, 21u);
    ASSERT_EQ(table.rows.size(), 12u);
    EXPECT_EQ(table.rows.back(), (BufferRow{21, 0, 0, 200 * MS}));
    EXPECT_EQ(table.rows[10].delayed, 1u);
}

namespace {

PlayedFrame frame(uint64_t time_ms, uint64_t delay_ms, FrameStatus status, uint32_t size = 1250)
{
    return PlayedFrame{time_ms * MS, delay_ms * MS, 0, size, status};
}

}  // namespace

TEST(StreamFigures, SummaryOfEachKindOfStream)
{
    // 10 fps: a period of 100 ms; frames of 1250 bytes are 10 kbit.
    const uint64_t period = 100 * MS;
    struct Case {
        const char* name;
        std::vector<PlayedFrame> frames;
        std::string line;
    } cases[] = {
        {"no delay",
         {frame(0, 0, ON), frame(100, 0, ON), frame(200, 0, ON), frame(300, 0, ON), frame(400, 0, ON),
          frame(500, 0, ON), frame(600, 0, ON), frame(700, 0, ON), frame(800, 0, ON), frame(900, 0, ON)},
         "3,SUMMARY,frames=10,ontime=10,delayed=0,delay_p50_ns=0,delay_p99_ns=0,delay_max_ns=0,"
         "throughput_bps=100000,longest_stall_frames=0,freeze_count=0,freeze_total_ns=0,longest_freeze_ns=0,"
         "stall_ratio=0.000000,ontime_goodput_bps=100000,"
         "clock_late_p50_ns=0,clock_late_p99_ns=0,clock_late_max_ns=0,process_clock_arrivals=0\n"},
        // Frame 5 (slot 400) comes at 800; frames 6 to 8 are caught up at 800.
        // The 500 ms gap is a freeze (mean of 3 gaps 100 ms: threshold 300 ms)
        // of half the second played; 9 of 10 frames' bits came on time.
        {"one long stall",
         {frame(0, 0, ON), frame(100, 0, ON), frame(200, 0, ON), frame(300, 0, ON), frame(800, 400, LATE),
          frame(800, 300, ON), frame(800, 200, ON), frame(800, 100, ON), frame(800, 0, ON), frame(900, 0, ON)},
         "3,SUMMARY,frames=10,ontime=9,delayed=1,delay_p50_ns=0,delay_p99_ns=400000000,delay_max_ns=400000000,"
         "throughput_bps=100000,longest_stall_frames=1,freeze_count=1,freeze_total_ns=500000000,"
         "longest_freeze_ns=500000000,stall_ratio=0.500000,ontime_goodput_bps=90000,"
         "clock_late_p50_ns=0,clock_late_p99_ns=0,clock_late_max_ns=0,process_clock_arrivals=0\n"},
        // Two stalls of two DELAYED frames each, 50 ms late: no gap reaches a freeze.
        {"periodic stalls",
         {frame(0, 0, ON), frame(150, 50, LATE), frame(250, 50, LATE), frame(300, 0, ON), frame(400, 0, ON),
          frame(550, 50, LATE), frame(650, 50, LATE), frame(700, 0, ON)},
         "3,SUMMARY,frames=8,ontime=4,delayed=4,delay_p50_ns=0,delay_p99_ns=50000000,delay_max_ns=50000000,"
         "throughput_bps=100000,longest_stall_frames=2,freeze_count=0,freeze_total_ns=0,longest_freeze_ns=0,"
         "stall_ratio=0.000000,ontime_goodput_bps=50000,"
         "clock_late_p50_ns=0,clock_late_p99_ns=0,clock_late_max_ns=0,process_clock_arrivals=0\n"},
        // A player that shows every frame a few ms after its slot: that is
        // its own lateness, not the link's, and the link's delays stay 0.
        {"a late player",
         {frame(2, 2, ON), frame(102, 2, ON), frame(203, 3, ON), frame(302, 2, ON)},
         "3,SUMMARY,frames=4,ontime=4,delayed=0,delay_p50_ns=0,delay_p99_ns=0,delay_max_ns=0,"
         "throughput_bps=99502,longest_stall_frames=0,freeze_count=0,freeze_total_ns=0,longest_freeze_ns=0,"
         "stall_ratio=0.000000,ontime_goodput_bps=99502,"
         "clock_late_p50_ns=2000000,clock_late_p99_ns=3000000,clock_late_max_ns=3000000,process_clock_arrivals=0\n"},
        // One frame stands for one period.
        {"ends early", {frame(0, 0, ON, 2500)},
         "3,SUMMARY,frames=1,ontime=1,delayed=0,delay_p50_ns=0,delay_p99_ns=0,delay_max_ns=0,"
         "throughput_bps=200000,longest_stall_frames=0,freeze_count=0,freeze_total_ns=0,longest_freeze_ns=0,"
         "stall_ratio=0.000000,ontime_goodput_bps=200000,"
         "clock_late_p50_ns=0,clock_late_p99_ns=0,clock_late_max_ns=0,process_clock_arrivals=0\n"},
        {"no frames", {},
         "3,SUMMARY,frames=0,ontime=0,delayed=0,delay_p50_ns=0,delay_p99_ns=0,delay_max_ns=0,"
         "throughput_bps=0,longest_stall_frames=0,freeze_count=0,freeze_total_ns=0,longest_freeze_ns=0,"
         "stall_ratio=0.000000,ontime_goodput_bps=0,"
         "clock_late_p50_ns=0,clock_late_p99_ns=0,clock_late_max_ns=0,process_clock_arrivals=0\n"},
    };
    for (const Case& c : cases) {
        StreamRecord record{3, "10.0.0.2:5000", Arrivals::absent, c.frames};
        const StreamFigures figures = compute_stream_figures(record, period, FreezeRule{});
        EXPECT_EQ(summary_line("", figures), c.line) << c.name;
        EXPECT_FALSE(figures.buffer) << c.name;
        EXPECT_EQ(buffer_lines("", figures, period), "") << c.name;
    }
}

// A stream that ended while its player waited for a frame: a wait long
// enough to be a freeze counts as one, and its frame as DELAYED until the
// end, in every figure; a shorter one (a frame on its way) counts nowhere.
TEST(StreamFigures, AStreamThatEndsDuringAStall)
{
    const uint64_t period = 100 * MS;
    // Ten frames of 10 kbit shown on their slots, 0 to 900 ms; frame 11's slot is 1000 ms.
    std::vector<PlayedFrame> ten;
    for (uint64_t i = 0; i < 10; ++i) {
        ten.push_back(frame(i * 100, 0, ON));
    }
    const std::string no_clock_late = "clock_late_p50_ns=0,clock_late_p99_ns=0,clock_late_max_ns=0,"
                                      "process_clock_arrivals=0\n";
    const std::string whole_summary = "3,SUMMARY,frames=10,ontime=10,delayed=0,delay_p50_ns=0,delay_p99_ns=0,"
                                      "delay_max_ns=0,throughput_bps=100000,longest_stall_frames=0,freeze_count=0,"
                                      "freeze_total_ns=0,longest_freeze_ns=0,stall_ratio=0.000000,"
                                      "ontime_goodput_bps=100000," + no_clock_late;
    struct Case {
        const char* name;
        std::vector<PlayedFrame> frames;
        std::optional<OpenWait> wait;
        uint64_t unplayed;
        FreezeRule rule;
        std::string lines;
    } cases[] = {
        // 100,000 bits over 21 s; the gap from 900 ms to 21 s is the freeze.
        {"stopped 20 s into a stall", ten, OpenWait{1000 * MS, 21000 * MS}, 0, FreezeRule{},
         "3,SUMMARY,frames=11,ontime=10,delayed=1,delay_p50_ns=0,delay_p99_ns=20000000000,"
         "delay_max_ns=20000000000,throughput_bps=4761,longest_stall_frames=1,freeze_count=1,"
         "freeze_total_ns=20100000000,longest_freeze_ns=20100000000,stall_ratio=0.957143,"
         "ontime_goodput_bps=4761," + no_clock_late +
             "3,INTERRUPTED,stall_ns=20000000000,unplayed_frames=0\n"},
        // A gap of 150 ms after gaps of 100 ms is no freeze by the adaptive rule.
        {"a frame on its way", ten, OpenWait{1000 * MS, 1050 * MS}, 0, FreezeRule{}, whole_summary},
        // ... but it is one of at least 120 ms: 50 ms late, 1.05 s played.
        {"a fixed freeze threshold", ten, OpenWait{1000 * MS, 1050 * MS}, 0, FreezeRule{120 * MS},
         "3,SUMMARY,frames=11,ontime=10,delayed=1,delay_p50_ns=0,delay_p99_ns=50000000,delay_max_ns=50000000,"
         "throughput_bps=95238,longest_stall_frames=1,freeze_count=1,freeze_total_ns=150000000,"
         "longest_freeze_ns=150000000,stall_ratio=0.142857,ontime_goodput_bps=95238," + no_clock_late +
             "3,INTERRUPTED,stall_ns=50000000,unplayed_frames=0\n"},
        // Nothing shown yet: the first gap of a stream is never a freeze.
        {"no frame shown", {}, OpenWait{0, 5000 * MS}, 0, FreezeRule{120 * MS},
         "3,SUMMARY,frames=0,ontime=0,delayed=0,delay_p50_ns=0,delay_p99_ns=0,delay_max_ns=0,throughput_bps=0,"
         "longest_stall_frames=0,freeze_count=0,freeze_total_ns=0,longest_freeze_ns=0,stall_ratio=0.000000,"
         "ontime_goodput_bps=0," + no_clock_late},
        {"frames left in the queue", ten, std::nullopt, 2, FreezeRule{},
         whole_summary + "3,INTERRUPTED,stall_ns=0,unplayed_frames=2\n"},
    };
    for (const Case& c : cases) {
        StreamRecord record;
        record.stream_idx = 3;
        record.frames = c.frames;
        record.open_wait = c.wait;
        record.unplayed_frames = c.unplayed;
        const StreamFigures figures = compute_stream_figures(record, period, c.rule);
        EXPECT_EQ(summary_line("", figures) + interrupted_line("", figures), c.lines) << c.name;
    }
}

// With arrivals, a DELAYED frame's delay is its arrival's lateness, and
// what the player took beyond it is the player's own; arrivals that were the
// process's times are counted.
TEST(StreamFigures, ArrivalsSplitTheLinksDelayFromThePlayers)
{
    // 10 fps. Frame 2 (slot 100 ms) arrived at 130 ms and was shown at 136:
    // 30 ms of the link, 6 of the player. Frame 3 was there, shown at 201.
    StreamRecord record{0, "", Arrivals::recorded, {}};
    record.frames.push_back(PlayedFrame{0, 0, -5 * MS, 100, ON, ArrivalClock::kernel});
    record.frames.push_back(PlayedFrame{136 * MS, 36 * MS, 130 * MS, 100, LATE, ArrivalClock::process});
    record.frames.push_back(PlayedFrame{201 * MS, 1 * MS, 150 * MS, 100, ON, ArrivalClock::kernel});
    const StreamFigures figures = compute_stream_figures(record, 100 * MS, FreezeRule{});
    EXPECT_EQ(figures.delay_max_ns, 30 * MS);
    EXPECT_EQ(figures.delay_p50_ns, 0u);
    EXPECT_EQ(figures.clock_late_max_ns, 6 * MS);
    EXPECT_EQ(figures.clock_late_p50_ns, 1 * MS);
    EXPECT_EQ(figures.process_clock_arrivals, 1u);
}

TEST(StreamFigures, BufferLinesWithArrivals)
{
    // The "one frame 1 ms late" stream of the buffer table at 100 fps, tagged.
    StreamRecord record{0, "", Arrivals::recorded, {}};
    const int64_t arrivals[] = {0, 10, 21, 30};
    for (int64_t i = 0; i < 4; ++i) {
        record.frames.push_back(PlayedFrame{uint64_t(i) * 10 * MS, 0, arrivals[i] * MS, 100, ON});
    }
    const StreamFigures figures = compute_stream_figures(record, 10 * MS, FreezeRule{});
    const std::string lines = buffer_lines("lab1,", figures, 10 * MS);
    EXPECT_TRUE(lines.starts_with("lab1,0,BUFFER,depth=0,added_latency_ns=0,delayed=1,freeze_count=0\n"
                                  "lab1,0,BUFFER,depth=1,added_latency_ns=0,delayed=1,freeze_count=0\n"
                                  "lab1,0,BUFFER,depth=2,added_latency_ns=10000000,delayed=0,freeze_count=0\n"))
        << lines;
    EXPECT_TRUE(lines.ends_with("lab1,0,BUFFER,depth=10,added_latency_ns=90000000,delayed=0,freeze_count=0\n"
                                "lab1,0,BUFFER_NEEDED,depth_for_zero_delayed=2,latency_for_zero_delayed_ns=10000000,"
                                "depth_for_half_percent_delayed=2,latency_for_half_percent_delayed_ns=10000000\n"))
        << lines;
}

TEST(Verdict, ParsesThresholds)
{
    struct DurationCase {
        const char* text;
        std::optional<uint64_t> ns;
    } durations[] = {
        {"50ms", 50'000'000}, {"800us", 800'000}, {"800µs", 800'000}, {"1.5s", 1'500'000'000},
        {"250000ns", 250'000}, {"0.001ms", 1'000}, {"0ms", 0}, {"50", std::nullopt}, {"ms", std::nullopt},
        {"1.5ns", std::nullopt}, {"0.0000001ms", std::nullopt}, {"-5ms", std::nullopt}, {"5 ms", std::nullopt},
        {"5.ms", std::nullopt}, {"5m", std::nullopt}, {"99999999999s", std::nullopt},
    };
    for (const auto& c : durations) {
        const auto parsed = parse_duration_ns(c.text);
        EXPECT_EQ(parsed ? std::optional<uint64_t>(*parsed) : std::nullopt, c.ns) << c.text;
    }
    struct PercentCase {
        const char* text;
        std::optional<uint64_t> ppm;
    } percents[] = {
        {"0.5%", 5'000}, {"0%", 0}, {"100%", 1'000'000}, {"2", std::nullopt}, {"0.0001%", 1},
        {"0.00001%", std::nullopt}, {"100.1%", std::nullopt}, {"-1%", std::nullopt}, {"%", std::nullopt},
        {"5%%", std::nullopt},
    };
    for (const auto& c : percents) {
        const auto parsed = parse_percent_ppm(c.text);
        EXPECT_EQ(parsed ? std::optional<uint64_t>(*parsed) : std::nullopt, c.ppm) << c.text;
    }
    // Without its sign a share could be 5 % or 500 %.
    EXPECT_EQ(parse_percent_ppm("5").error(), "invalid share '5': a share ends in %, such as 5% or 0.5%");
    EXPECT_EQ(parse_percent_ppm("101%").error(),
              "invalid share '101%': expected a percentage from 0% to 100% with at most 4 decimals, such as 0.5%");
    EXPECT_EQ(parse_duration_ns("5m").error(),
              "invalid duration '5m': expected a number and a unit, such as 50ms, 800us or 1.5s");
}

TEST(Verdict, NamesTheStreamTheThresholdAndTheExcess)
{
    StreamFigures stream0;
    stream0.stream_idx = 0;
    stream0.source = "10.0.0.2:5000";
    stream0.frames = 400;
    stream0.delayed = 5;  // 1.25 %
    stream0.delay_p99_ns = 73'500'000;
    stream0.freezes.count = 3;
    StreamFigures stream1;
    stream1.stream_idx = 1;
    stream1.frames = 400;
    stream1.delayed = 2;  // exactly 0.5 %
    stream1.delay_p99_ns = 50'000'000;
    stream1.freezes.count = 1;
    StreamFigures streams[2];
    streams[0] = std::move(stream0);
    streams[1] = std::move(stream1);

    struct Case {
        const char* name;
        Thresholds thresholds;
        std::string lines;
    } cases[] = {
        {"none set", {}, ""},
        {"all kept", {73'500'000, 12'500, 3}, "VERDICT,pass\n"},
        {"each broken by stream 0 only; stream 1 sits on every limit",
         {50'000'000, 5'000, 1},
         "VERDICT,fail\n"
         "VIOLATION,stream 0 from 10.0.0.2:5000: delay p99 73.5ms is 23.5ms above --max-delay-p99 50ms\n"
         "VIOLATION,stream 0 from 10.0.0.2:5000: 5 of 400 frames DELAYED (1.25%) is 0.75 points above "
         "--max-delayed 0.5%\n"
         "VIOLATION,stream 0 from 10.0.0.2:5000: 3 freezes are 2 above --max-freezes 1\n"},
        {"both streams", {std::nullopt, 0, std::nullopt},
         "VERDICT,fail\n"
         "VIOLATION,stream 0 from 10.0.0.2:5000: 5 of 400 frames DELAYED (1.25%) is 1.25 points above "
         "--max-delayed 0%\n"
         "VIOLATION,stream 1: 2 of 400 frames DELAYED (0.5%) is 0.5 points above --max-delayed 0%\n"},
    };
    for (const Case& c : cases) {
        const Verdict verdict = judge(streams, c.thresholds);
        EXPECT_EQ(verdict_lines(verdict), c.lines) << c.name;
    }
}

// Counts of one read in the singular, every other count in the plural.
TEST(Verdict, TextsAgreeWithTheirCounts)
{
    struct Case {
        uint64_t frames;
        uint64_t delayed;
        uint64_t freezes;
        Thresholds thresholds;
        std::string violation;
    } cases[] = {
        {1, 1, 0, {std::nullopt, 0, std::nullopt}, "stream 0: 1 of 1 frame DELAYED (100%) is 100 points above --max-delayed 0%"},
        {100, 1, 0, {std::nullopt, 0, std::nullopt}, "stream 0: 1 of 100 frames DELAYED (1%) is 1 point above --max-delayed 0%"},
        {100, 2, 0, {std::nullopt, 10'000, std::nullopt},
         "stream 0: 2 of 100 frames DELAYED (2%) is 1 point above --max-delayed 1%"},
        {1000, 11, 0, {std::nullopt, 10'000, std::nullopt},
         "stream 0: 11 of 1000 frames DELAYED (1.1%) is 0.1 points above --max-delayed 1%"},
        {100, 0, 1, {std::nullopt, std::nullopt, 0}, "stream 0: 1 freeze is 1 above --max-freezes 0"},
        {100, 0, 2, {std::nullopt, std::nullopt, 1}, "stream 0: 2 freezes are 1 above --max-freezes 1"},
        {100, 0, 3, {std::nullopt, std::nullopt, 1}, "stream 0: 3 freezes are 2 above --max-freezes 1"},
    };
    for (const Case& c : cases) {
        StreamFigures stream;
        stream.frames = c.frames;
        stream.delayed = c.delayed;
        stream.freezes.count = c.freezes;
        const Verdict verdict = judge(std::span<const StreamFigures>(&stream, 1), c.thresholds);
        EXPECT_EQ(verdict.violations, std::vector<std::string>{c.violation}) << c.violation;
    }
}

TEST(Verdict, NothingMeasuredNeverPasses)
{
    StreamFigures empty;  // a peer that sent only its end marker
    empty.stream_idx = 2;
    empty.source = "10.0.0.3:6000";
    StreamFigures one_freeze;
    one_freeze.stream_idx = 3;
    one_freeze.frames = 10;
    one_freeze.freezes.count = 1;
    const StreamFigures both[] = {empty, one_freeze};
    struct Case {
        const char* name;
        std::span<const StreamFigures> streams;
        Thresholds thresholds;
        std::string lines;
    } cases[] = {
        {"no stream, no threshold", {}, {}, ""},
        {"no stream", {}, {std::nullopt, std::nullopt, 0},
         "VERDICT,fail\nVIOLATION,no stream arrived: no frames were measured\n"},
        {"a stream without frames beside one with a freeze", both, {std::nullopt, 0, 0},
         "VERDICT,fail\n"
         "VIOLATION,stream 2 from 10.0.0.3:6000: no frames were measured\n"
         "VIOLATION,stream 3: 1 freeze is 1 above --max-freezes 0\n"},
        {"a stream without frames, no threshold", both, {}, ""},
    };
    for (const Case& c : cases) {
        const Verdict verdict = judge(c.streams, c.thresholds);
        EXPECT_EQ(verdict_lines(verdict), c.lines) << c.name;
    }
}

TEST(JsonReport, MembersAndNullsWithoutArrivals)
{
    StreamRecord with{0, "10.0.0.2:5000", Arrivals::recorded, {}};
    with.end = StreamEnd::marker;
    StreamRecord without{1, "", Arrivals::absent, {}};
    for (int64_t i = 0; i < 4; ++i) {
        const int64_t arrival[] = {0, 10, 21, 30};
        with.frames.push_back(PlayedFrame{uint64_t(i) * 10 * MS, 0, arrival[i] * MS, 1250, ON});
        without.frames.push_back(PlayedFrame{uint64_t(i) * 10 * MS, 0, 0, 1250, ON});
    }
    const StreamFigures streams[] = {compute_stream_figures(with, 10 * MS, FreezeRule{}),
                                     compute_stream_figures(without, 10 * MS, FreezeRule{})};
    Verdict verdict;
    verdict.checked = true;
    verdict.violations = {"stream 1: 3 freezes are 2 above --max-freezes 1"};
    // A leap day, and an end on a whole second: its fraction keeps its nine digits.
    const WallClockSpan ran{951'782'400'123'456'789, 951'782'401'000'000'000};
    const std::string text = json_report(RunSettings{100, std::nullopt, "lab1,", 120 * MS, ran}, streams, verdict);
    const auto document = nlohmann::json::parse(text);
    EXPECT_EQ(document["schema_version"], 1);
    EXPECT_EQ(document["wall_clock"], nlohmann::json::parse(R"({"start": "2000-02-29T00:00:00.123456789Z",
        "start_ns": 951782400123456789, "end": "2000-02-29T00:00:01.000000000Z", "end_ns": 951782401000000000})"));
    // A recording does not say when it was made.
    const auto recorded = nlohmann::json::parse(json_report(RunSettings{}, streams, verdict));
    EXPECT_TRUE(recorded.contains("wall_clock") && recorded["wall_clock"].is_null());
    EXPECT_EQ(document["settings"], nlohmann::json::parse(R"({"fps": 100, "initial_queue_depth": null,
        "tag": "lab1,", "freeze_threshold_ns": 120000000})"));
    ASSERT_EQ(document["streams"].size(), 2u);
    const auto& first = document["streams"][0];
    EXPECT_EQ(first["stream"], 0);
    EXPECT_EQ(first["source"], "10.0.0.2:5000");
    EXPECT_EQ(first["frames"], 4);
    EXPECT_EQ(first["complete"], true);
    // 4 frames of 10 kbit over 40 ms.
    EXPECT_EQ(first["throughput_bps"], 1'000'000);
    EXPECT_EQ(first["stall_ratio"], 0.0);
    EXPECT_EQ(first["depth_for_zero_delayed"], 2);
    EXPECT_EQ(first["depth_for_half_percent_delayed"], 2);
    ASSERT_EQ(first["buffer"].size(), 11u);
    EXPECT_EQ(first["buffer"][2],
              nlohmann::json::parse(R"({"depth": 2, "delayed": 0, "freeze_count": 0, "added_latency_ns": 10000000})"));
    const auto& second = document["streams"][1];
    EXPECT_TRUE(second["source"].is_null());
    for (const char* member : {"depth_for_zero_delayed", "depth_for_half_percent_delayed", "buffer", "complete"}) {
        EXPECT_TRUE(second.contains(member) && second[member].is_null()) << member;
    }
    for (const char* member :
         {"ontime", "delayed", "delay_p50_ns", "delay_p99_ns", "delay_max_ns", "longest_stall_frames", "freeze_count",
          "freeze_total_ns", "longest_freeze_ns", "ontime_goodput_bps", "clock_late_p50_ns", "clock_late_p99_ns",
          "clock_late_max_ns", "process_clock_arrivals"}) {
        EXPECT_TRUE(second[member].is_number_unsigned()) << member;
    }
    EXPECT_EQ(document["verdict"], nlohmann::json::parse(
                                       R"({"pass": false, "violations": ["stream 1: 3 freezes are 2 above --max-freezes 1"]})"));
}

namespace {

std::expected<RecordedRun, std::string> read_text(const std::string& text)
{
    RecordedOutputReader reader;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (auto added = reader.add_line(line); !added) {
            return std::unexpected(added.error());
        }
    }
    return reader.finish();
}

const std::string HEADER = "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";
const std::string HEADER_ARRIVALS =
    "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n";

}  // namespace

TEST(RecordedOutput, ReadsTenInterleavedStreamsWithATagOfDigits)
{
    // Tag "lab1,": stream 0's lines begin "lab1,0," and stream 9's "lab1,9,".
    // Stream k plays k + 1 frames at 100 fps; the last frame of each is
    // DELAYED by 3 ms. Stream 9 has no start line: the tag is still found.
    std::string text = HEADER_ARRIVALS;
    for (int k = 0; k < 9; ++k) {
        text += "Starting stream " + std::to_string(k) + " from 10.0.0.2:" + std::to_string(5000 + k) + "\n";
    }
    for (int n = 1; n <= 10; ++n) {
        for (int k = n - 1; k < 10; ++k) {
            const bool last = n == k + 1;
            const uint64_t slot = uint64_t(n - 1) * 10'000'000;
            const uint64_t delay = last ? 3'000'000 : 20'000;
            text += "lab1," + std::to_string(k) + (last ? ",DELAYED," : ",ONTIME,") + std::to_string(n) + "," +
                    std::to_string(1000 + k) + "," + std::to_string(slot + delay) + "," + std::to_string(delay) +
                    "," + std::to_string(int64_t(slot) - 15'000'000 + (last ? 18'000'000 : 0)) + "\n";
        }
        if (n == 4) {
            text += "lab1,2,SUMMARY,frames=3,whatever\nreceived message: {}\n";
        }
    }
    text += "VERDICT,pass\n";
    const auto run = read_text(text);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->tag, "lab1,");
    EXPECT_EQ(run->arrivals, Arrivals::recorded);
    EXPECT_EQ(run->period_ns, 10'000'000u);
    ASSERT_EQ(run->streams.size(), 10u);
    for (uint64_t k = 0; k < 10; ++k) {
        const StreamRecord& stream = run->streams[k];
        EXPECT_EQ(stream.stream_idx, k);
        EXPECT_EQ(stream.source, k < 9 ? "10.0.0.2:" + std::to_string(5000 + k) : "");
        ASSERT_EQ(stream.frames.size(), k + 1);
        EXPECT_EQ(stream.frames.back(),
                  (PlayedFrame{k * 10'000'000 + 3'000'000, 3'000'000, int64_t(k) * 10'000'000 + 3'000'000,
                               uint32_t(1000 + k), LATE}));
        EXPECT_EQ(stream.frames.front().arrival_ns, k == 0 ? 3'000'000 : -15'000'000);
        // Each stream's figures come out as its own.
        const StreamFigures figures = compute_stream_figures(stream, *run->period_ns, FreezeRule{});
        EXPECT_EQ(figures.frames, k + 1);
        EXPECT_EQ(figures.delayed, 1u);
        EXPECT_EQ(figures.delay_max_ns, 3'000'000u);
        // Frames come 15 ms before their recorded slots, the last 3 ms after
        // it. Depth d starts at frame d's arrival, (d − 1) × 10 − 15 ms: the
        // last slot, k periods later, is past its arrival (k × 10 + 3 ms)
        // from depth 3 on; a shorter stream needs all of its frames. Stream
        // 0's one frame came 3 ms after its start, as only a run at depth 0
        // plays it: depth 0 leaves it DELAYED again, depth 1 does not.
        ASSERT_TRUE(figures.buffer);
        EXPECT_EQ(figures.buffer->depth_for_zero_delayed, k == 0 ? 1u : k == 1 ? 2u : 3u) << k;
    }
}

TEST(RecordedOutput, TagsAndStreamNumbers)
{
    struct Case {
        std::vector<std::string> prefixes;
        std::set<uint64_t> announced;
        std::optional<std::string> tag;
    } cases[] = {
        {{"0", "1", "10"}, {}, ""},
        {{"x10"}, {}, "x1"},        // the longest tag that fits
        {{"x10"}, {0, 10}, "x1"},
        {{"x10"}, {10}, "x"},       // only stream 10 was announced
        {{"a,0", "b,1"}, {}, std::nullopt},
        {{"007"}, {}, "00"},
        {{"run", "run1"}, {}, std::nullopt},
        {{}, {0}, ""},
    };
    for (const Case& c : cases) {
        const std::vector<uint64_t> announced(c.announced.begin(), c.announced.end());
        EXPECT_EQ(common_tag(c.prefixes, announced), c.tag) << c.prefixes.size();
    }
}

TEST(RecordedOutput, RecordingWithoutArrivals)
{
    const auto run = read_text(HEADER + "Starting stream 0 from 10.0.0.2:5000\n0,ONTIME,1,1250,21911,21911\n"
                                        "0,DELAYED,2,12867,33486545,153212\n\nProblems!\nanything at all\n");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->arrivals, Arrivals::absent);
    EXPECT_EQ(run->period_ns, 33'333'333u);
    ASSERT_EQ(run->streams.size(), 1u);
    EXPECT_EQ(run->streams[0].arrivals, Arrivals::absent);
    EXPECT_EQ(run->streams[0].frames.size(), 2u);
    // A stream that was announced but never played is a stream of 0 frames;
    // announced twice, its last start line names its source.
    const auto idle = read_text(HEADER + "Starting stream 7 from 10.0.0.2:5000\nStarting stream 0 from 10.0.0.2:5000\n"
                                         "Starting stream 7 from 10.0.0.3:5001\n");
    ASSERT_TRUE(idle);
    ASSERT_EQ(idle->streams.size(), 2u);
    EXPECT_EQ(idle->streams[0].source, "10.0.0.2:5000");
    EXPECT_EQ(idle->streams[1].stream_idx, 7u);
    EXPECT_EQ(idle->streams[1].source, "10.0.0.3:5001");
    EXPECT_EQ(idle->period_ns, std::nullopt);
}

TEST(RecordedOutput, NamesTheLineAndWhyItCannotBeRead)
{
    const std::string frame1 = "0,ONTIME,1,1250,5,5\n";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "no lines: not the output of yux receiver, which begins with its header line"},
        {"p-frame size is 12.5kB\n",
         "line 1: not the output of yux receiver: it begins with its header line "
         "\"streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\" (with "
         "\",frame_arrival_ns\" after --arrivals), not 'p-frame size is 12.5kB'"},
        {HEADER + frame1 + "0,ONTIME,2,1250,x,5\n", "line 3: frame_time_ns is not a whole number: 'x'"},
        {HEADER + frame1 + "0,ONTIME,2,-1250,33333338,5\n", "line 3: frame_size_bytes is not a whole number: '-1250'"},
        {HEADER + frame1 + "0,ONTIME,3,1250,66666671,5\n",
         "line 3: frame 3 of '0' where frame 2 was due: lines are missing or out of order"},
        {HEADER + "0,ONTIME,1,1250,7,5\n",
         "line 2: frame 1's slot (frame_time_ns − frame_delay_ns) is 2 ns, not the playout start"},
        {HEADER + frame1 + "0,ONTIME,2,1250,33333338,5\n0,ONTIME,3,1250,66666670,5\n",
         "line 4: frame 3's slot (frame_time_ns − frame_delay_ns) is 66666665 ns, not 2 frame periods of 33333333 "
         "ns (as on line 3) after the playout start"},
        {HEADER + "0,ONTIME,1,1250,5,6\n",
         "line 2: frame_delay_ns is larger than frame_time_ns: a frame's slot is never before its stream's playout "
         "start"},
        {HEADER + "0,ONTIME,1,12000001,5,5\n",
         "line 2: frame_size_bytes 12000001 is larger than any frame the receiver reports (12000000)"},
        {HEADER + frame1 + "0,ONTIME,2,1250,33333338,5,17\n",
         "line 3: a frame line with a column after frame_delay_ns, which its header does not announce"},
        {HEADER_ARRIVALS + frame1,
         "line 2: a frame line without frame_arrival_ns, which its header announces"},
        {HEADER_ARRIVALS + "0,ONTIME,1,1250,5,5,-3\n0,ONTIME,2,1250,33333338,5,-4\n",
         "line 3: frame_arrival_ns goes back: frames arrive in the order they are played"},
        {HEADER_ARRIVALS + "0,ONTIME,1,1250,5,5,--3\n",
         "line 2: frame_arrival_ns is not a whole number of nanoseconds: '--3'"},
        {HEADER + frame1 + "sending frame,2,12kB,33.3ms\n",
         "line 3: not a line of yux receiver's output: 'sending frame,2,12kB,33.3ms'"},
        {HEADER + "Starting stream zero from x\n",
         "line 2: a stream start line other than \"Starting stream N from ADDRESS\": 'Starting stream zero from x'"},
        {HEADER + "Starting stream 3 from 10.0.0.2:5000\r\r\n",
         "line 2: stream 3's address holds a control character (0x0d), which no receiver prints"},
        {HEADER + "Starting stream 3 from 10.0.0.2:\x7f" "5000\n",
         "line 2: stream 3's address holds a control character (0x7f), which no receiver prints"},
        {HEADER + "a,0,ONTIME,1,1250,5,5\nb,1,ONTIME,1,1250,5,5\n",
         "the frame lines do not share one tag followed by a stream number"},
        // Forged numbers that no run reaches, which the figures could not
        // hold: a period of 2^64 − 1 ns, times near 2^64, arrivals near 2^63.
        {HEADER + "0,ONTIME,1,1,0,0\n0,ONTIME,2,1,18446744073709551615,0\n",
         "line 3: frame_time_ns 18446744073709551615 is beyond 1000000000000000000 ns (31 years) after the playout "
         "start, longer than any run"},
        {HEADER + "0,ONTIME,1,1,1000000000000000001,1000000000000000001\n",
         "line 2: frame_time_ns 1000000000000000001 is beyond 1000000000000000000 ns (31 years) after the playout "
         "start, longer than any run"},
        {HEADER + "0,ONTIME,1,1,0,0\n0,ONTIME,2,1,1000000001,0\n",
         "line 3: a frame period of 1000000001 ns (frame 2's slot): frame rates of 1 to 1000000000 fps have periods "
         "of 1000000000 to 1 ns"},
        {HEADER + "0,ONTIME,1,1,0,0\n0,ONTIME,2,1,7,7\n",
         "line 3: a frame period of 0 ns (frame 2's slot): frame rates of 1 to 1000000000 fps have periods of "
         "1000000000 to 1 ns"},
        {HEADER_ARRIVALS + "0,ONTIME,1,1,0,0,-9223372036854775807\n",
         "line 2: frame_arrival_ns -9223372036854775807 is beyond 1000000000000000000 ns (31 years) from the playout "
         "start, farther than any run"},
        {HEADER_ARRIVALS + "0,ONTIME,1,1,0,0,0\n0,ONTIME,2,1,1000000000,0,9223372036854775000\n",
         "line 3: frame_arrival_ns 9223372036854775000 is beyond 1000000000000000000 ns (31 years) from the playout "
         "start, farther than any run"},
    };
    for (const Case& c : cases) {
        const auto run = read_text(c.text);
        ASSERT_FALSE(run) << c.text;
        EXPECT_EQ(run.error(), c.error) << c.text;
    }
}

namespace {

// Reads text as analyze does: in pieces of piece bytes, then the end.
std::expected<RecordedRun, std::string> read_pieces(std::string_view text, size_t piece)
{
    RecordedOutputReader reader;
    for (size_t at = 0; at < text.size(); at += piece) {
        if (auto added = reader.add_bytes(text.substr(at, piece)); !added) {
            return std::unexpected(added.error());
        }
    }
    return reader.finish();
}

}  // namespace

TEST(RecordedOutput, LinesAcrossPiecesAndACutLastLine)
{
    const std::string frames = "0,ONTIME,1,1250,5,5\n0,DELAYED,2,1250,33333400,67\n";
    struct Case {
        std::string text;
        size_t frames;
        std::optional<uint64_t> cut_line;  // the last line, left out: it has no line feed
    } cases[] = {
        {HEADER + frames, 2, std::nullopt},
        // A receiver killed mid-write: what is left of frame 3 would read as
        // a frame of another time, so it is left out whole.
        {HEADER + frames + "0,ONTIME,3,1250,666", 2, 4},
        {HEADER + frames + "0,ONTIME,3,1250,66666671,5\r", 2, 4},
        {HEADER + frames + "Problems!", 2, 4},
        {HEADER + frames + "\n\n", 2, std::nullopt},
    };
    for (const Case& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{7}, c.text.size()}) {
            const auto run = read_pieces(c.text, piece);
            ASSERT_TRUE(run) << run.error() << c.text;
            ASSERT_EQ(run->streams.size(), 1u);
            EXPECT_EQ(run->streams[0].frames.size(), c.frames) << c.text;
            EXPECT_EQ(run->cut_line, c.cut_line) << c.text;
        }
    }
    // Nothing whole: not even a header.
    EXPECT_EQ(read_pieces(HEADER.substr(0, 20), 7).error(),
              "no lines: not the output of yux receiver, which begins with its header line");
}

TEST(RecordedOutput, ALineLongerThanAnyReceiverPrintsIsRefusedAtOnce)
{
    // The longest a receiver prints is a page's 64 KiB message with every
    // byte escaped (4 bytes each), after "received message: Binary(b\"".
    const std::string longest = "received message: Binary(b\"" + std::string(4 * 65536, 'x') + "\")";
    EXPECT_LE(longest.size(), MAX_RECORDED_LINE_BYTES);
    EXPECT_TRUE(read_pieces(HEADER + "received message: Text(" + std::string(MAX_RECORDED_LINE_BYTES - 24, 'x') +
                                ")\n",
                            65536));

    // Without a line feed in sight the reader stops as soon as the line
    // outgrows the bound (a file of zeros, /dev/zero): what it keeps is one
    // line's worth, never the whole input.
    RecordedOutputReader reader;
    ASSERT_TRUE(reader.add_bytes(HEADER + "0,ONTIME,1,1250,5,5\n"));
    const std::string zeros(MAX_RECORDED_LINE_BYTES / 2, '\0');
    ASSERT_TRUE(reader.add_bytes(zeros));
    const auto refused = reader.add_bytes(zeros + '\0');
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "line 3: longer than " + std::to_string(MAX_RECORDED_LINE_BYTES) +
                                   " bytes, the longest line a receiver prints");
    // A long line with its line feed is refused the same way.
    EXPECT_EQ(read_pieces(HEADER + std::string(MAX_RECORDED_LINE_BYTES + 1, 'x') + "\n", 1 << 20).error(),
              "line 2: longer than " + std::to_string(MAX_RECORDED_LINE_BYTES) +
                  " bytes, the longest line a receiver prints");
}

TEST(RecordedOutput, LongPrefixesWithoutACommonTag)
{
    // Two frame lines of 200 kB prefixes share no tag: each candidate tag is
    // a cut of the first prefix before its last digits, and a stream number
    // has at most 20 digits, so few candidates are tried, whatever the
    // prefixes' length.
    const std::string a(200'000, 'a');
    const std::string b(200'000, 'b');
    EXPECT_EQ(common_tag({a + "0", b + "1"}, {}), std::nullopt);
    EXPECT_EQ(common_tag({a + "0", a + "1"}, {}), a);
    const std::string digits(200'000, '7');
    EXPECT_EQ(common_tag({digits + "0", digits + "1"}, {}), digits);
    EXPECT_EQ(common_tag({digits, digits.substr(1) + "8"}, {}), digits.substr(1));
}

namespace {

const std::string PAGE_HEADER = "stream,source,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";

// Every run of text, as a reader choosing only_run hands them over.
std::expected<std::vector<RecordedRun>, std::string> read_runs(const std::string& text,
                                                               std::optional<uint64_t> only_run = std::nullopt)
{
    RecordedOutputReader reader(only_run);
    std::vector<RecordedRun> runs;
    for (size_t at = 0; at < text.size(); at += 5) {
        if (auto added = reader.add_bytes(std::string_view(text).substr(at, 5)); !added) {
            return std::unexpected(added.error());
        }
        for (RecordedRun& run : reader.take_ended_runs()) {
            runs.push_back(std::move(run));
        }
    }
    auto last = reader.finish();
    if (!last) {
        return std::unexpected(last.error());
    }
    runs.push_back(std::move(*last));
    return runs;
}

}  // namespace

TEST(RecordedOutput, ThePagesSavedCsv)
{
    // As the page saves it: no tag, the source on every line, quoted when it
    // holds a comma or a quote; frames of stream 0 first, then stream 1's.
    const auto runs = read_runs(PAGE_HEADER +
                                "0,10.0.0.2:5000,ONTIME,1,1250,21911,21911\n"
                                "0,10.0.0.2:5000,DELAYED,2,12867,33486545,153212\n"
                                "12,\"a,\"\"b\"\"\",ONTIME,1,10,5,5\n");
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_EQ(runs->size(), 1u);
    const RecordedRun& run = runs->front();
    EXPECT_EQ(run.layout, RecordLayout::page);
    EXPECT_EQ(run.tag, "");
    EXPECT_EQ(run.arrivals, Arrivals::absent);
    EXPECT_EQ(run.period_ns, 33'333'333u);
    ASSERT_EQ(run.streams.size(), 2u);
    EXPECT_EQ(run.streams[0].source, "10.0.0.2:5000");
    EXPECT_EQ(run.streams[0].frames[1], (PlayedFrame{33'486'545, 153'212, 0, 12'867, LATE}));
    // Stream 12 alone on its line: with no tag to find, "12" is not read as
    // tag "1" and stream 2.
    EXPECT_EQ(run.streams[1].stream_idx, 12u);
    EXPECT_EQ(run.streams[1].source, "a,\"b\"");

    const std::string line1 = "0,10.0.0.2:5000,ONTIME,1,1250,5,5\n";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {PAGE_HEADER + line1 + "0,10.0.0.2:5000,ONTIME,3,1250,66666671,5\n",
         "line 3: frame 3 of stream 0 where frame 2 was due: the page did not hold every frame of the run (it fell "
         "behind, or came after the run began); the receiver's own output holds them all"},
        {PAGE_HEADER + "0,10.0.0.2:5000,ONTIME,1,1250,5\n",
         "line 2: not a frame line of a live page's saved CSV (stream,source,status,frame_number,frame_size_bytes,"
         "frame_time_ns,frame_delay_ns): '0,10.0.0.2:5000,ONTIME,1,1250,5'"},
        {PAGE_HEADER + "0,\"10.0.0.2:5000,ONTIME,1,1250,5,5\n",
         "line 2: not a frame line of a live page's saved CSV (stream,source,status,frame_number,frame_size_bytes,"
         "frame_time_ns,frame_delay_ns): '0,\"10.0.0.2:5000,ONTIME,1,1250,5,5'"},
        {PAGE_HEADER + "0,\"a\"x,ONTIME,1,1250,5,5\n",
         "line 2: not a frame line of a live page's saved CSV (stream,source,status,frame_number,frame_size_bytes,"
         "frame_time_ns,frame_delay_ns): '0,\"a\"x,ONTIME,1,1250,5,5'"},
        {PAGE_HEADER + "00,a,ONTIME,1,1250,5,5\n", "line 2: stream is not a stream number: '00'"},
        {PAGE_HEADER + "0,a,LATE,1,1250,5,5\n", "line 2: status is neither ONTIME nor DELAYED: 'LATE'"},
        {PAGE_HEADER + "0,a\x01,ONTIME,1,1250,5,5\n",
         "line 2: stream 0's source holds a control character (0x01), which no receiver reports"},
        {PAGE_HEADER + "0,a,ONTIME,1,1250,x,5\n", "line 2: frame_time_ns is not a whole number: 'x'"},
        // The receiver's frame lines under the page's header.
        {PAGE_HEADER + "0,ONTIME,1,1250,5,5\n",
         "line 2: not a frame line of a live page's saved CSV (stream,source,status,frame_number,frame_size_bytes,"
         "frame_time_ns,frame_delay_ns): '0,ONTIME,1,1250,5,5'"},
    };
    for (const Case& c : cases) {
        const auto refused = read_runs(c.text);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error(), c.error) << c.text;
    }
}

TEST(RecordedOutput, ARecordingOfSeveralRuns)
{
    // A live view restarted twice from its page: three headers, each run
    // with a tag, a frame rate and a layout of its own. Run 2 is broken
    // (frame 2 missing).
    const std::string run1 = HEADER + "Starting stream 0 from 10.0.0.2:5000\na,0,ONTIME,1,1250,5,5\n"
                                      "a,0,ONTIME,2,1250,33333338,5\nreceived message: {\"fps\":10}\n";
    const std::string run2 = HEADER_ARRIVALS + "0,ONTIME,1,1250,5,5,-4\n0,ONTIME,3,1250,200000005,5,7\n";
    const std::string run3 = PAGE_HEADER + "0,b,ONTIME,1,9,0,0\n0,b,ONTIME,2,9,10000000,0\n";
    const auto all = read_runs(run1 + run3 + run1);
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].number, 1u);
    EXPECT_EQ((*all)[1].number, 2u);
    EXPECT_EQ((*all)[1].first_line, 6u);
    EXPECT_EQ((*all)[1].layout, RecordLayout::page);
    EXPECT_EQ((*all)[1].period_ns, 10'000'000u);
    EXPECT_EQ((*all)[1].streams.at(0).source, "b");
    EXPECT_EQ((*all)[2].first_line, 9u);
    // Each run's streams and tag are its own: stream 0 is announced and
    // played again in run 3.
    EXPECT_EQ((*all)[2].tag, "a,");
    ASSERT_EQ((*all)[2].streams.size(), 1u);
    EXPECT_EQ((*all)[2].streams[0].frames.size(), 2u);
    EXPECT_EQ((*all)[2].period_ns, 33'333'333u);

    // Reading every run stops at the broken one, naming its line; the runs
    // before it were handed over already.
    RecordedOutputReader reader;
    EXPECT_EQ(reader.add_bytes(run1 + run2 + run3).error(),
              "line 8: frame 3 of '0' where frame 2 was due: lines are missing or out of order");
    EXPECT_EQ(reader.take_ended_runs().size(), 1u);

    // One run chosen: the others' lines are not read, broken or not.
    struct Case {
        uint64_t run;
        std::string tag;
        size_t frames;
    } cases[] = {{1, "a,", 2}, {3, "", 2}};
    for (const Case& c : cases) {
        const auto chosen = read_runs(run1 + run2 + run3 + run2, c.run);
        ASSERT_TRUE(chosen) << chosen.error();
        ASSERT_EQ(chosen->size(), 1u);
        EXPECT_EQ(chosen->front().number, c.run);
        EXPECT_EQ(chosen->front().tag, c.tag);
        EXPECT_EQ(chosen->front().streams.at(0).frames.size(), c.frames);
        EXPECT_EQ(chosen->front().cut_line, std::nullopt);
    }
    // A cut line in a run that is not read is no concern of the chosen one.
    const auto before_cut = read_runs(run1 + run2 + "0,ONTIME,4", 1);
    ASSERT_TRUE(before_cut);
    EXPECT_EQ(before_cut->front().cut_line, std::nullopt);
    EXPECT_EQ(read_runs(run1 + run3, 3).error(),
              "there is no run 3: the recording holds 2 runs, one per report header");
}
