#include "common/frame_rate.hpp"

#include <gtest/gtest.h>

#include <cstdint>

TEST(FrameRate, PeriodIsTheFlooredQuotient)
{
    struct Case {
        uint64_t fps;
        uint64_t period_ns;
    } cases[] = {{1, 1'000'000'000}, {30, 33'333'333}, {60, 16'666'666}, {7, 142'857'142}, {1'000'000'000, 1}};
    for (const auto& c : cases) {
        const auto rate = FrameRate::from_fps(c.fps);
        ASSERT_TRUE(rate) << c.fps;
        EXPECT_EQ(rate->per_second(), c.fps);
        EXPECT_EQ(rate->period_ns(), c.period_ns) << c.fps;
    }
    // Unset, a settings record holds the page's fallback rate.
    EXPECT_EQ(FrameRate().per_second(), 30u);
    EXPECT_EQ(FrameRate().period_ns(), 33'333'333u);
}

// Above a billion frames per second the period would round down to 0 ns and
// every slot would be the playout start; at 0 there is no period at all.
TEST(FrameRate, RefusedInOneWording)
{
    const std::string range =
        " is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000";
    struct Case {
        std::string text;
        std::string refusal;  // "" when taken
    } cases[] = {
        {"30", ""},
        {"1000000000", ""},
        {"0", "0" + range},
        {"1000000001", "1000000001" + range},
        {"18446744073709551615", "18446744073709551615" + range},
        {"18446744073709551616", "18446744073709551616" + range},
        {"-1", "'-1'" + range},
        {"0x10", "'0x10'" + range},
        {"+5", "'+5'" + range},
        {"1.5", "'1.5'" + range},
        {"30fps", "'30fps'" + range},
        {"", "''" + range},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_frame_rate(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(parsed) << c.text;
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.refusal);
        }
    }
    // A number from elsewhere (a page's settings) hears the same words.
    EXPECT_EQ(FrameRate::from_fps(0).error(), "0" + range);
    EXPECT_EQ(FrameRate::from_fps(UINT64_MAX).error(), "18446744073709551615" + range);
}
