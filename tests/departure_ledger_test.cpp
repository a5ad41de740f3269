#include "sender/departure_ledger.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t GIB4 = uint64_t{1} << 32;

struct Frame {
    uint64_t last_byte_offset;
    uint64_t due_ns;
};

struct Stamp {
    StampKind kind;
    uint32_t key;
    uint64_t at_ns;
};

constexpr StampKind LEFT = StampKind::left_host;
constexpr StampKind ACKED = StampKind::acknowledged;

// What the account holds of one kind of stamp: how many, the largest, the
// smallest (p1 of values below 256 ns is exact).
struct Figures {
    uint64_t count;
    uint64_t max_ns;
    uint64_t min_ns;
};

Figures figures_of(const LateHistogram& histogram)
{
    return {histogram.count(), histogram.max_ns(), histogram.count() > 0 ? histogram.percentile_ns(1) : 0};
}

}  // namespace

TEST(DepartureLedger, MatchesStampsToFramesByTheirLastByte)
{
    // Frames of 100 and 200 bytes: last bytes at offsets 99 and 299, due at
    // 1000 and 2000 ns.
    const std::vector<Frame> two = {{99, 1000}, {299, 2000}};
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::vector<Stamp> stamps;
        size_t capacity;
        Figures left;
        Figures acked;
        uint64_t awaiting;
    } cases[] = {
        {"both stamps of both frames", two, {{LEFT, 99, 1010}, {LEFT, 299, 2030}, {ACKED, 99, 1100}, {ACKED, 299, 2200}},
         8, {2, 30, 10}, {2, 200, 100}, 0},
        {"nothing came yet", two, {}, 8, {0, 0, 0}, {0, 0, 0}, 2},
        // A write the network took in part ends at byte 49: a stamp of no frame.
        {"a stamp inside a frame", two, {{LEFT, 49, 1005}, {LEFT, 99, 1010}}, 8, {1, 10, 10}, {0, 0, 0}, 2},
        // A retransmitted segment is stamped again as it leaves: the first counts.
        {"a repeated stamp", two, {{LEFT, 99, 1010}, {LEFT, 99, 1090}, {LEFT, 299, 2030}}, 8, {2, 30, 10}, {0, 0, 0}, 2},
        {"a lost stamp", two, {{LEFT, 299, 2030}, {LEFT, 99, 1010}}, 8, {1, 30, 30}, {0, 0, 0}, 2},
        // Acknowledged frames have left: their left_host stamp is not waited for.
        {"acknowledged without a left stamp", two, {{ACKED, 99, 1100}, {LEFT, 99, 1010}, {LEFT, 299, 2030}}, 8,
         {1, 30, 30}, {1, 100, 100}, 1},
        // A cumulative acknowledgement stamps the last frame it covers only.
        {"one acknowledgement for two frames", two, {{ACKED, 299, 2200}}, 8, {0, 0, 0}, {1, 200, 200}, 0},
        {"a stamp before the frame was due", two, {{LEFT, 99, 900}}, 8, {1, 0, 0}, {0, 0, 0}, 2},
        // The marker's stamp (key 303) comes after every frame's.
        {"a stamp past every frame", two, {{LEFT, 303, 2500}, {LEFT, 99, 1010}}, 8, {0, 0, 0}, {0, 0, 0}, 2},
        // Keys are 32 bits: past 4 GiB of stream they start again at 0.
        {"keys that wrap", {{GIB4 - 11, 1000}, {GIB4 + 5, 2000}},
         {{LEFT, static_cast<uint32_t>(GIB4 - 11), 1010}, {LEFT, 5, 2030}, {ACKED, 5, 2200}}, 8, {2, 30, 10},
         {1, 200, 200}, 0},
        // Room for two: the first of three frames is given up.
        {"more frames than room", {{99, 1000}, {299, 2000}, {399, 3000}}, {{LEFT, 99, 1010}, {LEFT, 299, 2030}}, 2,
         {1, 30, 30}, {0, 0, 0}, 2},
    };
    for (const auto& c : cases) {
        DepartureLedger ledger(c.capacity);
        SendAccount account;
        for (const Frame& frame : c.frames) {
            ledger.add_frame(frame.last_byte_offset, frame.due_ns);
        }
        for (const Stamp& stamp : c.stamps) {
            ledger.add_stamp(stamp.kind, stamp.key, stamp.at_ns, account);
        }
        const Figures left = figures_of(account.left_late());
        const Figures acked = figures_of(account.acked());
        EXPECT_EQ(left.count, c.left.count) << c.name;
        EXPECT_EQ(left.max_ns, c.left.max_ns) << c.name;
        EXPECT_EQ(left.min_ns, c.left.min_ns) << c.name;
        EXPECT_EQ(acked.count, c.acked.count) << c.name;
        EXPECT_EQ(acked.max_ns, c.acked.max_ns) << c.name;
        EXPECT_EQ(acked.min_ns, c.acked.min_ns) << c.name;
        EXPECT_EQ(ledger.awaiting(), c.awaiting) << c.name;
    }
}

TEST(DepartureLedger, StampsOfFramesAddedWhileOthersWait)
{
    // Frames keep coming while the stamps of earlier ones trickle in, as on
    // a link that holds a queue: the ledger's room is reused in turn.
    DepartureLedger ledger(3);
    SendAccount account;
    for (uint64_t n = 0; n < 10; ++n) {
        ledger.add_frame(n * 100 + 99, n * 1000);
        if (n >= 2) {
            const uint64_t old = n - 2;
            ledger.add_stamp(LEFT, static_cast<uint32_t>(old * 100 + 99), old * 1000 + 7, account);
            ledger.add_stamp(ACKED, static_cast<uint32_t>(old * 100 + 99), old * 1000 + 40, account);
        }
    }
    EXPECT_EQ(account.left_late().count(), 8u);
    EXPECT_EQ(account.left_late().max_ns(), 7u);
    EXPECT_EQ(account.acked().count(), 8u);
    EXPECT_EQ(account.acked().percentile_ns(1), 40u);
    EXPECT_EQ(ledger.awaiting(), 2u);
}
