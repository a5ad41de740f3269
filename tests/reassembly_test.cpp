#include "analysis/reassembly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1'000'000;

// One datagram as the tables below write it: a frame of count parts of
// 1000 bytes each.
struct Packet {
    uint32_t sequence;
    uint32_t frame;
    uint16_t index;
    uint16_t count;
    int64_t arrival_ns;
};

DatagramHeader header_of(const Packet& p)
{
    DatagramHeader h;
    h.packet_payload_bytes = 1000;
    h.stream_id = 7;
    h.packet_sequence = p.sequence;
    h.frame_index = p.frame;
    h.packet_index = p.index;
    h.packet_count = p.count;
    h.frame_size_bytes = 1000u * p.count;
    h.send_time_ns = 0;
    return h;
}

DatagramHeader end_marker(uint32_t packets, uint32_t frames)
{
    DatagramHeader h;
    h.kind = DatagramKind::end_marker;
    h.packet_sequence = packets;
    h.frame_index = frames;
    return h;
}

struct Outcome {
    PacketCounts counts;
    uint64_t lost;
    std::vector<WholeFrame> whole;
};

Outcome run(const std::vector<Packet>& packets, std::optional<DatagramHeader> end = std::nullopt)
{
    StreamReassembly r;
    Outcome outcome;
    for (const Packet& p : packets) {
        if (auto whole = r.take(header_of(p), p.arrival_ns)) {
            outcome.whole.push_back(*whole);
        }
    }
    if (end) {
        r.take(*end, 0);
    }
    outcome.counts = r.counts();
    outcome.lost = r.packets_lost();
    return outcome;
}

}  // namespace

TEST(Reassembly, CountsLossDuplicatesAndReordering)
{
    struct Case {
        std::string name;
        std::vector<Packet> packets;
        std::optional<DatagramHeader> end;
        PacketCounts counts;  // received, duplicated, reordered, farthest, refused
        uint64_t lost;
        std::vector<WholeFrame> whole;
    };
    const std::vector<Case> cases = {
        {"in order", {{0, 1, 0, 2, 1 * MS}, {1, 1, 1, 2, 2 * MS}, {2, 2, 0, 1, 3 * MS}}, end_marker(3, 2),
         {3, 0, 0, 0, 0}, 0, {{1, 2000, 2 * MS}, {2, 1000, 3 * MS}}},
        // The second part of frame 2 (packet 2) never came.
        {"a lost packet", {{0, 1, 0, 1, 1 * MS}, {1, 2, 0, 2, 2 * MS}, {3, 3, 0, 1, 4 * MS}}, end_marker(4, 3),
         {3, 0, 0, 0, 0}, 1, {{1, 1000, 1 * MS}, {3, 1000, 4 * MS}}},
        // Without the end marker a loss is known up to the highest number seen.
        {"a lost last packet, no end marker", {{0, 1, 0, 2, 1 * MS}}, std::nullopt, {1, 0, 0, 0, 0}, 0, {}},
        {"a lost last packet, the end marker", {{0, 1, 0, 2, 1 * MS}}, end_marker(2, 1), {1, 0, 0, 0, 0}, 1, {}},
        {"a gap, no end marker", {{0, 1, 0, 1, 1 * MS}, {5, 4, 0, 1, 5 * MS}}, std::nullopt, {2, 0, 0, 0, 0}, 4,
         {{1, 1000, 1 * MS}, {4, 1000, 5 * MS}}},
        // The copy neither counts as received nor moves the frame's arrival.
        {"a duplicate", {{0, 1, 0, 2, 1 * MS}, {0, 1, 0, 2, 2 * MS}, {1, 1, 1, 2, 3 * MS}, {1, 1, 1, 2, 4 * MS}},
         end_marker(2, 1), {2, 2, 0, 0, 0}, 0, {{1, 2000, 3 * MS}}},
        // The frame is whole when its last packet to arrive came, whichever part that is.
        {"two parts swapped", {{1, 1, 1, 2, 1 * MS}, {0, 1, 0, 2, 2 * MS}}, end_marker(2, 1), {2, 0, 1, 1, 0}, 0,
         {{1, 2000, 2 * MS}}},
        // 1 and 2 come after 4: 1 by three places, 2 by two.
        {"two late by three and two",
         {{0, 1, 0, 1, 1 * MS}, {3, 4, 0, 1, 2 * MS}, {4, 5, 0, 1, 3 * MS}, {1, 2, 0, 1, 4 * MS}, {2, 3, 0, 1, 5 * MS}},
         end_marker(5, 5), {5, 0, 2, 3, 0}, 0,
         {{1, 1000, 1 * MS}, {4, 1000, 2 * MS}, {5, 1000, 3 * MS}, {2, 1000, 4 * MS}, {3, 1000, 5 * MS}}},
        // A late copy of a reordered packet is a duplicate, not a second reordering.
        {"a reordered packet twice", {{1, 2, 0, 1, 1 * MS}, {0, 1, 0, 1, 2 * MS}, {0, 1, 0, 1, 3 * MS}},
         end_marker(2, 2), {2, 1, 1, 1, 0}, 0, {{2, 1000, 1 * MS}, {1, 1000, 2 * MS}}},
        // A first packet numbered above 0: the ones before it were lost.
        {"the first packets lost", {{3, 2, 1, 2, 1 * MS}}, end_marker(4, 2), {1, 0, 0, 0, 0}, 3, {}},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.packets, c.end);
        EXPECT_EQ(outcome.counts, c.counts) << c.name;
        EXPECT_EQ(outcome.lost, c.lost) << c.name;
        EXPECT_EQ(outcome.whole, c.whole) << c.name;
    }
}

