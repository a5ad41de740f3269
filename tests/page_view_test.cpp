/*
 * Checks by table which messages from a page decode to a view, and when a page in that view is due
 * its next batch.
 */
#include "liveview/page_view.hpp"

#include <gtest/gtest.h>

// The object must hold the view key alone: a second key, an unknown value or text after the
// closing brace gives nullopt.
TEST(PageView, OnlyAViewMessageIsOne)
{
    const struct {
        const char* text;
        std::optional<PageView> view;
    } cases[] = {
        {R"({"view":"live"})", PageView::live},
        {R"({"view":"hidden"})", PageView::held},
        {R"( {"view" : "paused"} )", PageView::held},
        // Settings, and anything else, are left to the settings' reader.
        {R"({"fps":30,"initial_queue_depth":1,"streams":9,"tag":""})", std::nullopt},
        {R"({"view":"live","fps":30})", std::nullopt},
        {R"({"view":"asleep"})", std::nullopt},
        {R"({"view":1})", std::nullopt},
        {R"(["view","live"])", std::nullopt},
        {R"({"view":"live"}{})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_page_view(c.text), c.view) << c.text;
    }
}

// A held page is due once now_ns - last_ns reaches 1'000'000'000: at 5'999'999'999 it is one
// nanosecond short, at 6'000'000'000 due. A last_ns of 0 is counted from like any other, so
// 900'000'000 is too early.
TEST(PageView, AHeldPageGetsABatchASecond)
{
    const struct {
        PageView view;
        uint64_t now_ns;
        uint64_t last_ns;
        bool due;
    } cases[] = {
        {PageView::live, 5'000'000'051, 5'000'000'000, true},
        {PageView::held, 5'999'999'999, 5'000'000'000, false},
        {PageView::held, 6'000'000'000, 5'000'000'000, true},
        {PageView::held, 7'300'000'000, 5'000'000'000, true},
        // None sent yet.
        {PageView::held, 900'000'000, 0, false},
        {PageView::held, 1'000'000'000, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(batch_due(c.view, c.now_ns, c.last_ns), c.due) << c.now_ns << " after " << c.last_ns;
    }
}
