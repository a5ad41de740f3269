#include "analysis/send_times.hpp"
#include "analysis/stream_figures.hpp"

#include <gtest/gtest.h>

namespace {

constexpr int64_t MS = 1'000'000;

SentFacts facts(int64_t send_late_ns, uint32_t notsent_bytes)
{
    SentFacts sent;
    sent.send_late_ns = send_late_ns;
    sent.notsent_bytes = notsent_bytes;
    return sent;
}

// A played frame that carried send times: written at write_ms on the
// sender's wall clock, owd_ms on the way.
PlayedFrame sent_frame(FrameStatus status, int64_t write_ms, int64_t owd_ms, int64_t late_us, uint32_t retrans)
{
    PlayedFrame frame{0, 0, 0, 1000, status};
    frame.send_times = SendTimes::carried;
    frame.sent.owd_ns = owd_ms * MS;
    frame.sent.send_late_ns = late_us * 1000;
    frame.sent.write_start_wall_ns = static_cast<uint64_t>(write_ms * MS);
    frame.sent.retransmissions = retrans;
    frame.sent.rtt_us = static_cast<uint32_t>(100 + retrans);
    return frame;
}

}  // namespace

TEST(DelayCause, BlamesThePartThatAccountsForHalfTheLateness)
{
    struct Case {
        const char* what;
        SentFacts sent;
        uint64_t above_min_ns;
        bool retransmitted;
        DelayCause cause;
    } cases[] = {
        {"left 6 of 10 ms late", facts(6 * MS, 0), 0, false, DelayCause::sender},
        {"left exactly half late", facts(5 * MS, 0), 0, false, DelayCause::sender},
        {"the sender before a retransmission", facts(6 * MS, 0), 0, true, DelayCause::sender},
        {"left late behind unsent bytes: the network held it", facts(8 * MS, 5000), 9 * MS, false,
         DelayCause::queue},
        {"left a little late, retransmitted", facts(4 * MS, 0), 0, true, DelayCause::retransmission},
        {"retransmission before the queue", facts(0, 0), 9 * MS, true, DelayCause::retransmission},
        {"one-way delay 5 ms above its minimum", facts(0, 0), 5 * MS, false, DelayCause::queue},
        {"early write, in the kernel in time", facts(-3 * MS, 0), 4 * MS, false, DelayCause::receiver},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(delay_cause(c.sent, 10 * MS, c.above_min_ns, c.retransmitted), c.cause) << c.what;
    }
    EXPECT_EQ(delay_cause_name(DelayCause::retransmission), "retransmission");
    EXPECT_EQ(delay_cause_name(DelayCause::receiver), "receiver");
}

// Four frames 10 ms apart, the third 20 ms above the others' one-way delay
// and DELAYED; one frame between them said nothing. Whether TCP's count rose
// by the time a frame written after its arrival left decides between a
// retransmission and a queue.
TEST(SendTimeFigures, OneWayDelayItsRiseAndTheCauseOfEachLateFrame)
{
    const FrameStatus ON = FrameStatus::ontime;
    const FrameStatus LATE = FrameStatus::delayed;
    struct Case {
        const char* what;
        uint32_t last_retransmissions;
        DelayCause cause;
    } cases[] = {
        {"count rose after it arrived", 1, DelayCause::retransmission},
        {"count stayed", 0, DelayCause::queue},
    };
    for (const Case& c : cases) {
        const std::vector<PlayedFrame> frames = {
            sent_frame(ON, 1000, 5, 0, 0),
            sent_frame(ON, 1010, 5, 100, 0),
            PlayedFrame{0, 0, 0, 10, ON},
            sent_frame(LATE, 1020, 25, -50, 0),
            sent_frame(ON, 1030, 7, 2000, c.last_retransmissions),
        };
        const std::vector<uint64_t> link_late_ns = {0, 0, 0, 15 * MS, 0};
        const SendTimeFigures f = send_time_figures(frames, link_late_ns);
        EXPECT_EQ(f.frames, 4u) << c.what;
        EXPECT_EQ(f.owd_min_ns, 5 * MS);
        EXPECT_EQ(f.owd_p50_ns, 5 * MS);
        EXPECT_EQ(f.owd_p99_ns, 25 * MS);
        EXPECT_EQ(f.owd_max_ns, 25 * MS);
        EXPECT_EQ(f.owd_var_p50_ns, 0u);
        EXPECT_EQ(f.owd_var_p99_ns, uint64_t(20 * MS));
        EXPECT_EQ(f.owd_var_max_ns, uint64_t(20 * MS));
        // 0, 0.1 ms, early (0) and 2 ms late.
        EXPECT_EQ(f.send_late_p50_ns, 0u);
        EXPECT_EQ(f.send_late_p99_ns, 2'000'000u);
        EXPECT_EQ(f.retransmissions, c.last_retransmissions);
        EXPECT_EQ(f.rtt_p99_us, 100u + c.last_retransmissions);
        std::array<uint64_t, DELAY_CAUSES> by{};
        by[static_cast<size_t>(c.cause)] = 1;
        EXPECT_EQ(f.delayed_by, by) << c.what;
    }
}

