/*
 * Checks how nanosecond counts are spelled, alone and inside the "sending frame" line, at unit
 * boundaries and up to the largest 64-bit value. The writers fill a caller's array, and what they
 * return bounds the string that is compared.
 */
#include "common/duration_text.hpp"
#include "sender/client.hpp"

#include <gtest/gtest.h>

TEST(DurationText, PicksTheLargestUnitAndKeepsEveryDigit)
{
    // The unit is the largest one that the value reaches, and trailing zeros of the fraction are
    // dropped while inner ones stay: 2500 ns gives 2.5, but 12000000001 ns keeps all nine
    // decimals.
    struct Case {
        uint64_t ns;
        const char* text;
    } cases[] = {
        {0, "0ns"},
        {999, "999ns"},
        {1'000, "1\u00b5s"},
        {2'500, "2.5\u00b5s"},
        {999'999, "999.999\u00b5s"},
        {1'000'000, "1ms"},
        {33'333'333, "33.333333ms"},
        {33'333'847, "33.333847ms"},
        {1'500'000'000, "1.5s"},
        {12'000'000'001, "12.000000001s"},
        {UINT64_MAX, "18446744073.709551615s"},
    };
    for (const auto& c : cases) {
        char text[MAX_DURATION_TEXT];
        EXPECT_EQ(std::string(text, write_duration(text, c.ns)), c.text) << c.ns;
    }
    // A verdict spells the microsecond as the options take it; the other
    // units alike.
    for (const auto& [ns, text] : {std::pair<uint64_t, const char*>{2'500, "2.5us"},
                                   {999'999, "999.999us"},
                                   {999, "999ns"},
                                   {33'333'847, "33.333847ms"}}) {
        EXPECT_EQ(duration_text(ns, MicroSign::ascii), text) << ns;
    }
}

TEST(SendingFrameLine, NumbersFromOneInWholeKilobytes)
{
    // A kilobyte is 1024 bytes, rounded down: 12867 gives 12, and 1000 gives 0.
    struct Case {
        uint64_t number;
        uint32_t size;
        uint64_t elapsed_ns;
        const char* line;
    } cases[] = {
        {2, 12867, 33'333'847, "sending frame,2,12kB,33.333847ms\n"},
        {1, 1000, 0, "sending frame,1,0kB,0ns\n"},
        {1, 12, 1, "sending frame,1,0kB,1ns\n"},
        {4294967296, 4294967295, UINT64_MAX, "sending frame,4294967296,4194303kB,18446744073.709551615s\n"},
    };
    for (const auto& c : cases) {
        char line[MAX_SENDING_FRAME_LINE];
        EXPECT_EQ(std::string(line, write_sending_frame_line(line, c.number, c.size, c.elapsed_ns)), c.line);
    }
}
