// Wall-clock stamps as reports write them.
#include "common/wall_clock.hpp"

#include <gtest/gtest.h>

TEST(WallClock, Rfc3339InUtcWithNanoseconds)
{
    struct Case {
        uint64_t ns;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000000000Z"},
        {1, "1970-01-01T00:00:00.000000001Z"},
        {999'999'999, "1970-01-01T00:00:00.999999999Z"},
        // A leap day, and the last second of a leap year.
        {951'782'400'000'000'000, "2000-02-29T00:00:00.000000000Z"},
        {1'735'689'599'500'000'000, "2024-12-31T23:59:59.500000000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rfc3339_text(c.ns), c.text) << c.ns;
    }
}
