/*
 * Checks a queue that fills and reads its values through callbacks and reuses emptied nodes. The
 * first test counts the nodes made on one thread; the second has four threads push while the
 * test's own thread alone pops.
 */
#include "common/recycling_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

TEST(RecyclingQueue, NodesAreReusedUpToTheLimitAndAsKeepAllows)
{
    // Rounds of pushes, each drained before the next: nodes made in all.
    struct Case {
        const char* what;
        size_t spare_limit;
        std::optional<bool> keep;  // none: no predicate
        std::vector<int> rounds;
        // With a limit of 2 and rounds of 3 and 3, the first round makes 3 nodes and its drain
        // keeps 2, so the second makes 1 more: 4.
        size_t nodes_made;
    } cases[] = {
        {"every node reused", 8, true, {3, 3, 3}, 3},
        {"without a predicate every node is kept", 8, std::nullopt, {3, 3}, 3},
        {"a larger round makes only the extra nodes", 8, true, {2, 5, 1}, 5},
        {"only spare_limit kept", 2, true, {3, 3}, 4},
        {"none kept", 8, false, {3, 3}, 6},
        {"nothing kept at a limit of 0", 0, true, {1, 1, 1}, 3},
    };
    for (const Case& c : cases) {
        // Stays empty when the case has no predicate.
        std::function<bool(const std::string&)> keep;
        if (c.keep) {
            keep = [&](const std::string&) { return *c.keep; };
        }
        RecyclingQueue<std::string> queue(c.spare_limit, keep);
        int next = 0;
        for (const int round : c.rounds) {
            for (int i = 0; i < round; ++i) {
                ASSERT_TRUE(queue.push([&](std::string& value) { value = std::to_string(next++); }));
            }
            std::string taken;
            // Drains until pop returns false, so the next round starts with whatever nodes were
            // kept.
            while (queue.pop([&](std::string& value) { taken += value + ","; })) {
            }
            std::string expected;
            // The second round of {3, 3} expects "3,4,5,".
            for (int k = next - round; k < next; ++k) {
                expected += std::to_string(k) + ",";
            }
            EXPECT_EQ(taken, expected) << c.what;
        }
        EXPECT_EQ(queue.nodes_made(), c.nodes_made) << c.what;
    }
}

TEST(RecyclingQueue, ManyProducersLoseNothingAndKeepEachOnesOrder)
{
    constexpr int PRODUCERS = 4;
    constexpr int EACH = 20'000;
    RecyclingQueue<std::pair<int, int>> queue(64);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&queue, p] {
            for (int k = 0; k < EACH; ++k) {
                // A refused push is retried with the same k, so no number is skipped.
                while (!queue.push([&](std::pair<int, int>& item) { item = {p, k}; })) {
                }
            }
        });
    }
    std::vector<int> next(PRODUCERS, 0);
    int taken = 0;
    bool in_order = true;
    // Counts items, not pops: an empty queue may only mean the producers are behind.
    while (taken < PRODUCERS * EACH) {
        queue.pop([&](const std::pair<int, int>& item) {
            // One item out of turn leaves in_order false for good.
            in_order = in_order && item.second == next[item.first];
            next[item.first] = item.second + 1;
            ++taken;
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, std::vector<int>(PRODUCERS, EACH));
    EXPECT_FALSE(queue.pop([](const std::pair<int, int>&) {}));
}
