#include "analysis/udp_playout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1'000'000;
constexpr FrameStatus ON = FrameStatus::ontime;
constexpr FrameStatus DE = FrameStatus::delayed;
constexpr FrameStatus LO = FrameStatus::lost;

// A step of a run: a packet (part index of count, each of 1000 bytes) at
// its receive time, or a call to advance (or finish) at now.
struct Step {
    enum Kind { packet, advance, finish } kind;
    uint32_t frame = 0;
    uint16_t index = 0;
    uint16_t count = 1;
    int64_t time_ns = 0;
};
Step packet(uint32_t frame, int64_t at, uint16_t index = 0, uint16_t count = 1)
{
    return {Step::packet, frame, index, count, at};
}
Step advance(int64_t now) { return {Step::advance, 0, 0, 0, now}; }
Step finish(int64_t now) { return {Step::finish, 0, 0, 0, now}; }

struct Played {
    uint64_t frame;
    FrameStatus status;
    int64_t shown_ns;
    uint64_t late_ns;
    uint32_t size_bytes;
    bool operator==(const Played&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Played& p)
{
    return out << "{" << p.frame << " " << status_name(p.status) << " shown " << p.shown_ns << " late " << p.late_ns
               << " size " << p.size_bytes << "}";
}

std::vector<Played> run(UdpPlayout& playout, const std::vector<Step>& steps)
{
    std::vector<Played> played;
    uint32_t sequence = 0;
    for (const Step& s : steps) {
        std::vector<UdpDecision> decided;
        if (s.kind == Step::packet) {
            DatagramHeader h;
            h.packet_payload_bytes = 1000;
            h.packet_sequence = sequence++;
            h.frame_index = s.frame;
            h.packet_index = s.index;
            h.packet_count = s.count;
            h.frame_size_bytes = 1000u * s.count;
            playout.take(h, s.time_ns);
        } else {
            decided = s.kind == Step::advance ? playout.advance(s.time_ns) : playout.finish(s.time_ns);
        }
        for (const UdpDecision& d : decided) {
            played.push_back({d.playout.frame_number, d.playout.status, d.playout.shown_ns, d.playout.late_ns(),
                              d.size_bytes});
        }
    }
    return played;
}

}  // namespace

