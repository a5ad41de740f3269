#include "analysis/report_lines.hpp"

#include <gtest/gtest.h>

TEST(ReportLines, HeaderAndLines)
{
    EXPECT_EQ(REPORT_HEADER.size(), 74u);
    struct Case {
        std::string tag;
        FrameStatus status;
        uint64_t stream, frame, size, time_ns, delay_ns;
        std::string line;
    } cases[] = {
        {"", FrameStatus::ontime, 0, 3, 1250, 66666678, 12, "0,ONTIME,3,1250,66666678,12\n"},
        {"lab1,", FrameStatus::delayed, 1, 1, 12, 0, 0, "lab1,1,DELAYED,1,12,0,0\n"},
        {"x", FrameStatus::ontime, UINT64_MAX, 4294967295, 12000000, UINT64_MAX, UINT64_MAX,
         "x18446744073709551615,ONTIME,4294967295,12000000,18446744073709551615,18446744073709551615\n"},
    };
    std::string line;
    for (const auto& c : cases) {
        format_report_line(line, c.tag, c.status, c.stream, c.frame, c.size, c.time_ns, c.delay_ns);
        EXPECT_EQ(line, c.line);
    }
    // The arrival column: queued before the playout start is negative.
    for (const auto& [arrival_ns, ending] : {std::pair<int64_t, std::string>{-16732677, ",12,-16732677\n"},
                                             {0, ",12,0\n"},
                                             {INT64_MIN, ",12,-9223372036854775808\n"},
                                             {1966834433, ",12,1966834433\n"}}) {
        format_report_line(line, "", FrameStatus::ontime, 0, 3, 1250, 66666678, 12);
        append_arrival_column(line, arrival_ns);
        EXPECT_EQ(line, "0,ONTIME,3,1250,66666678" + ending);
    }
    EXPECT_EQ(REPORT_HEADER_WITH_ARRIVALS, "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,"
                                           "frame_arrival_ns\n");
    EXPECT_EQ(stream_start_line(0, "192.0.2.7:50312"), "Starting stream 0 from 192.0.2.7:50312\n");
}
