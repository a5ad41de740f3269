// What the spin before a write reads of the frame it is about to copy.
#include "sender/pacing.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(WarmUntil, ReadsTheWholeFrameInTimeAndNothingOnceItIsDue)
{
    struct Case {
        const char* what;
        size_t size_bytes;
        uint64_t deadline_ns;
        size_t read_bytes;
    } cases[] = {
        // Each buffer is exactly the frame's size: a read past its end is
        // the sanitized build's to catch.
        {"a 62.5 kB frame, time to spare", 62'500, UINT64_MAX, 62'500},
        {"one piece exactly", 1024, UINT64_MAX, 1024},
        {"a byte more than a piece", 1025, UINT64_MAX, 1025},
        {"a single byte", 1, UINT64_MAX, 1},
        {"an empty frame", 0, UINT64_MAX, 0},
        {"already due: the write goes at once", 62'500, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> frame(c.size_bytes, 0x5A);
        EXPECT_EQ(warm_until_ns(frame.data(), frame.size(), c.deadline_ns), c.read_bytes) << c.what;
    }
}
