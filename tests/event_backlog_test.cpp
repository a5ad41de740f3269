/*
 * Checks the bounded queue between the threads that offer receiver events and the one consumer
 * that drains them. Offers past the bound are refused and counted, offers after close are refused
 * as closed, and the events taken come out in order. The first test walks through these states on
 * one thread; the second runs four producers against a draining consumer.
 */
#include "receiver/event_backlog.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

ReceiverEvent event(uint64_t stream, uint64_t frame)
{
    return ReceiverEvent{"127.0.0.1:5000", stream, frame, 1000, frame * 10, 0};
}

}  // namespace

TEST(EventBacklog, DropsPastItsBoundAndCountsWhatItDropped)
{
    EventBacklog backlog(3);
    std::vector<Handover> handovers;
    for (uint64_t frame = 1; frame <= 5; ++frame) {
        handovers.push_back(backlog.offer(event(0, frame)));
    }
    EXPECT_EQ(handovers, (std::vector<Handover>{Handover::taken, Handover::taken, Handover::taken, Handover::dropped,
                                                Handover::dropped}));
    EXPECT_EQ(backlog.dropped(), 2u);

    std::vector<ReceiverEvent> out;
    backlog.drain_into(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].frame_idx, 1u);
    EXPECT_EQ(out[2].frame_idx, 3u);

    // Draining makes room again; the count of drops stays.
    EXPECT_EQ(backlog.offer(event(0, 6)), Handover::taken);
    EXPECT_EQ(backlog.dropped(), 2u);

    backlog.close();
    EXPECT_EQ(backlog.offer(event(0, 7)), Handover::closed);
    // drain_into appends, so the three events of the first drain must go before the count below
    // means anything. Event 6, taken before the close, still comes out after it.
    out.clear();
    backlog.drain_into(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame_idx, 6u);
}

TEST(EventBacklog, ManyClocksAtOnceLoseNothingWithinTheBound)
{
    constexpr uint64_t STREAMS = 4, FRAMES = 20'000;
    EventBacklog backlog(STREAMS * FRAMES);
    std::vector<std::thread> clocks;
    for (uint64_t stream = 0; stream < STREAMS; ++stream) {
        clocks.emplace_back([&backlog, stream] {
            for (uint64_t frame = 1; frame <= FRAMES; ++frame) {
                EXPECT_EQ(backlog.offer(event(stream, frame)), Handover::taken);
            }
        });
    }
    // The consumer drains while the clocks offer; each stream's events come
    // out in the order they went in.
    std::vector<ReceiverEvent> out;
    // The limit on passes ends the loop even if events are lost, so the test fails at the size
    // check and does not hang.
    for (size_t passes = 0; out.size() < STREAMS * FRAMES && passes < 100'000'000; ++passes) {
        backlog.drain_into(out);
    }
    for (auto& clock : clocks) {
        clock.join();
    }
    backlog.drain_into(out);
    ASSERT_EQ(out.size(), STREAMS * FRAMES);
    // Frames count from 1 in each stream; only the order within a stream is checked, as the
    // streams interleave freely.
    std::vector<uint64_t> next(STREAMS, 1);
    for (const ReceiverEvent& e : out) {
        ASSERT_EQ(e.frame_idx, next[e.stream_idx]++) << "stream " << e.stream_idx;
    }
    EXPECT_EQ(backlog.dropped(), 0u);
}
