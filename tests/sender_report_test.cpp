// The sender's JSON takes its accounts from the SUMMARY lines it printed,
// whatever members they carry.
#include "sender/sender_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(SenderReport, SummaryLineMembers)
{
    struct Case {
        const char* line;
        const char* members;
    } cases[] = {
        {"SUMMARY,frames=3,send_late_p50_ns=10\n", R"({"frames": 3, "send_late_p50_ns": 10})"},
        // The order of the line, not of the alphabet.
        {"SUMMARY,streams=2,frames=6\n", R"({"streams": 2, "frames": 6})"},
        // Members a later account may add: ratios, words, 2^64 - 1.
        {"SUMMARY,acked_ratio=0.250000,clock=tx,max_ns=18446744073709551615\n",
         R"({"acked_ratio": 0.25, "clock": "tx", "max_ns": 18446744073709551615})"},
        {"SUMMARY,empty=,frames=1", R"({"empty": "", "frames": 1})"},
        {"SUMMARY\n", "{}"},
        {"SUMMARY,no-equals-sign,frames=1\r\n", R"({"frames": 1})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nlohmann::ordered_json::parse(summary_members_json(c.line)),
                  nlohmann::ordered_json::parse(c.members))
            << c.line;
    }
}
