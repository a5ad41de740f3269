/*
 * Checks the text form of a run from both sides: the lines and headers as they are written, and
 * the same text read back through RecordedOutputReader. The writing tests compare exact strings.
 * The reading tests build a whole run in memory, feed it to add_bytes, call finish and compare the
 * streams with what was written; the last one expects particular error texts instead. A line is
 * built in a fixed order: format_report_line first, then the arrival column, then the send-time
 * columns, each of these two extending the line that is there.
 */
#include "analysis/report_lines.hpp"
#include "analysis/recorded_output.hpp"
#include "analysis/stream_figures.hpp"

#include <gtest/gtest.h>

// Pins the exact bytes of the header, frame lines, arrival column and start line, including both
// ends of the integer ranges, so that a change of format shows here before it breaks a reader of
// recorded output.
TEST(ReportLines, HeaderAndLines)
{
    // 73 characters of column names and commas plus the closing newline, so text can follow the
    // header directly.
    EXPECT_EQ(REPORT_HEADER.size(), 74u);
    struct Case {
        // Put straight before the stream index with no separator: "x" and the largest index give
        // "x18446744073709551615", while the comma after "lab1" is part of the tag itself.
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
    // One string serves all cases: format_report_line replaces what it holds, otherwise the second
    // comparison would still see the first case's line.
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
        // The line must be formatted anew for each value, since append_arrival_column extends it
        // in place. The column goes in before the newline: ",12\n" becomes ",12,0\n", not a second
        // line.
        format_report_line(line, "", FrameStatus::ontime, 0, 3, 1250, 66666678, 12);
        append_arrival_column(line, arrival_ns);
        EXPECT_EQ(line, "0,ONTIME,3,1250,66666678" + ending);
    }
    EXPECT_EQ(REPORT_HEADER_WITH_ARRIVALS, "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,"
                                           "frame_arrival_ns\n");
    EXPECT_EQ(stream_start_line(0, "192.0.2.7:50312"), "Starting stream 0 from 192.0.2.7:50312\n");
}

