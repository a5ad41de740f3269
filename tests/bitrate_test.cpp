/*
 * Checks how a bitrate text becomes bits per second, or an error message that quotes the text. Two
 * tables cover accepted and refused texts, and a last test covers length. Each accepted text is
 * converted with both decimal and binary multipliers.
 */
#include "sender/bitrate.hpp"

#include <gtest/gtest.h>

TEST(BitrateSpec, ValidSpecs)
{
    // The number is what stands directly before the first multiplier and text around it is
    // ignored: "1e3M" gives 3M, "1.2.3M" gives 2.3M. The "i" in "100Mi" does not select binary;
    // the second argument does.
    struct Case {
        const char* spec;
        double decimal_bps;
        double binary_bps;
    } cases[] = {
        {"3.5M", 3'500'000, 3'670'016},
        {"10K", 10'000, 10'240},
        {".5G", 500'000'000, 536'870'912},
        {"007K", 7'000, 7'168},
        {"0M", 0, 0},
        {"rate=2M/s", 2'000'000, 2'097'152},
        {"-5M", 5'000'000, 5'242'880},
        {"1e3M", 3'000'000, 3'145'728},
        {"100Mi", 100'000'000, 104'857'600},
        {"2M3G", 2'000'000, 2'097'152},
        {"1.2.3M", 2'300'000, 2.3 * 1048576},
        {"1G", 1e9, 1073741824},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bitrate_spec_to_bps(c.spec, false), c.decimal_bps) << c.spec;
        EXPECT_EQ(bitrate_spec_to_bps(c.spec, true), c.binary_bps) << c.spec;
    }
}

// Every refusal says what a bitrate looks like.
#define FORM " A bitrate is a number followed by one of the multipliers K, M or G, in upper case, such as 3.5M"

TEST(BitrateSpec, RefusedSpecs)
{
    // A text without a multiplier and a multiplier without a digit directly before it get
    // different messages.
    struct Case {
        const char* spec;
        const char* message;
    } cases[] = {
        {"3.5", "3.5 is not a valid bitrate!" FORM},
        {"3.5k", "3.5k is not a valid bitrate!" FORM},
        {"3.5m", "3.5m is not a valid bitrate!" FORM},
        {"", " is not a valid bitrate!" FORM},
        {"M", "Could not parse M: cannot parse float from empty string;" FORM},
        {"5 M", "Could not parse 5 M: cannot parse float from empty string;" FORM},
        {"10.M", "Could not parse 10.M: cannot parse float from empty string;" FORM},
    };
    for (const auto& c : cases) {
        auto result = bitrate_spec_to_bps(c.spec, false);
        ASSERT_FALSE(result.has_value()) << c.spec;
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(BitrateSpec, LongTexts)
{
    // The longest text taken, and texts beyond it: refused, not a crash of
    // the regex engine on a long run of digits.
    const std::string longest = std::string(255, '1') + "M";
    // 256 characters in all. The value, about 1.1e260, still fits in a double.
    EXPECT_TRUE(bitrate_spec_to_bps(longest, false).has_value());
    for (const std::string& spec : {longest + "M", std::string(100'000, '1') + "M"}) {
        const auto result = bitrate_spec_to_bps(spec, false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), spec + " is not a valid bitrate!" FORM);
    }
}
