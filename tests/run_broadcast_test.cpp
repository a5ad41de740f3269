#include "liveview/run_broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ReceiverEvent frame(uint64_t number)
{
    return ReceiverEvent{"127.0.0.1:5000", 0, number, 1000, number * 1000, 0};
}

// Plays frames first..last (numbers) in one hand-over.
void play(RunBroadcast& broadcast, uint64_t first, uint64_t last, uint64_t lost = 0)
{
    std::vector<ReceiverEvent> events;
    for (uint64_t n = first; n <= last; ++n) {
        events.push_back(frame(n));
    }
    broadcast.played(events, lost);
    EXPECT_TRUE(events.empty());
}

// An update written as its parts: a state message as itself, frames as
// "#first-last" runs of numbers, "#n" for one.
std::vector<std::string> shape(const PageUpdate& update)
{
    std::vector<std::string> parts;
    for (const PagePart& part : update.parts) {
        if (part.state) {
            parts.push_back(*part.state);
            continue;
        }
        std::string text;
        for (size_t i = 0; i < part.frames.size(); ++i) {
            const uint64_t n = part.frames[i].frame_idx;
            const bool starts = i == 0 || part.frames[i - 1].frame_idx + 1 != n;
            const bool ends = i + 1 == part.frames.size() || part.frames[i + 1].frame_idx != n + 1;
            // Appended piece by piece: g++ 12 warns falsely on "-" + number here.
            if (starts) {
                text += text.empty() ? "#" : ",#";
                text += std::to_string(n);
            } else if (ends) {
                text += '-';
                text += std::to_string(n);
            }
        }
        parts.push_back(text);
    }
    return parts;
}

}  // namespace

// A page that opens late gets the run's state, the latest frames still held
// (those before counted), and the end when there was one.
TEST(RunBroadcast, APageThatOpensLateGetsTheRunSoFar)
{
    struct Case {
        const char* what;
        size_t history;
        uint64_t played;
        uint64_t lost;
        bool ended;
        std::vector<std::string> parts;
        uint64_t earlier;
    };
    const Case cases[] = {
        {"nothing played yet", 4, 0, 0, false, {"start"}, 0},
        {"all held", 4, 3, 0, false, {"start", "#1-3"}, 0},
        {"exactly the bound", 4, 4, 0, false, {"start", "#1-4"}, 0},
        {"past the bound: the latest, oldest first", 4, 10, 0, false, {"start", "#7-10"}, 6},
        {"frames lost on the way count as earlier", 4, 2, 5, false, {"start", "#1-2"}, 5},
        {"an ended run: its end after its frames", 4, 6, 0, true, {"start", "#3-6", "end"}, 2},
        {"no history kept", 0, 3, 0, true, {"start", "end"}, 3},
    };
    for (const Case& c : cases) {
        RunBroadcast broadcast(100, c.history);
        broadcast.run_started("start");
        if (c.played > 0 || c.lost > 0) {
            play(broadcast, 1, c.played, c.lost);
        }
        if (c.ended) {
            broadcast.run_ended("end");
        }
        const PageId late = broadcast.attach();
        const PageUpdate update = broadcast.take(late);
        EXPECT_EQ(shape(update), c.parts) << c.what;
        EXPECT_EQ(update.earlier_events, c.earlier) << c.what;
        EXPECT_EQ(update.missed_events, 0u) << c.what;
        // Then only what is new.
        play(broadcast, c.played + 1, c.played + 1);
        std::string next = "#";
        next += std::to_string(c.played + 1);
        EXPECT_EQ(shape(broadcast.take(late)), std::vector<std::string>{next}) << c.what;
    }
}

