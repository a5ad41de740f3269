#include "analysis/report_lines.hpp"
#include "analysis/recorded_output.hpp"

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

namespace {

struct WrittenStream {
    uint64_t stream_idx;
    std::string source;  // empty: no start line
    std::vector<PlayedFrame> frames;
};

// A run as the receiver prints it: header, start lines, frame lines
// interleaved frame by frame as streams that play side by side are.
std::string written_run(std::string_view tag, Arrivals arrivals, const std::vector<WrittenStream>& streams)
{
    std::string text(arrivals == Arrivals::recorded ? REPORT_HEADER_WITH_ARRIVALS : REPORT_HEADER);
    for (const WrittenStream& stream : streams) {
        if (!stream.source.empty()) {
            text += stream_start_line(stream.stream_idx, stream.source);
        }
    }
    std::string line;
    for (size_t n = 0;; ++n) {
        bool any = false;
        for (const WrittenStream& stream : streams) {
            if (n < stream.frames.size()) {
                const PlayedFrame& frame = stream.frames[n];
                format_report_line(line, tag, frame.status, stream.stream_idx, n + 1, frame.size_bytes, frame.time_ns,
                                   frame.delay_ns);
                if (arrivals == Arrivals::recorded) {
                    append_arrival_column(line, frame.arrival_ns);
                }
                text += line;
                any = true;
            }
        }
        if (!any) {
            return text;
        }
    }
}

}  // namespace

TEST(ReportLines, WhatTheReceiverWritesReadsBackAsTheSameRun)
{
    // 10 ms periods; frame 1 queued 15 ms before the playout start, frame 2
    // DELAYED by 4 ms, frame 3 (the largest frame there is) in with it.
    const auto frames = [](uint32_t size) {
        return std::vector<PlayedFrame>{
            {50, 50, -15'000'000, size, FrameStatus::ontime},
            {10'004'000, 4'000, 10'004'000, size, FrameStatus::delayed},
            {20'000'070, 70, 10'004'000, 12'000'000, FrameStatus::ontime},
        };
    };
    struct Case {
        std::string tag;
        Arrivals arrivals;
        std::vector<WrittenStream> streams;
    } cases[] = {
        {"", Arrivals::recorded, {{0, "192.0.2.7:50312", frames(1250)}}},
        // A tag of commas and digits; stream 10 unnamed, stream 3 named but
        // never played.
        {"lab1,", Arrivals::recorded, {{3, "[2001:db8::1]:7", {}}, {7, "192.0.2.8:1", frames(1)}, {10, "", frames(9)}}},
        // Tag "x1" with streams 0 and 10 reads as "x1" only because stream 0
        // was announced: "x" with streams 10 and 110 would fit the lines too.
        {"x1", Arrivals::absent, {{0, "a", frames(5)}, {10, "b", frames(6)}}},
    };
    for (const Case& c : cases) {
        const std::string text = written_run(c.tag, c.arrivals, c.streams);
        RecordedOutputReader reader;
        const auto added = reader.add_bytes(text);
        ASSERT_TRUE(added) << added.error() << text;
        const auto run = reader.finish();
        ASSERT_TRUE(run) << run.error() << text;
        EXPECT_EQ(run->tag, c.tag);
        EXPECT_EQ(run->arrivals, c.arrivals);
        EXPECT_EQ(run->period_ns, 10'000'000u);
        ASSERT_EQ(run->streams.size(), c.streams.size()) << text;
        for (size_t i = 0; i < c.streams.size(); ++i) {
            EXPECT_EQ(run->streams[i].stream_idx, c.streams[i].stream_idx);
            EXPECT_EQ(run->streams[i].source, c.streams[i].source);
            std::vector<PlayedFrame> expected = c.streams[i].frames;
            if (c.arrivals == Arrivals::absent) {
                for (PlayedFrame& frame : expected) {
                    frame.arrival_ns = 0;  // not written, not read
                }
            }
            EXPECT_EQ(run->streams[i].frames, expected) << text;
        }
    }
}