TEST(UdpPlayout, PlaysSkipsAndWaitsByTheKernelTimes)
{
    struct Case {
        std::string name;
        uint64_t depth;
        std::vector<Step> steps;
        std::vector<Played> played;
    };
    // 20 ms frames, a frame given up 60 ms after the player reached it.
    const std::vector<Case> cases = {
        {"all in time", 1, {packet(1, 0), packet(2, 5 * MS), packet(3, 10 * MS), advance(50 * MS)},
         {{1, ON, 0, 0, 1000}, {2, ON, 20 * MS, 0, 1000}, {3, ON, 40 * MS, 0, 1000}}},
        {"a late frame", 1, {packet(1, 0), packet(2, 30 * MS), advance(50 * MS)},
         {{1, ON, 0, 0, 1000}, {2, DE, 30 * MS, 10 * MS, 1000}}},
        // Frame 2's second part never comes: at 79 ms the player still waits
        // for it; past its deadline (20 + 60 ms) it skips it, and frame 3,
        // there since 10 ms, is shown then, 40 ms after its slot.
        {"a lost frame", 1,
         {packet(1, 0), packet(2, 5 * MS, 0, 2), packet(3, 10 * MS), advance(79 * MS), advance(81 * MS)},
         {{1, ON, 0, 0, 1000}, {2, LO, 80 * MS, 60 * MS, 2000}, {3, ON, 80 * MS, 40 * MS, 1000}}},
        // Whole exactly at the deadline is still a frame shown.
        {"whole at the deadline", 1, {packet(1, 0), packet(2, 5 * MS, 0, 2), packet(2, 80 * MS, 1, 2), advance(81 * MS)},
         {{1, ON, 0, 0, 1000}, {2, DE, 80 * MS, 60 * MS, 2000}}},
        // Whole 1 ns after it: LOST, even though the receiver took the packet
        // in before it looked at the time.
        {"whole past the deadline", 1,
         {packet(1, 0), packet(2, 5 * MS, 0, 2), packet(2, 80 * MS + 1, 1, 2), advance(50 * MS)},
         {{1, ON, 0, 0, 1000}, {2, LO, 80 * MS, 60 * MS, 2000}}},
        // Nothing of frame 2 came: it is known to exist once frame 3 came.
        // Frame 3 is reached at 80 ms, when the player gave 2 up, and is
        // shown as it comes before its own deadline of 140 ms.
        {"a frame with no packet", 1, {packet(1, 0), advance(100 * MS), packet(3, 130 * MS), advance(131 * MS)},
         {{1, ON, 0, 0, 1000}, {2, LO, 80 * MS, 60 * MS, 0}, {3, DE, 130 * MS, 90 * MS, 1000}}},
        {"a frame after one with no packet, too late", 1, {packet(1, 0), packet(3, 141 * MS), advance(141 * MS)},
         {{1, ON, 0, 0, 1000}, {2, LO, 80 * MS, 60 * MS, 0}, {3, LO, 140 * MS, 100 * MS, 1000}}},
        // Playout starts when the second frame is whole, at 15 ms.
        {"depth 2", 2, {packet(1, 0), packet(2, 15 * MS), packet(3, 60 * MS), advance(70 * MS)},
         {{1, ON, 15 * MS, 0, 1000}, {2, ON, 35 * MS, 0, 1000}, {3, DE, 60 * MS, 5 * MS, 1000}}},
        // Depth 0 starts as the first packet came, whole or not.
        {"depth 0", 0, {packet(1, 0, 0, 2), packet(1, 4 * MS, 1, 2), advance(5 * MS)}, {{1, DE, 4 * MS, 4 * MS, 2000}}},
        // A stream that ends gives up its incomplete frames at once.
        {"finished", 1, {packet(1, 0), packet(2, 5 * MS, 0, 2), finish(30 * MS)},
         {{1, ON, 0, 0, 1000}, {2, LO, 80 * MS, 60 * MS, 2000}}},
        // Ended before its depth was whole: it starts at the end.
        {"ended before its depth", 3, {packet(1, 10 * MS), finish(100 * MS)}, {{1, ON, 100 * MS, 0, 1000}}},
    };
    for (const Case& c : cases) {
        UdpPlayout playout({20 * MS, c.depth, 60 * MS});
        EXPECT_EQ(run(playout, c.steps), c.played) << c.name;
    }
}

TEST(UdpPlayout, SaysWhenItWillNextGiveUpAndWhenItIsDone)
{
    UdpPlayout playout({20 * MS, 1, 60 * MS});
    EXPECT_EQ(playout.next_deadline_ns(), std::nullopt);
    run(playout, {packet(1, 0), packet(2, 5 * MS, 0, 2), advance(10 * MS)});
    EXPECT_EQ(playout.next_deadline_ns(), 80 * MS);
    EXPECT_FALSE(playout.done());
    DatagramHeader end;
    end.kind = DatagramKind::end_marker;
    end.packet_sequence = 3;
    end.frame_index = 2;
    playout.take(end, 20 * MS);
    EXPECT_EQ(playout.reassembly().packets_lost(), 1u);
    // A later marker counting frames far beyond any seen is not believed:
    // the player would have to give them all up at once.
    DatagramHeader forged = end;
    forged.frame_index = 2 + MAX_FRAMES_AHEAD + 1;
    playout.take(forged, 21 * MS);
    EXPECT_EQ(playout.reassembly().frames_sent(), 2u);
    EXPECT_EQ(playout.advance(81 * MS).size(), 1u);
    EXPECT_TRUE(playout.done());
    EXPECT_EQ(playout.frames_lost(), 1u);
    EXPECT_EQ(playout.next_deadline_ns(), std::nullopt);
}
