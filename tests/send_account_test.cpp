#include "sender/send_account.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

SendAccount account_of(const std::vector<uint64_t>& late_ns, const std::vector<uint64_t>& writes_ns = {})
{
    SendAccount account;
    for (uint64_t late : late_ns) {
        account.add_frame(late);
    }
    for (uint64_t write : writes_ns) {
        account.add_write(write);
    }
    return account;
}

}  // namespace

TEST(SendAccount, Lines)
{
    struct Case {
        std::vector<uint64_t> late_ns;
        std::vector<uint64_t> writes_ns;
        const char* line;
    } cases[] = {
        // Nothing sent (--frames 0, or a first write that failed).
        {{}, {}, "SUMMARY,frames=0,send_late_p50_ns=0,send_late_p99_ns=0,send_late_max_ns=0,write_blocked_ns=0,left_late_p50_ns=0,left_late_p99_ns=0,left_late_max_ns=0,acked_p50_ns=0,acked_p99_ns=0,unstamped_frames=0\n"},
        {{}, {40}, "SUMMARY,frames=0,send_late_p50_ns=0,send_late_p99_ns=0,send_late_max_ns=0,write_blocked_ns=40,left_late_p50_ns=0,left_late_p99_ns=0,left_late_max_ns=0,acked_p50_ns=0,acked_p99_ns=0,unstamped_frames=0\n"},
        // Below 256 ns every value is exact: ranks 5 and 10 of ten.
        {{7, 3, 9, 1, 10, 2, 8, 4, 6, 5}, {100, 250, 650},
         "SUMMARY,frames=10,send_late_p50_ns=5,send_late_p99_ns=10,send_late_max_ns=10,write_blocked_ns=1000,left_late_p50_ns=0,left_late_p99_ns=0,left_late_max_ns=0,acked_p50_ns=0,acked_p99_ns=0,unstamped_frames=10\n"},
        // 1,000,000 lies in the bucket 999,424..1,003,519: the median is that
        // bucket's top; 2,000,000 (bucket up to 2,007,039) is capped at the max.
        {{1'000'000, 2'000'000, 1'000'000}, {},
         "SUMMARY,frames=3,send_late_p50_ns=1003519,send_late_p99_ns=2000000,send_late_max_ns=2000000,"
         "write_blocked_ns=0,left_late_p50_ns=0,left_late_p99_ns=0,left_late_max_ns=0,acked_p50_ns=0,acked_p99_ns=0,unstamped_frames=3\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(account_of(c.late_ns, c.writes_ns).line(), c.line);
    }
}

TEST(SendAccount, DeparturesCountTheStampedFramesOnly)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> left_ns;
        std::vector<uint64_t> acked_ns;
        const char* departures;  // the line from left_late_p50_ns on
    } cases[] = {
        // Four frames written; a stream stopped before any stamp came.
        {"none stamped", {}, {}, "left_late_p50_ns=0,left_late_p99_ns=0,left_late_max_ns=0,acked_p50_ns=0,"
                                 "acked_p99_ns=0,unstamped_frames=4\n"},
        // Ranks 2 and 4 of four; 50,000,000 (a frame held back by a 50 ms
        // stop) lies in the bucket up to 50,069,503 and is capped at the max.
        {"all left, three acknowledged", {30, 10, 50'000'000, 20}, {100, 300, 200},
         "left_late_p50_ns=20,left_late_p99_ns=50000000,left_late_max_ns=50000000,acked_p50_ns=200,"
         "acked_p99_ns=300,unstamped_frames=0\n"},
        {"one left", {70}, {}, "left_late_p50_ns=70,left_late_p99_ns=70,left_late_max_ns=70,acked_p50_ns=0,"
                               "acked_p99_ns=0,unstamped_frames=3\n"},
    };
    for (const auto& c : cases) {
        SendAccount account = account_of({1, 2, 3, 4});
        for (uint64_t late : c.left_ns) {
            account.add_left(late);
        }
        for (uint64_t late : c.acked_ns) {
            account.add_acked(late);
        }
        const std::string line = account.line();
        EXPECT_EQ(line.substr(line.find(",left_late_p50_ns=") + 1), c.departures) << c.name;
    }
}

TEST(SendAccount, NinetyNinthPercentileOfThreeHundredFrames)
{
    // Rank 297 of 300: three late frames are the last percent and do not
    // show in p99; a fourth does.
    std::vector<uint64_t> late(297, 1000);
    late.insert(late.end(), 3, 5'000'000);
    const SendAccount three = account_of(late);
    EXPECT_EQ(three.late_percentile_ns(99), 1003u);  // 1000 lies in 1000..1003
    EXPECT_EQ(three.late_percentile_ns(100), 5'000'000u);
    late[0] = 5'000'000;
    EXPECT_EQ(account_of(late).late_percentile_ns(99), 5'000'000u);
    EXPECT_EQ(account_of(late).late_percentile_ns(1), 1003u);
}

TEST(SendAccount, BucketsNeverUnderstateAndStayWithinOneIn128)
{
    struct Case {
        uint64_t value;
        size_t bucket;
        uint64_t top;
    } cases[] = {
        {0, 0, 0},
        {255, 255, 255},
        {256, 256, 257},
        {257, 256, 257},
        {258, 257, 259},
        {511, 383, 511},
        {512, 384, 515},
        {1'000'000, 256 + 11 * 128 + 116, 1'003'519},
        {UINT64_MAX, SendAccount::BUCKET_COUNT - 1, UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SendAccount::bucket_of(c.value), c.bucket) << c.value;
        EXPECT_EQ(SendAccount::bucket_top(SendAccount::bucket_of(c.value)), c.top) << c.value;
    }
    for (uint64_t value = 1; value < UINT64_MAX / 3; value = value * 3 + 1) {
        const uint64_t top = SendAccount::bucket_top(SendAccount::bucket_of(value));
        EXPECT_GE(top, value);
        EXPECT_LE(top - value, value / 128) << value;
    }
}

TEST(SendAccount, StreamsAddUpToOneAccount)
{
    SendAccount first;
    first.add_frame(100);
    first.add_frame(200);
    first.add_write(1'000);
    first.add_left(100);
    SendAccount second;
    second.add_frame(300);
    second.add_frame(5'000);
    second.add_write(2'500);
    second.add_left(250);
    second.add_left(150);
    second.add_acked(200);
    SendAccount total;
    total.add(first);
    total.add(second);
    // Ranks 2 and 4 of 100, 200, 300, 5000; 5000 is kept in a bucket of 32 ns
    // whose top (5023) is more than the largest lateness. Departures: ranks 2
    // and 3 of 100, 150, 250; one frame of the four left without a stamp.
    EXPECT_EQ(total.line(),
              "SUMMARY,frames=4,send_late_p50_ns=200,send_late_p99_ns=5000,send_late_max_ns=5000,write_blocked_ns=3500,"
              "left_late_p50_ns=150,left_late_p99_ns=250,left_late_max_ns=250,acked_p50_ns=200,acked_p99_ns=200,"
              "unstamped_frames=1\n");
    // Adding an empty account changes nothing.
    total.add(SendAccount{});
    EXPECT_EQ(total.frames(), 4u);
}
