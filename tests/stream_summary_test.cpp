#include "receiver/stream_summary.hpp"

#include <gtest/gtest.h>

TEST(StreamSummary, CountsPercentilesThroughputAndStalls)
{
    StreamSummary summary;
    // 10 frames of 1250 bytes at 10 fps: the 4th to 6th wait for data.
    for (uint64_t n = 0; n < 10; ++n) {
        const bool late = n >= 3 && n <= 5;
        summary.add(late ? FrameStatus::delayed : FrameStatus::ontime, 1250, n * 100'000'000, late ? 5'000'000 : n);
    }
    // 100 kbit over 10 periods of 100 ms is 100000 bit/s.
    EXPECT_EQ(summary.line("lab,", 2, 100'000'000),
              "lab,2,SUMMARY,frames=10,ontime=7,delayed=3,delay_p50_ns=7,delay_p99_ns=5000000,"
              "delay_max_ns=5000000,throughput_bps=100000,longest_stall_frames=3\n");
}

TEST(StreamSummary, EmptyStream)
{
    EXPECT_EQ(StreamSummary().line("", 0, 33'333'333),
              "0,SUMMARY,frames=0,ontime=0,delayed=0,delay_p50_ns=0,delay_p99_ns=0,delay_max_ns=0,"
              "throughput_bps=0,longest_stall_frames=0\n");
}
