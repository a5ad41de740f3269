// The values of the sender's test-plan options, from the texts a user types.
#include "main/sender_values.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// The result is a count of nanoseconds that must fit uint64_t: 1.5m gives 1.5 × 60 × 10^9 =
// 90,000,000,000. 5124095h is 18,446,742 × 10^12 ns, just under 2^64 - 1; one hour more adds 3.6 ×
// 10^12 and passes it, so it must be refused, not wrapped.
TEST(SenderValues, RunDurations)
{
    struct Case {
        std::string text;
        std::optional<uint64_t> ns;  // none: refused
    } cases[] = {
        {"30s", 30'000'000'000},
        {"5m", 300'000'000'000},
        {"2h", 7'200'000'000'000},
        {"1.5m", 90'000'000'000},
        // "ms" is milliseconds, never minutes and a stray letter.
        {"100ms", 100'000'000},
        {"250us", 250'000},
        {"7ns", 7},
        {"0s", 0},
        {"0.000000001s", 1},
        // Finer than a nanosecond, no unit, other units, signs, exponents.
        {"0.0000000001s", std::nullopt},
        {"30", std::nullopt},
        {"s", std::nullopt},
        {"2d", std::nullopt},
        {"-1s", std::nullopt},
        {"1e3s", std::nullopt},
        {"1 s", std::nullopt},
        // 2^64 ns is about 584 years: 5124096 h fit, 5124096 h and one more do not.
        {"5124095h", 18'446'742'000'000'000'000u},
        {"5124096h", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_run_duration_ns(c.text);
        if (c.ns) {
            // A failed ASSERT leaves the test, which keeps the next line from dereferencing a
            // refused result. The streamed error() is evaluated only on failure, when there is an
            // error to read.
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.ns) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text << " gave " << *parsed;
        }
    }
    EXPECT_EQ(parse_run_duration_ns("30").error(),
              "invalid duration '30': expected a number and a unit, such as 30s, 5m or 2h");
}

// AFxy stands for 8x + 2y, so AF41 is 34 and AF43 is 38; CSx is 8x, so CS5 is 40. AF44 and CS8
// name no class, and a plain number must be decimal and fit six bits, hence 63 but not 64.
TEST(SenderValues, DscpClasses)
{
    struct Case {
        std::string text;
        std::optional<int> dscp;
    } cases[] = {
        {"EF", 46},  {"ef", 46},   {"AF41", 34}, {"af11", 10}, {"AF43", 38}, {"CS5", 40},
        {"CS0", 0},  {"CS7", 56},  {"LE", 1},    {"VA", 44},   {"0", 0},     {"63", 63},
        {"46", 46},  {"64", std::nullopt},       {"AF44", std::nullopt},     {"CS8", std::nullopt},
        {"", std::nullopt},        {"-1", std::nullopt},      {"0x2e", std::nullopt},
        {"EF ", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_dscp(c.text);
        if (c.dscp) {
            ASSERT_TRUE(parsed) << c.text;
            // The braces reject a narrowing conversion, so this compiles only while the parsed
            // type fits into int without loss.
            EXPECT_EQ(int{*parsed}, *c.dscp) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
    EXPECT_EQ(parse_dscp("AF44").error(),
              "invalid DSCP class 'AF44': expected a name such as EF, AF41 or CS5, or a number from 0 to 63");
}

// Unlike the parsers, congestion_problem returns the refusal itself, so no value means the name is
// allowed. The list is split at spaces, tabs and newlines; a plain substring search would wrongly
// accept both 'ren' and 'reno cubic'.
TEST(SenderValues, CongestionControlAgainstTheAllowedList)
{
    struct Case {
        std::string name;
        std::string allowed;  // as the kernel's file holds it
        std::optional<std::string> refusal;
    } cases[] = {
        {"reno", "reno cubic\n", std::nullopt},
        {"cubic", "reno cubic\n", std::nullopt},
        {"bbr", "reno cubic\n", "the kernel does not allow the congestion control 'bbr'; it allows: reno, cubic"},
        // A name is a whole word of the list, never a part of one.
        {"ren", "reno cubic\n", "the kernel does not allow the congestion control 'ren'; it allows: reno, cubic"},
        {"reno cubic", "reno cubic\n",
         "the kernel does not allow the congestion control 'reno cubic'; it allows: reno, cubic"},
        {"reno", "", "the kernel does not allow the congestion control 'reno'; it allows: none"},
        {"bbr", "  reno\tbbr  ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(congestion_problem(c.name, c.allowed), c.refusal) << c.name;
    }
}

// Without brackets, an IPv6 text is read as an address alone, since its colons could not be told
// from a port's. The row with 5000 in the middle fails because it spells out eight groups and
// leaves none for '::'.
TEST(SenderValues, SourceAddresses)
{
    struct Case {
        std::string text;
        std::optional<std::string> ip;
        // Rows without a port expect 0, just as ':0' does, so the port alone cannot tell the two
        // apart.
        uint16_t port = 0;
    } cases[] = {
        {"192.0.2.9", "192.0.2.9"},
        {"192.0.2.9:5000", "192.0.2.9", 5000},
        {"2001:db8::9", "2001:db8::9"},
        {"[2001:db8::9]", "2001:db8::9"},
        {"[2001:db8::9]:5000", "2001:db8::9", 5000},
        {"::1", "::1"},
        {"0.0.0.0:0", "0.0.0.0"},
        {"192.0.2.9:65536", std::nullopt},
        {"300.0.2.9", std::nullopt},
        {"host.example", std::nullopt},
        {"2001:db8::9:5000:1:2:3:4", std::nullopt},
        {"[192.0.2.9]", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_bind_address(c.text);
        if (c.ip) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(parsed->ip, *c.ip) << c.text;
            EXPECT_EQ(parsed->port, c.port) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}