TEST(RunBroadcast, APageThatFallsBehindLosesOnlyItsOwnFrames)
{
    RunBroadcast broadcast(3, 100);
    broadcast.run_started("start");
    const PageId reading = broadcast.attach();
    const PageId stalled = broadcast.attach();
    EXPECT_EQ(shape(broadcast.take(reading)), std::vector<std::string>{"start"});
    std::vector<std::string> seen;
    for (uint64_t n = 1; n <= 8; n += 2) {
        play(broadcast, n, n + 1);
        for (const std::string& part : shape(broadcast.take(reading))) {
            seen.push_back(part);
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"#1-2", "#3-4", "#5-6", "#7-8"}));
    EXPECT_EQ(broadcast.take(reading).missed_events, 0u);
    // The stalled page kept its first three frames beside its state.
    const PageUpdate behind = broadcast.take(stalled);
    EXPECT_EQ(shape(behind), (std::vector<std::string>{"start", "#1-3"}));
    EXPECT_EQ(behind.missed_events, 5u);
    // Taking makes room again; the count is of the whole run.
    play(broadcast, 9, 9, 2);
    const PageUpdate next = broadcast.take(stalled);
    EXPECT_EQ(shape(next), std::vector<std::string>{"#9"});
    EXPECT_EQ(next.missed_events, 7u);
    EXPECT_EQ(broadcast.take(reading).missed_events, 2u);
    // Of those, the stalled page's own backlog dropped 5; the 2 lost before
    // they got here are not the pages' drops.
    EXPECT_EQ(broadcast.page_drops(), 5u);
}

// Each page's drops count: two stalled pages, each 4 frames past its
// bound, are 8; a new run keeps the count.
TEST(RunBroadcast, CountsTheDropsOfEveryPage)
{
    RunBroadcast broadcast(2, 100);
    broadcast.run_started("first");
    broadcast.attach();
    broadcast.attach();
    play(broadcast, 1, 6);
    EXPECT_EQ(broadcast.page_drops(), 8u);
    broadcast.run_started("second");
    play(broadcast, 1, 1);
    EXPECT_EQ(broadcast.page_drops(), 8u);
}

TEST(RunBroadcast, ANewRunReplacesWhatPagesHadNotTaken)
{
    RunBroadcast broadcast(2, 100);
    broadcast.run_started("first");
    const PageId page = broadcast.attach();
    play(broadcast, 1, 5);
    broadcast.run_ended("first ended");
    broadcast.run_started("second");
    play(broadcast, 1, 1);
    const PageUpdate update = broadcast.take(page);
    EXPECT_EQ(shape(update), (std::vector<std::string>{"second", "#1"}));
    EXPECT_EQ(update.missed_events, 0u);
    // A page opening now sees the second run only.
    const PageId late = broadcast.attach();
    EXPECT_EQ(shape(broadcast.take(late)), (std::vector<std::string>{"second", "#1"}));
}

TEST(RunBroadcast, APageThatGoesKeepsNothing)
{
    RunBroadcast broadcast(100, 100);
    const PageId early = broadcast.attach();
    // Before the first run's state there is nothing to show.
    EXPECT_TRUE(broadcast.take(early).parts.empty());
    broadcast.run_started("start");
    const PageId other = broadcast.attach();
    EXPECT_EQ(broadcast.pages(), 2u);
    broadcast.detach(early);
    EXPECT_EQ(broadcast.pages(), 1u);
    play(broadcast, 1, 2);
    EXPECT_TRUE(broadcast.take(early).parts.empty());
    EXPECT_EQ(shape(broadcast.take(other)), (std::vector<std::string>{"start", "#1-2"}));
}

// A stream's end is no frame: a page whose backlog is full still hears of
// it, and neither a page's missed count nor a late page's earlier count
// takes it in.
TEST(RunBroadcast, AStreamsEndIsNeverMissed)
{
    RunBroadcast broadcast(3, 2);
    broadcast.run_started("start");
    const PageId stalled = broadcast.attach();
    play(broadcast, 1, 5);
    std::vector<ReceiverEvent> end{frame(99)};
    end[0].kind = EventKind::stream_end;
    broadcast.played(end, 0);
    const PageUpdate behind = broadcast.take(stalled);
    EXPECT_EQ(shape(behind), (std::vector<std::string>{"start", "#1-3,#99"}));
    EXPECT_EQ(behind.missed_events, 2u);
    EXPECT_EQ(broadcast.page_drops(), 2u);
    // The history holds frame 5 and the end: frames 1 to 4 came before.
    const PageId late = broadcast.attach();
    const PageUpdate first = broadcast.take(late);
    EXPECT_EQ(shape(first), (std::vector<std::string>{"start", "#5,#99"}));
    EXPECT_EQ(first.earlier_events, 4u);
}