// The count a frame carries was read before its wait, after the frame
// before it was written. The first reading after a frame's arrival is the
// one of the frame after the first frame written after it: a rise there is
// the retransmission the frame waited for (the frame written first after
// it may have read the count before it arrived); a rise only later is not.
TEST(SendTimeFigures, ARetransmissionIsSeenInTheFirstCountReadAfterTheArrival)
{
    struct Case {
        const char* what;
        uint32_t count_at_1030, count_at_1040, count_at_1050;
        DelayCause cause;
    } cases[] = {
        {"read at 1030 before the arrival: stale", 0, 3, 3, DelayCause::retransmission},
        {"risen by 1030 already", 3, 3, 3, DelayCause::retransmission},
        {"risen only after 1040's reading", 0, 0, 3, DelayCause::queue},
    };
    for (const Case& c : cases) {
        const std::vector<PlayedFrame> frames = {
            sent_frame(FrameStatus::ontime, 1000, 2, 0, 0),
            sent_frame(FrameStatus::delayed, 1010, 12, 0, 0),  // arrives at 1022
            sent_frame(FrameStatus::ontime, 1020, 2, 0, 0),
            sent_frame(FrameStatus::ontime, 1030, 2, 0, c.count_at_1030),  // first written after 1022
            sent_frame(FrameStatus::ontime, 1040, 2, 0, c.count_at_1040),  // its count read after 1030's write
            sent_frame(FrameStatus::ontime, 1050, 2, 0, c.count_at_1050),
        };
        const SendTimeFigures f = send_time_figures(frames, std::vector<uint64_t>{0, 9 * MS, 0, 0, 0, 0});
        std::array<uint64_t, DELAY_CAUSES> by{};
        by[static_cast<size_t>(c.cause)] = 1;
        EXPECT_EQ(f.delayed_by, by) << c.what;
    }
}

TEST(SendTimeFigures, SummaryLineNamesThemOnlyWhenFramesCarriedThem)
{
    StreamRecord without{0, "", Arrivals::absent, {PlayedFrame{0, 0, 0, 100, FrameStatus::ontime}}};
    const std::string plain = summary_line("", compute_stream_figures(without, 10 * MS, FreezeRule{}));
    EXPECT_EQ(plain.find("owd"), std::string::npos) << plain;

    StreamRecord with = without;
    with.frames[0].send_times = SendTimes::carried;
    with.frames[0].sent.owd_ns = -2 * MS;  // clocks not synchronised
    const std::string line = summary_line("", compute_stream_figures(with, 10 * MS, FreezeRule{}));
    EXPECT_NE(line.find(",send_times_frames=1,owd_min_ns=-2000000,owd_p50_ns=-2000000,"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(",delayed_sender=0,delayed_retransmission=0,delayed_queue=0,delayed_receiver=0\n"))
        << line;
}

// A line is judged with the frames so far: its variation above the lowest
// one-way delay yet, a retransmission once the count rose since the frame
// before it was written.
TEST(SendTimeLine, JudgesEachLineWithTheFramesSoFar)
{
    const FrameStatus ON = FrameStatus::ontime;
    const FrameStatus LATE = FrameStatus::delayed;
    struct Step {
        FrameStatus status;
        int64_t owd_ms;
        uint32_t retransmissions;
        int64_t late_ms;
        uint64_t var_ms;
        std::optional<DelayCause> cause;
    } steps[] = {
        {LATE, 9, 0, 10, 0, DelayCause::receiver},        // the first frame: nothing to rise above
        {ON, 4, 0, 0, 0, std::nullopt},                   // a new minimum
        {LATE, 12, 0, 10, 8, DelayCause::queue},
        {LATE, 5, 2, 10, 1, DelayCause::retransmission},  // bytes ahead of it were resent
        {LATE, 5, 2, 10, 1, DelayCause::receiver},        // the count stayed
        {ON, 7, 3, 0, 3, std::nullopt},
    };
    SendTimeLine line;
    for (size_t k = 0; k < std::size(steps); ++k) {
        const Step& s = steps[k];
        SentFacts sent;
        sent.owd_ns = s.owd_ms * MS;
        sent.retransmissions = s.retransmissions;
        const SendTimeLine::Judged judged = line.judge(sent, s.status, static_cast<uint64_t>(s.late_ms * MS));
        EXPECT_EQ(judged.owd_var_ns, static_cast<uint64_t>(s.var_ms * MS)) << "frame " << k + 1;
        EXPECT_EQ(judged.cause, s.cause) << "frame " << k + 1;
    }
    EXPECT_EQ(delay_cause_of("queue"), DelayCause::queue);
    EXPECT_EQ(delay_cause_of("Queue"), std::nullopt);
}
