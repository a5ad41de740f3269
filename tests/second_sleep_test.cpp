// How a paced wait splits what its first sleep left into a second sleep and
// a spin.
#include "common/second_sleep.hpp"

#include <gtest/gtest.h>

TEST(SecondSleep, EndsASpinPlusTheFirstLatenessEarlyOrNotAtAll)
{
    struct Case {
        const char* what;
        uint64_t deadline_ns;
        uint64_t now_ns;
        uint64_t woke_late_ns;
        std::optional<uint64_t> until_ns;
    } cases[] = {
        {"on time, 200 µs left: sleeps to 50 µs before", 1'000'000, 800'000, 0, 950'000},
        {"woke 30 µs late: wakes 30 µs earlier still", 1'000'000, 830'000, 30'000, 920'000},
        {"woke 140 µs late: 60 µs left is no more than the lead and its minimum", 1'000'000, 940'000, 140'000,
         std::nullopt},
        {"exactly the lead plus the shortest sleep left: spins", 1'000'000, 940'000, 0, std::nullopt},
        {"1 ns more than that: sleeps 10,001 ns", 1'000'000, 939'999, 0, 950'000},
        {"deadline reached", 1'000'000, 1'000'000, 0, std::nullopt},
        {"deadline passed", 1'000'000, 1'200'000, 0, std::nullopt},
        // Near the clock's end nothing wraps round.
        {"at the top of the clock", UINT64_MAX, UINT64_MAX - 200'000, 0, UINT64_MAX - 50'000},
        {"a lateness larger than the deadline", 100'000, 0, UINT64_MAX - 10, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(second_sleep_until_ns(c.deadline_ns, c.now_ns, c.woke_late_ns), c.until_ns) << c.what;
    }
}

TEST(SecondSleep, ASpinOfItsOwnLength)
{
    // With no spin asked for, only the lateness and the shortest sleep count.
    EXPECT_EQ(second_sleep_until_ns(1'000'000, 800'000, 0, 0), 1'000'000u);
    EXPECT_EQ(second_sleep_until_ns(1'000'000, 800'000, 20'000, 100'000), 880'000u);
    EXPECT_EQ(second_sleep_until_ns(1'000'000, 800'000, 100'000, 100'000), std::nullopt);
}
