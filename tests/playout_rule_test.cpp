#include "analysis/playout_rule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1'000'000;

struct Played {
    FrameStatus status;
    int64_t slot_ns;
    int64_t shown_ns;
    uint64_t late_ns;
};

std::vector<Played> play_all(int64_t start_ns, uint64_t period_ns, const std::vector<int64_t>& arrivals_ns)
{
    PlayoutRule rule(start_ns, period_ns);
    std::vector<Played> played;
    for (const int64_t arrival_ns : arrivals_ns) {
        const PlayoutDecision d = rule.play(arrival_ns);
        played.push_back({d.status, d.slot_ns, d.shown_ns, d.late_ns()});
    }
    return played;
}

constexpr FrameStatus ON = FrameStatus::ontime;
constexpr FrameStatus DE = FrameStatus::delayed;

struct Case {
    std::string name;
    int64_t start_ns;
    uint64_t period_ns;
    std::vector<int64_t> arrivals_ns;
    std::vector<Played> expected;
};

TEST(PlayoutRule, HandWorkedStreams)
{
    const std::vector<Case> cases = {
        // Queued ahead of the player: each frame shown at its slot.
        {"ahead of the player", 0, 20 * MS, {-5 * MS, 1 * MS, 2 * MS}, {{ON, 0, 0, 0}, {ON, 20 * MS, 20 * MS, 0},
                                                                        {ON, 40 * MS, 40 * MS, 0}}},
        // Arriving exactly at its slot is in time.
        {"at the slot", 0, 20 * MS, {0, 20 * MS}, {{ON, 0, 0, 0}, {ON, 20 * MS, 20 * MS, 0}}},
        // A frame after its slot is DELAYED by its arrival's lateness.
        {"one late frame", 0, 20 * MS, {0, 27 * MS, 41 * MS},
         {{ON, 0, 0, 0}, {DE, 20 * MS, 27 * MS, 7 * MS}, {DE, 40 * MS, 41 * MS, 1 * MS}}},
        // Frames 3 to 5 arrive together 60 ms after slot 3: the player shows 3
        // on arrival, then catches up with 4 and 5 at once; they were there
        // when it reached them, 40 and 20 ms after their slots.
        {"a stall, then catching up", 0, 20 * MS, {0, 0, 100 * MS, 100 * MS, 100 * MS, 100 * MS},
         {{ON, 0, 0, 0},
          {ON, 20 * MS, 20 * MS, 0},
          {DE, 40 * MS, 100 * MS, 60 * MS},
          {ON, 60 * MS, 100 * MS, 40 * MS},
          {ON, 80 * MS, 100 * MS, 20 * MS},
          {ON, 100 * MS, 100 * MS, 0}}},
        // While catching up, a frame that comes after the player reached it
        // is DELAYED by its lateness from its own slot.
        {"late while catching up", 0, 20 * MS, {0, 50 * MS, 55 * MS},
         {{ON, 0, 0, 0}, {DE, 20 * MS, 50 * MS, 30 * MS}, {DE, 40 * MS, 55 * MS, 15 * MS}}},
        // 30 fps: slots never drift, slot 4 is 3 × 33333333 ns after the start.
        {"30 fps slots", 1000, 33'333'333, {0, 0, 0, 0},
         {{ON, 1000, 1000, 0}, {ON, 33'334'333, 33'334'333, 0}, {ON, 66'667'666, 66'667'666, 0},
          {ON, 100'000'999, 100'000'999, 0}}},
        // A recording's times before its playout start are negative.
        {"negative times", -40 * MS, 20 * MS, {-60 * MS, -30 * MS}, {{ON, -40 * MS, -40 * MS, 0},
                                                                      {ON, -20 * MS, -20 * MS, 0}}},
    };
    for (const Case& c : cases) {
        const std::vector<Played> played = play_all(c.start_ns, c.period_ns, c.arrivals_ns);
        ASSERT_EQ(played.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < played.size(); ++i) {
            EXPECT_EQ(played[i].status, c.expected[i].status) << c.name << " frame " << i + 1;
            EXPECT_EQ(played[i].slot_ns, c.expected[i].slot_ns) << c.name << " frame " << i + 1;
            EXPECT_EQ(played[i].shown_ns, c.expected[i].shown_ns) << c.name << " frame " << i + 1;
            EXPECT_EQ(played[i].late_ns, c.expected[i].late_ns) << c.name << " frame " << i + 1;
        }
    }
}

TEST(PlayoutRule, ReachIsTheSlotOrTheLastShownFrame)
{
    PlayoutRule rule(0, 20 * MS);
    EXPECT_EQ(rule.next_frame_number(), 1u);
    EXPECT_EQ(rule.next_reach_ns(), 0);
    (void)rule.play(70 * MS);  // frame 1 shown at 70 ms
    EXPECT_EQ(rule.next_slot_ns(), 20 * MS);
    EXPECT_EQ(rule.next_reach_ns(), 70 * MS);
    (void)rule.play(0);
    (void)rule.play(0);
    (void)rule.play(0);  // frames 2-4 shown at 70 ms; frame 5's slot is 80 ms
    EXPECT_EQ(rule.next_frame_number(), 5u);
    EXPECT_EQ(rule.next_reach_ns(), 80 * MS);
}

TEST(PlayoutRule, ArrivalLatenessCountsOnlyDelayedFrames)
{
    PlayoutRule rule(0, 20 * MS);
    (void)rule.play(0);
    const PlayoutDecision delayed = rule.play(90 * MS);
    const PlayoutDecision caught_up = rule.play(0);
    EXPECT_EQ(delayed.arrival_late_ns(), 70u * MS);
    EXPECT_EQ(caught_up.late_ns(), 50u * MS);
    EXPECT_EQ(caught_up.arrival_late_ns(), 0u);
}

TEST(PlayoutRule, SlotsSaturateInsteadOfWrapping)
{
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    PlayoutRule rule(MAX - 10, 1'000'000'000);
    EXPECT_EQ(rule.play(MAX - 20).slot_ns, MAX - 10);
    const PlayoutDecision second = rule.play(0);
    EXPECT_EQ(second.slot_ns, MAX);
    EXPECT_EQ(second.status, FrameStatus::ontime);
}

TEST(PlayoutRule, WhereAReplayStarts)
{
    const std::vector<int64_t> arrivals = {-30, -10, 5, 40};
    struct Row {
        uint64_t depth;
        int64_t start_ns;
    };
    for (const Row row : {Row{0, -30}, Row{1, -30}, Row{2, -10}, Row{4, 40}, Row{9, 40}}) {
        EXPECT_EQ(replay_start_ns(arrivals, row.depth), row.start_ns) << "depth " << row.depth;
    }
    EXPECT_EQ(replay_start_ns({}, 3), 0);
    // Arrivals all after the recorded start: the run played at depth 0,
    // from when the stream opened, its start.
    const std::vector<int64_t> late = {5, 40};
    EXPECT_EQ(replay_start_ns(late, 0), 0);
    EXPECT_EQ(replay_start_ns(late, 1), 5);
}

}  // namespace