namespace {

// One stream as input to written_run. Its fields are also the expected values when the text is
// read back.
struct WrittenStream {
    uint64_t stream_idx;
    std::string source;  // empty: no start line
    // In playing order: a frame's position gives its number, the first being frame 1. May be empty
    // for a stream that was announced but never played.
    std::vector<PlayedFrame> frames;
};

// A run as the receiver prints it: header, start lines, frame lines
// interleaved frame by frame as streams that play side by side are.
std::string written_run(std::string_view tag, Arrivals arrivals, const std::vector<WrittenStream>& streams)
{
    std::string text(arrivals == Arrivals::recorded ? REPORT_HEADER_WITH_ARRIVALS : REPORT_HEADER);
    for (const WrittenStream& stream : streams) {
        if (!stream.source.empty()) {
            // The start line carries the bare index, without the tag. With tag "x1", stream 0 is
            // announced as 0 while its frame lines begin "x10", which is what settles where the
            // tag ends.
            text += stream_start_line(stream.stream_idx, stream.source);
        }
    }
    std::string line;
    // Round n writes frame n + 1 of each stream that has one, so shorter streams drop out early.
    // The first round that writes nothing ends the run; with no frames at all the text is just the
    // header and start lines.
    for (size_t n = 0;; ++n) {
        bool any = false;
        for (const WrittenStream& stream : streams) {
            if (n < stream.frames.size()) {
                const PlayedFrame& frame = stream.frames[n];
                format_report_line(line, tag, frame.status, stream.stream_idx, n + 1, frame.size_bytes, frame.time_ns,
                                   frame.delay_ns);
                if (arrivals == Arrivals::recorded) {
                    // Has to follow format_report_line, which overwrites the line, and has to
                    // agree with the header chosen above.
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

// Round trip through written_run and the reader. The tag, the period and the stream list are never
// handed to the reader, so they have to be recovered from the text alone.
TEST(ReportLines, WhatTheReceiverWritesReadsBackAsTheSameRun)
{
    // 10 ms periods; frame 1 queued 15 ms before the playout start, frame 2
    // DELAYED by 4 ms, frame 3 (the largest frame there is) in with it.
    const auto frames = [](uint32_t size) {
        // Time less delay is when a frame was due: 50 - 50 = 0, 10,004,000 - 4,000 = 10,000,000
        // and 20,000,070 - 70 = 20,000,000. Keep these 10 ms apart when changing a figure, as the
        // period expected below rests on them.
        return std::vector<PlayedFrame>{
            {50, 50, -15'000'000, size, FrameStatus::ontime},
            {10'004'000, 4'000, 10'004'000, size, FrameStatus::delayed},
            {20'000'070, 70, 10'004'000, 12'000'000, FrameStatus::ontime},
        };
    };
    struct Case {
        std::string tag;
        Arrivals arrivals;
        // Listed by rising index, because the streams read back are compared position by position.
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
        // The streamed error is evaluated only if the assertion fails, so error() is not called on
        // a success.
        ASSERT_TRUE(added) << added.error() << text;
        const auto run = reader.finish();
        ASSERT_TRUE(run) << run.error() << text;
        EXPECT_EQ(run->tag, c.tag);
        EXPECT_EQ(run->arrivals, c.arrivals);
        EXPECT_EQ(run->period_ns, 10'000'000u);
        // Must stop the test on a mismatch, as the loop below indexes both lists. A stream with
        // only a start line counts, and so does one with only frame lines.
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

namespace {

// Takes the facts in the order of the SentFacts fields, which is not the order of the columns:
// there the write start comes first, then the one-way delay.
SentFacts facts(int64_t owd_ns, int64_t send_late_ns, uint64_t write_start_wall_ns, uint32_t retransmissions,
                uint32_t notsent_bytes, uint32_t rtt_us)
{
    return SentFacts{owd_ns, send_late_ns, write_start_wall_ns, retransmissions, notsent_bytes, rtt_us};
}

}  // namespace

// Pins the headers for all four choices of optional columns, and the eight send-time columns at
// the end of a line.
TEST(ReportLines, SendTimeColumns)
{
    EXPECT_EQ(report_header(ArrivalsColumn::omitted, SendTimeColumns::omitted), REPORT_HEADER);
    EXPECT_EQ(report_header(ArrivalsColumn::written, SendTimeColumns::omitted), REPORT_HEADER_WITH_ARRIVALS);
    EXPECT_EQ(report_header(ArrivalsColumn::written, SendTimeColumns::written),
              "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns,"
              "frame_write_start_wall_ns,frame_owd_ns,frame_owd_var_ns,frame_send_late_ns,tcp_retransmissions,"
              "tcp_notsent_bytes,tcp_rtt_us,frame_cause\n");
    EXPECT_EQ(report_header(ArrivalsColumn::omitted, SendTimeColumns::written),
              "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,"
              "frame_write_start_wall_ns,frame_owd_ns,frame_owd_var_ns,frame_send_late_ns,tcp_retransmissions,"
              "tcp_notsent_bytes,tcp_rtt_us,frame_cause\n");
    const SentFacts late = facts(14'563'129, -516, 1'767'000'000'123'456'789, 3, 4096, 7102);
    struct Case {
        const char* what;
        const SentFacts* sent;
        // Supplies the frame_owd_var_ns and frame_cause columns; the other six come from sent.
        // With sent null all eight stay empty but keep their commas, so the column count does not
        // change.
        SendTimeLine::Judged judged;
        bool arrival;
        std::string ending;
    } cases[] = {
        {"a DELAYED frame's cause", &late, {8271, DelayCause::retransmission}, false,
         ",12,1767000000123456789,14563129,8271,-516,3,4096,7102,retransmission\n"},
        {"an ONTIME frame: no cause", &late, {0, std::nullopt}, false,
         ",12,1767000000123456789,14563129,0,-516,3,4096,7102,\n"},
        {"after the arrival column", &late, {1, DelayCause::queue}, true,
         ",12,-5,1767000000123456789,14563129,1,-516,3,4096,7102,queue\n"},
        {"a frame that carried none", nullptr, {}, false, ",12,,,,,,,,\n"},
    };
    std::string line;
    for (const Case& c : cases) {
        // Each case is written as DELAYED, so the empty cause in the second comes from the
        // judgement passed in and not from the status.
        format_report_line(line, "", FrameStatus::delayed, 0, 3, 1250, 66666678, 12);
        if (c.arrival) {
            append_arrival_column(line, -5);
        }
        append_send_time_columns(line, c.sent, c.judged);
        EXPECT_EQ(line, "0,DELAYED,3,1250,66666678" + c.ending) << c.what;
    }
}

// A live stream's frames as its clock writes them with --send-times; what
// analyze reads back gives the live summary's send-time figures.
TEST(ReportLines, SendTimeColumnsReadBackAsTheLiveRunsFigures)
{
    constexpr int64_t MS = 1'000'000;
    const auto sent_frame = [](uint64_t time_ns, uint64_t delay_ns, FrameStatus status, SentFacts sent) {
        PlayedFrame frame{time_ns, delay_ns, static_cast<int64_t>(time_ns), 1000, status};
        // Marks sent as filled in. Frame 4 below is built without this helper and so keeps the
        // default, which is how the loop tells it apart.
        frame.send_times = SendTimes::carried;
        frame.sent = sent;
        return frame;
    };
    // 10 ms periods. Frame 3 is 20 ms above the others' one-way delay, and
    // TCP's count rose by the write of frame 5, the first after its arrival:
    // a retransmission; frame 4 carried no send times.
    StreamRecord record{0, "192.0.2.7:50312", Arrivals::recorded, {}};
    // Frame 3 was written at 1020 ms and took 25 ms, so it arrived at 1045 ms. Frame 5, written at
    // 1050 ms, is therefore the first whose TCP count can show a retransmission from that time.
    record.frames = {
        sent_frame(10, 10, FrameStatus::ontime, facts(5 * MS, 0, 1000 * MS, 0, 0, 100)),
        sent_frame(10 * MS + 20, 20, FrameStatus::ontime, facts(6 * MS, 100'000, 1010 * MS, 0, 0, 110)),
        sent_frame(35 * MS, 15 * MS, FrameStatus::delayed, facts(25 * MS, -50'000, 1020 * MS, 0, 1500, 120)),
        PlayedFrame{35 * MS + 40, 5 * MS + 40, 35 * MS, 10, FrameStatus::delayed},
        sent_frame(40 * MS + 30, 30, FrameStatus::ontime, facts(5 * MS, 2 * MS, 1050 * MS, 1, 0, 400)),
    };
    std::string text(report_header(ArrivalsColumn::written, SendTimeColumns::written));
    text += stream_start_line(0, record.source);
    std::string line;
    // One judge for the whole stream, fed in playing order: it measures a frame against those
    // before it, so frame 3 gets 25 ms less the 5 ms of frame 1, 20 ms.
    SendTimeLine judge;
    std::vector<SendTimeLine::Judged> judged;
    for (size_t k = 0; k < record.frames.size(); ++k) {
        const PlayedFrame& frame = record.frames[k];
        format_report_line(line, "lab,", frame.status, 0, k + 1, frame.size_bytes, frame.time_ns, frame.delay_ns);
        append_arrival_column(line, frame.arrival_ns);
        const bool carried = frame.send_times == SendTimes::carried;
        // A frame without send times is not shown to the judge, but still gets an empty entry, so
        // that judged[k] stays the entry of frame k + 1.
        judged.push_back(carried ? judge.judge(frame.sent, frame.status, frame.delay_ns) : SendTimeLine::Judged{});
        append_send_time_columns(line, carried ? &frame.sent : nullptr, judged.back());
        text += line;
    }
    // As printed, frame 3 is blamed on the queue: the frames after it have
    // not come yet.
    EXPECT_EQ(judged[2], (SendTimeLine::Judged{uint64_t(20 * MS), DelayCause::queue}));
    RecordedOutputReader reader;
    ASSERT_TRUE(reader.add_bytes(text)) << text;
    const auto run = reader.finish();
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->send_time_columns, SendTimeColumns::written);
    ASSERT_EQ(run->streams.size(), 1u);
    EXPECT_EQ(run->streams[0].frames, record.frames) << text;
    const StreamFigures live = compute_stream_figures(record, 10 * MS, FreezeRule{});
    // Computed from the frames alone, not from the printed cause: the line for frame 3 says queue,
    // yet the figures count it as a retransmission once frame 5 is known.
    const StreamFigures again = compute_stream_figures(run->streams[0], 10 * MS, FreezeRule{});
    EXPECT_EQ(again.sent.frames, 4u);
    EXPECT_EQ(again.sent.owd_var_max_ns, uint64_t(20 * MS));
    EXPECT_EQ(again.sent.delayed_by[static_cast<size_t>(DelayCause::retransmission)], 1u);
    EXPECT_EQ(again.sent.retransmissions, 1u);
    // Covers the figures not checked one by one above, as any that is printed and differs would
    // change the line.
    EXPECT_EQ(summary_line("lab,", again), summary_line("lab,", live));
}

// Each refused case departs from a readable one in one respect, and the exact message is checked,
// line number and column name included.
TEST(ReportLines, SendTimeColumnsThatDoNotReadAreRefused)
{
    const std::string header(report_header(ArrivalsColumn::omitted, SendTimeColumns::written));
    // Eight send-time values after the six basic ones. They are all present or all empty: the
    // second case leaves out all eight and reads, while one lacking only frame_owd_ns is refused.
    const std::string good = "0,DELAYED,1,100,5,5,1000,200,0,-3,0,0,90,queue";
    struct Case {
        std::string header;
        std::string line;
        std::string why;  // empty: read
    } cases[] = {
        {header, good, ""},
        {header, "0,DELAYED,1,100,5,5,,,,,,,,", ""},
        {header, "0,ONTIME,1,100,5,5,1000,200,0,-3,0,0,90,sender",
         "line 2: a frame_cause on a frame that is not DELAYED"},
        {header, "0,DELAYED,1,100,5,5,1000,200,0,-3,0,0,90,network",
         "line 2: frame_cause is none of sender, retransmission, queue, receiver: 'network'"},
        {header, "0,DELAYED,1,100,5,5,1000,,0,-3,0,0,90,queue", "line 2: frame_owd_ns is not a whole number: ''"},
        {header, "0,DELAYED,1,100,5,5,1000,200,0,-3,4294967296,0,90,queue",
         "line 2: tcp_retransmissions is not a whole number below 2^32: '4294967296'"},
        {header, "0,DELAYED,1,100,5,5", "line 2: a frame line without the send-time columns, which its header announces"},
        {std::string(REPORT_HEADER), good, "line 2: a frame line with send-time columns, which its header does not announce"},
        {std::string(REPORT_HEADER_WITH_ARRIVALS), "0,DELAYED,1,100,5,5,7,1000,200,0,-3,0,0,90,queue",
         "line 2: a frame line with send-time columns, which its header does not announce"},
    };
    for (const Case& c : cases) {
        RecordedOutputReader reader;
        const auto added = reader.add_bytes(c.header + c.line + "\n");
        if (c.why.empty()) {
            EXPECT_TRUE(added) << c.line << ": " << added.error();
        } else {
            // A line read against expectation shows up as "read" beside the expected message, and
            // error() is asked for only when there is one.
            EXPECT_EQ(added ? std::string("read") : added.error(), c.why) << c.line;
        }
    }
}
