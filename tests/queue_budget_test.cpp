// The bounds on frames waiting to be played: per stream in frames and in
// memory, and one budget beyond each stream's reserve for all of them.
#include "receiver/queue_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

TEST(QueueAccount, BoundsPerStreamAndForAll)
{
    constexpr uint64_t F = QUEUED_FRAME_BYTES;
    // 10 frames or 5 frames' memory per stream, 2 frames' reserve; 3 frames
    // shared beyond the reserves.
    const QueueLimits limits{10, 5 * F, 2 * F};
    struct Step {
        int stream;     // 0 or 1
        int64_t frames; // added (> 0) or played (< 0)
    };
    struct Case {
        const char* name;
        QueueLimits limits;
        std::vector<Step> steps;
        bool full[2];
        uint64_t budget_used_frames;
    } cases[] = {
        {"within every bound", limits, {{0, 4}}, {false, false}, 2},
        {"at the stream's memory", limits, {{0, 5}}, {true, false}, 3},
        {"at the stream's count", QueueLimits{3, 100 * F, 2 * F}, {{0, 3}}, {true, false}, 1},
        {"a reserve is no draw", limits, {{0, 2}, {1, 2}}, {false, false}, 0},
        // Stream 0 took the whole budget: stream 1 keeps its reserve, no more.
        {"a flooder takes the budget", limits, {{0, 5}, {1, 1}}, {true, false}, 3},
        {"beyond the reserve with the budget gone", limits, {{0, 5}, {1, 2}}, {true, true}, 3},
        {"played frames give the budget back", limits, {{0, 5}, {1, 2}, {0, -3}}, {false, false}, 0},
        {"one read may pass a bound", limits, {{0, 7}}, {true, false}, 5},
    };
    for (const Case& c : cases) {
        QueueBudget budget(3 * F);
        QueueAccount streams[2] = {{budget, c.limits}, {budget, c.limits}};
        for (const Step& step : c.steps) {
            if (step.frames > 0) {
                streams[step.stream].add(static_cast<uint64_t>(step.frames));
            } else {
                streams[step.stream].remove(static_cast<uint64_t>(-step.frames));
            }
        }
        EXPECT_EQ(streams[0].full(), c.full[0]) << c.name;
        EXPECT_EQ(streams[1].full(), c.full[1]) << c.name;
        EXPECT_EQ(budget.used_bytes(), c.budget_used_frames * F) << c.name;
    }
}

TEST(QueueAccount, AnEndedStreamGivesItsShareBack)
{
    QueueBudget budget(100 * QUEUED_FRAME_BYTES);
    {
        QueueAccount stream(budget, QueueLimits{1000, 1000 * QUEUED_FRAME_BYTES, 2 * QUEUED_FRAME_BYTES});
        stream.add(30);
        EXPECT_EQ(budget.used_bytes(), 28 * QUEUED_FRAME_BYTES);
    }
    EXPECT_EQ(budget.used_bytes(), 0u);
}