TEST(Reassembly, RefusesPacketsBeyondItsBounds)
{
    struct Case {
        std::string name;
        std::vector<Packet> packets;
        PacketCounts counts;
    };
    const std::vector<Case> cases = {
        // The player's next frame is 1: frames 1 to 1024 may be kept.
        {"frame 1024", {{0, 1024, 0, 1, 0}}, {1, 0, 0, 0, 0}},
        {"frame 1025", {{0, 1025, 0, 1, 0}}, {0, 0, 0, 0, 1}},
        {"a jump of 2^20", {{0, 1, 0, 1, 0}, {1u << 20, 2, 0, 1, 0}}, {2, 0, 0, 0, 0}},
        {"a jump of 2^20 + 1", {{0, 1, 0, 1, 0}, {(1u << 20) + 1, 2, 0, 1, 0}}, {1, 0, 0, 0, 1}},
        // 70000 - 65535 is the oldest number still told apart.
        {"65535 below the highest", {{70'000, 2, 0, 1, 0}, {4465, 1, 0, 1, 0}}, {2, 0, 1, 65'535, 0}},
        {"65536 below the highest", {{70'000, 2, 0, 1, 0}, {4464, 1, 0, 1, 0}}, {1, 0, 0, 0, 1}},
        // A window's worth of numbers later the old bits are clear again.
        {"a number seen a window ago", {{5, 1, 0, 1, 0}, {5 + 65'536, 2, 0, 1, 0}, {5 + 2 * 65'536, 3, 0, 1, 0},
                                        {5 + 65'536 + 1, 4, 0, 1, 0}},
         {4, 0, 1, 65'535, 0}},
        // 75547 is where 11 was a window before; the jump to 75550 cleared it.
        {"a number whose place was cleared", {{11, 1, 0, 1, 0}, {40'000, 2, 0, 1, 0}, {75'550, 3, 0, 1, 0},
                                              {75'547, 4, 0, 1, 0}},
         {4, 0, 1, 3, 0}},
        // Frame 1 said 2 packets; a packet saying 3 is not of that frame.
        {"a packet disagreeing with its frame", {{0, 1, 0, 2, 0}, {1, 1, 1, 3, 0}}, {1, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.packets).counts, c.counts) << c.name;
    }
}

TEST(Reassembly, PartialFramesStayWithinTheirMemory)
{
    // Each frame of 65535 packets keeps a map of 1024 words: 126 of them fit
    // in 1 MiB, the 127th does not until the player has moved past one.
    StreamReassembly r;
    const auto part_of = [](uint32_t frame) { return header_of({frame - 1, frame, 0, 65535, 0}); };
    for (uint32_t frame = 1; frame <= 126; ++frame) {
        r.take(part_of(frame), 0);
    }
    EXPECT_EQ(r.counts().packets_refused, 0u);
    EXPECT_LE(r.partial_bytes(), MAX_PARTIAL_BYTES);
    r.take(part_of(127), 0);
    EXPECT_EQ(r.counts().packets_refused, 1u);
    r.release_before(2);
    r.take(part_of(128), 0);
    EXPECT_EQ(r.counts().packets_refused, 1u);
    EXPECT_EQ(r.counts().packets_received, 127u);
    // A packet of a frame the player has passed counts, but makes nothing whole.
    EXPECT_FALSE(r.take(header_of({200, 1, 0, 1, 0}), 0));
    EXPECT_EQ(r.counts().packets_received, 128u);
    r.release_before(1000);
    EXPECT_EQ(r.partial_bytes(), 0u);
}

TEST(PacketJitter, FollowsRfc3550)
{
    struct Case {
        std::string name;
        std::vector<std::pair<int64_t, uint64_t>> packets;  // arrival, send time
        uint64_t jitter_ns;
        uint64_t p99_ns;
    };
    const std::vector<Case> cases = {
        {"one packet", {{1000, 0}}, 0, 0},
        // Transit 1000 then 2600: |D| = 1600, J = 1600/16 = 100, in the
        // histogram's bucket of 100 and 101 (64 to 127 in steps of 2).
        {"one step", {{1000, 0}, {12'600, 10'000}}, 100, 101},
        // Constant transit, whatever the clocks' offset: no jitter.
        {"clocks apart", {{5, 1'000'000'000'000}, {15, 1'000'000'000'010}, {25, 1'000'000'000'020}}, 0, 0},
        // |D| of 1600, 0, 1600: 16J of 1600, then 1600 − 100 = 1500 (93 ns),
        // then 1500 + 1600 − 94 = 3006 (187 ns), the largest of the three,
        // whose bucket ends at 187 (128 to 255 in steps of 4: 184 to 187).
        {"three steps", {{1000, 0}, {12'600, 10'000}, {22'600, 20'000}, {34'200, 30'000}}, 187, 187},
    };
    for (const Case& c : cases) {
        PacketJitter jitter;
        for (const auto& [arrival, sent] : c.packets) {
            jitter.add(arrival, sent);
        }
        EXPECT_EQ(jitter.jitter_ns(), c.jitter_ns) << c.name;
        EXPECT_EQ(jitter.p99_ns(), c.p99_ns) << c.name;
    }
}

TEST(PacketJitter, BucketsCoverEveryValueInOrder)
{
    struct Case {
        uint64_t value_ns;
        uint64_t bucket_end_ns;
    };
    // Exact below 32; from 2^k on, steps of 2^(k − 5).
    const Case cases[] = {{0, 0}, {31, 31}, {32, 32}, {63, 63}, {64, 65}, {65, 65}, {1000, 1007},
                          {1'000'000, 1'015'807}, {~uint64_t{0}, (uint64_t{1} << 41) - 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(PacketJitter::bucket_end_ns(PacketJitter::bucket_of(c.value_ns)), c.bucket_end_ns) << c.value_ns;
    }
    for (unsigned bucket = 1; bucket < PacketJitter::BUCKETS; ++bucket) {
        ASSERT_EQ(PacketJitter::bucket_of(PacketJitter::bucket_end_ns(bucket - 1) + 1), bucket) << bucket;
    }
}
