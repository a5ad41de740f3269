#include "receiver/stream_metrics.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t S = 1'000'000'000;

PlayoutDecision ontime(uint64_t n, int64_t slot_ns)
{
    return {n, FrameStatus::ontime, slot_ns, slot_ns, slot_ns};
}

PlayoutDecision delayed(uint64_t n, int64_t slot_ns, int64_t arrival_ns)
{
    return {n, FrameStatus::delayed, slot_ns, slot_ns, arrival_ns};
}

// The lines of text that start with prefix.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// How often text holds exactly this line.
size_t line_count(const std::string& text, const std::string& wanted)
{
    size_t count = 0;
    for (const std::string& line : lines_starting(text, wanted)) {
        count += line == wanted ? 1 : 0;
    }
    return count;
}

std::string scrape(ReceiverMetrics& metrics, uint64_t now_ns)
{
    return metrics_text(metrics.snapshot(now_ns));
}

}  // namespace

// One stream of three frames, 40 ms apart: on time, then 30 ms late, then
// on time; each shown by yux 40 µs after the rule's moment.
TEST(MetricsText, ShowsAStreamsFiguresInPrometheusText)
{
    ReceiverMetrics metrics(FreezeRule{}, "lab1,");
    auto stream = metrics.open_stream("lab1,", 0, "192.0.2.9:50312", 0);
    stream->played(ontime(1, 0), 1250, 40'000);
    stream->played(delayed(2, 40 * MS, 70 * MS), 800, 70 * MS + 40'000);
    stream->played(ontime(3, 80 * MS), 600, 80 * MS + 40'000);
    const std::string text = scrape(metrics, 100 * MS);

    const std::string labels = R"(tag="lab1,",stream="0",source="192.0.2.9:50312")";
    const std::vector<std::string> expected = {
        "yux_frames_total{" + labels + R"(,status="ontime"} 2)",
        "yux_frames_total{" + labels + R"(,status="delayed"} 1)",
        "yux_frame_bytes_total{" + labels + "} 2650",
        "yux_frame_delay_seconds_bucket{" + labels + R"(,le="0.001"} 2)",
        "yux_frame_delay_seconds_bucket{" + labels + R"(,le="0.02"} 2)",
        "yux_frame_delay_seconds_bucket{" + labels + R"(,le="0.05"} 3)",
        "yux_frame_delay_seconds_bucket{" + labels + R"(,le="+Inf"} 3)",
        "yux_frame_delay_seconds_sum{" + labels + "} 0.03",
        "yux_frame_delay_seconds_count{" + labels + "} 3",
        "yux_longest_delayed_run_frames{" + labels + "} 1",
        "yux_stream_up{" + labels + "} 1",
        R"(yux_receiver_frames_total{tag="lab1,",status="delayed"} 1)",
        R"(yux_receiver_frame_bytes_total{tag="lab1,"} 2650)",
        R"(yux_clock_late_seconds_bucket{tag="lab1,",le="0.00002"} 0)",
        R"(yux_clock_late_seconds_bucket{tag="lab1,",le="0.00005"} 3)",
        R"(yux_clock_late_seconds_sum{tag="lab1,"} 0.00012)",
        R"(yux_streams_started_total{tag="lab1,"} 1)",
        R"(yux_streams_ended_total{tag="lab1,"} 0)",
        R"(yux_streams_playing{tag="lab1,"} 1)",
        "# TYPE yux_frame_delay_seconds histogram",
        "# TYPE yux_frozen_seconds_total counter",
    };
    for (const std::string& line : expected) {
        EXPECT_EQ(line_count(text, line), 1u) << line << "\nin\n" << text;
    }
    // Every family is declared once, before its series.
    EXPECT_EQ(lines_starting(text, "# TYPE yux_frames_total ").size(), 1u);
    EXPECT_LT(text.find("# TYPE yux_frames_total"), text.find("yux_frames_total{"));
    EXPECT_TRUE(text.ends_with("\n"));
}

// A UDP stream beside a TCP one: its LOST frames and packet counts have
// series of their own, which the TCP stream does not get.
TEST(MetricsText, AUdpStreamsLostFramesAndPackets)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto tcp = metrics.open_stream("", 0, "192.0.2.9:50312", 0);
    tcp->played(ontime(1, 0), 1000, 0);
    auto udp = metrics.open_stream("", 1, "192.0.2.7:40000", 0);
    udp->played(ontime(1, 0), 2000, 0);
    // Frame 2 given up 300 ms after its slot at 40 ms; then frame 3 late.
    udp->played({2, FrameStatus::lost, 40 * MS, 40 * MS, 340 * MS}, 3000, 340 * MS);
    udp->played(delayed(3, 80 * MS, 350 * MS), 500, 350 * MS);
    udp->packets(2, 1, 4);
    const std::string text = scrape(metrics, 400 * MS);

    const std::string tcp_labels = R"(tag="",stream="0",source="192.0.2.9:50312")";
    const std::string udp_labels = R"(tag="",stream="1",source="192.0.2.7:40000")";
    for (const std::string& line : std::vector<std::string>{
             "yux_frames_total{" + udp_labels + R"(,status="lost"} 1)",
             "yux_frames_total{" + udp_labels + R"(,status="delayed"} 1)",
             // The LOST frame's 3000 bytes were never all there.
             "yux_frame_bytes_total{" + udp_labels + "} 2500",
             // The picture stalled through frames 2 and 3.
             "yux_longest_delayed_run_frames{" + udp_labels + "} 2",
             "yux_packets_lost{" + udp_labels + "} 2",
             "yux_packets_duplicated_total{" + udp_labels + "} 1",
             "yux_packets_reordered_total{" + udp_labels + "} 4",
             R"(yux_receiver_frames_total{tag="",status="lost"} 1)",
             R"(yux_receiver_packets_lost{tag=""} 2)",
             "# TYPE yux_packets_lost gauge",
             "# TYPE yux_packets_reordered_total counter",
         }) {
        EXPECT_EQ(line_count(text, line), 1u) << line << "\nin\n" << text;
    }
    EXPECT_EQ(text.find("yux_frames_total{" + tcp_labels + R"(,status="lost"})"), std::string::npos) << text;
    EXPECT_EQ(text.find("yux_packets_lost{" + tcp_labels), std::string::npos) << text;
}

// A receiver that took no UDP stream has no packet families at all.
TEST(MetricsText, NoPacketFamiliesWithoutUdpStreams)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    metrics.open_stream("", 0, "192.0.2.9:50312", 0)->played(ontime(1, 0), 1000, 0);
    const std::string text = scrape(metrics, 10 * MS);
    EXPECT_EQ(text.find("packets"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"(status="lost")"), std::string::npos) << text;
}

// le is an upper bound that includes itself.
TEST(MetricsText, DelayBucketsIncludeTheirBound)
{
    struct Case {
        uint64_t delay_ns;
        const char* first_bucket;  // the smallest le that counts it
        const char* bucket_below;  // the one before, which does not
    } cases[] = {
        {1 * MS, "0.001", nullptr},
        {1 * MS + 1, "0.002", "0.001"},
        {500 * MS, "0.5", "0.2"},
        {10 * S, "10", "5"},
        {10 * S + 1, "+Inf", "10"},
    };
    for (const Case& c : cases) {
        ReceiverMetrics metrics(FreezeRule{}, "");
        auto stream = metrics.open_stream("", 0, "192.0.2.9:1", 0);
        stream->played(delayed(1, 0, static_cast<int64_t>(c.delay_ns)), 100, c.delay_ns);
        const std::string text = scrape(metrics, 0);
        const std::string series = R"(yux_frame_delay_seconds_bucket{tag="",stream="0",source="192.0.2.9:1",le=")";
        EXPECT_EQ(line_count(text, series + c.first_bucket + "\"} 1"), 1u) << c.delay_ns;
        if (c.bucket_below) {
            EXPECT_EQ(line_count(text, series + c.bucket_below + "\"} 0"), 1u) << c.delay_ns;
        }
    }
}

TEST(MetricsText, WritesSecondsAsExactDecimals)
{
    struct Case {
        uint64_t delay_ns;
        const char* sum;
    } cases[] = {
        {0, "0"}, {1, "0.000000001"}, {1'500'000, "0.0015"}, {12 * S, "12"}, {12 * S + 340 * MS, "12.34"},
    };
    for (const Case& c : cases) {
        ReceiverMetrics metrics(FreezeRule{}, "");
        auto stream = metrics.open_stream("", 0, "s", 0);
        stream->played(delayed(1, 0, static_cast<int64_t>(c.delay_ns)), 1, c.delay_ns);
        EXPECT_EQ(line_count(scrape(metrics, 0),
                             std::string(R"(yux_frame_delay_seconds_sum{tag="",stream="0",source="s"} )") + c.sum),
                  1u)
            << c.delay_ns;
    }
}

TEST(MetricsText, EscapesLabelValues)
{
    ReceiverMetrics metrics(FreezeRule{}, R"(a"b\c)");
    const std::string text = scrape(metrics, 0);
    EXPECT_EQ(line_count(text, R"(yux_streams_started_total{tag="a\"b\\c"} 0)"), 1u) << text;
}

TEST(StreamMetrics, CountsFreezesAndTheLongestDelayedRun)
{
    // Shown at 0, 40, 80, 300 (a 220 ms gap), 340, 700 ms (a 360 ms gap),
    // with a fixed threshold of 200 ms: two freezes, 580 ms frozen. Classes
    // O D D O D D D: the longest DELAYED run is the last one, of three.
    ReceiverMetrics metrics(FreezeRule{200 * MS}, "");
    auto stream = metrics.open_stream("", 0, "s", 0);
    stream->played(ontime(1, 0), 1, 0);
    stream->played(delayed(2, 0, 40 * MS), 1, 40 * MS);
    stream->played(delayed(3, 0, 80 * MS), 1, 80 * MS);
    stream->played(ontime(4, 300 * MS), 1, 300 * MS);
    stream->played(delayed(5, 300 * MS, 340 * MS), 1, 340 * MS);
    stream->played(delayed(6, 340 * MS, 700 * MS), 1, 700 * MS);
    stream->played(delayed(7, 700 * MS, 710 * MS), 1, 710 * MS);
    const PlayoutTotals totals = stream->read();
    EXPECT_EQ(totals.freezes, 2u);
    EXPECT_EQ(totals.frozen_ns, 580 * MS);
    EXPECT_EQ(totals.longest_delayed_run_frames, 3u);
    const std::string text = scrape(metrics, 0);
    EXPECT_EQ(line_count(text, R"(yux_frozen_seconds_total{tag="",stream="0",source="s"} 0.58)"), 1u);
    EXPECT_EQ(line_count(text, R"(yux_receiver_freezes_total{tag=""} 2)"), 1u);
}

TEST(StreamMetrics, CountsMissedPageEventsPerReceiver)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto first = metrics.open_stream("", 0, "a", 0);
    auto second = metrics.open_stream("", 1, "b", 0);
    first->page_event_missed();
    second->page_event_missed();
    second->page_event_missed();
    EXPECT_EQ(line_count(scrape(metrics, 0), R"(yux_page_events_missed_total{tag=""} 3)"), 1u);
}

// What a live run's pages dropped counts under the run's tag beside what
// its clocks could not hand over, and stays counted once the run is gone.
TEST(ReceiverMetrics, CountsWhatARunsPagesMissedUnderItsTag)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto stream = metrics.open_stream("", 0, "a", 0);
    stream->page_event_missed();
    auto first_run = metrics.page_misses("");
    auto other_run = metrics.page_misses("x,");
    first_run->add(3);
    other_run->add(2);
    other_run->add(5);
    const auto missed = [&](const std::string& tag) {
        for (const ReceiverSnapshot& receiver : metrics.snapshot(0).receivers) {
            if (receiver.tag == tag) {
                return receiver.totals.page_events_missed;
            }
        }
        return uint64_t{999};
    };
    EXPECT_EQ(missed(""), 4u);
    EXPECT_EQ(missed("x,"), 7u);
    first_run.reset();
    other_run.reset();
    EXPECT_EQ(missed(""), 4u);
    EXPECT_EQ(missed("x,"), 7u);
    EXPECT_EQ(line_count(scrape(metrics, 0), R"(yux_page_events_missed_total{tag="x,"} 7)"), 1u);
}

// An ended stream's series stay a minute, then its figures live on only in
// the receiver's totals, which neither drop nor jump when it is folded.
TEST(ReceiverMetrics, FoldsEndedStreamsAfterAMinute)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto done = metrics.open_stream("", 0, "192.0.2.9:1", 0);
    done->played(delayed(1, 0, 30 * MS), 1000, 30 * MS);
    done->ended(StreamEnd::broke_off, 10 * S);
    auto playing = metrics.open_stream("", 1, "192.0.2.9:2", 0);
    playing->played(ontime(1, 0), 500, 0);

    struct Case {
        uint64_t now_ns;
        size_t shown;
    } cases[] = {{10 * S, 2}, {69 * S, 2}, {70 * S, 1}, {200 * S, 1}};
    for (const Case& c : cases) {
        const MetricsSnapshot snapshot = metrics.snapshot(c.now_ns);
        ASSERT_EQ(snapshot.streams.size(), c.shown) << c.now_ns;
        ASSERT_EQ(snapshot.receivers.size(), 1u);
        const ReceiverSnapshot& receiver = snapshot.receivers[0];
        EXPECT_EQ(receiver.totals.bytes, 1500u) << c.now_ns;
        EXPECT_EQ(receiver.totals.delayed_frames, 1u) << c.now_ns;
        EXPECT_EQ(receiver.totals.delay.count(), 2u) << c.now_ns;
        EXPECT_EQ(receiver.streams_started, 2u);
        EXPECT_EQ(receiver.streams_ended, 1u) << c.now_ns;
        EXPECT_EQ(receiver.streams_broken, 1u) << c.now_ns;
        EXPECT_EQ(receiver.streams_playing, 1u);
    }
    EXPECT_EQ(lines_starting(scrape(metrics, 200 * S), "yux_stream_up{").size(), 1u);
}

TEST(ReceiverMetrics, ShowsOnlyTheLatestEndedStreams)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    const size_t streams = MAX_SHOWN_ENDED_STREAMS + 5;
    // Ended in the reverse order of their numbers: the oldest ended ones
    // are the highest numbers.
    std::vector<std::shared_ptr<StreamMetrics>> opened;
    for (size_t i = 0; i < streams; ++i) {
        opened.push_back(metrics.open_stream("", i, "s", 0));
        opened.back()->played(ontime(1, 0), 1, 0);
    }
    for (size_t i = 0; i < streams; ++i) {
        opened[i]->ended(StreamEnd::marker, (streams - i) * MS);
    }
    const MetricsSnapshot snapshot = metrics.snapshot(1 * S);
    ASSERT_EQ(snapshot.streams.size(), MAX_SHOWN_ENDED_STREAMS);
    for (const StreamSnapshot& shown : snapshot.streams) {
        EXPECT_LT(shown.stream_idx, MAX_SHOWN_ENDED_STREAMS);
    }
    EXPECT_EQ(snapshot.receivers[0].totals.ontime_frames, streams);
    EXPECT_EQ(snapshot.receivers[0].streams_ended, streams);
    EXPECT_EQ(metrics.shown_streams(), MAX_SHOWN_ENDED_STREAMS);
}

// A live view's restart numbers streams from 0 again: a new stream under
// the labels of an ended one replaces it, so no two series share labels.
TEST(ReceiverMetrics, ANewStreamUnderAnEndedOnesLabelsReplacesIt)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto old_stream = metrics.open_stream("", 0, "192.0.2.9:7", 0);
    old_stream->played(ontime(1, 0), 10, 0);
    old_stream->ended(StreamEnd::marker, 1 * S);
    auto other = metrics.open_stream("x,", 0, "192.0.2.9:7", 2 * S);
    auto new_stream = metrics.open_stream("", 0, "192.0.2.9:7", 2 * S);
    new_stream->played(ontime(1, 0), 20, 0);
    const MetricsSnapshot snapshot = metrics.snapshot(3 * S);
    ASSERT_EQ(snapshot.streams.size(), 2u);
    EXPECT_EQ(snapshot.streams[0].tag, "x,");
    EXPECT_EQ(snapshot.streams[1].totals.bytes, 20u);
    EXPECT_EQ(snapshot.streams[1].phase, StreamPhase::playing);
    // By tag: "" and "x,".
    ASSERT_EQ(snapshot.receivers.size(), 2u);
    EXPECT_EQ(snapshot.receivers[0].tag, "");
    EXPECT_EQ(snapshot.receivers[0].totals.bytes, 30u);
    EXPECT_EQ(snapshot.receivers[0].streams_started, 2u);
    EXPECT_EQ(snapshot.receivers[1].streams_started, 1u);
}

// A clock plays while scrapes read: no count ever goes down, and the
// last scrape after the end has every frame. (Under ThreadSanitizer this
// is the race check of the publication.)
TEST(StreamMetrics, ScrapesDuringPlayoutSeeCountsThatOnlyGrow)
{
    constexpr uint64_t FRAMES = 200'000;
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto stream = metrics.open_stream("", 0, "s", 0);
    std::jthread clock([&] {
        for (uint64_t n = 1; n <= FRAMES; ++n) {
            const int64_t slot = static_cast<int64_t>(n * MS);
            stream->played(n % 7 == 0 ? delayed(n, slot, slot + 3 * MS) : ontime(n, slot), 10, n * MS);
        }
        stream->ended(StreamEnd::marker, (FRAMES + 1) * MS);
    });
    PlayoutTotals last;
    for (;;) {
        const MetricsSnapshot snapshot = metrics.snapshot(0);
        const PlayoutTotals& now = snapshot.receivers.at(0).totals;
        ASSERT_GE(now.ontime_frames, last.ontime_frames);
        ASSERT_GE(now.delayed_frames, last.delayed_frames);
        ASSERT_GE(now.bytes, last.bytes);
        ASSERT_GE(now.delay.count(), last.delay.count());
        last = now;
        if (snapshot.receivers[0].streams_ended == 1) {
            break;
        }
    }
    EXPECT_EQ(last.ontime_frames + last.delayed_frames, FRAMES);
    EXPECT_EQ(last.delayed_frames, FRAMES / 7);
    EXPECT_EQ(last.bytes, 10 * FRAMES);
    EXPECT_EQ(last.delay.count(), FRAMES);
    EXPECT_EQ(last.delay.sum_ns, FRAMES / 7 * 3 * MS);
}

// A folded stream's figures are taken again by a new stream only once no
// clock holds them, and the new stream starts from nothing.
TEST(ReceiverMetrics, ANewStreamStartsFromNothingInAFoldedOnesPlace)
{
    ReceiverMetrics metrics(FreezeRule{100 * MS}, "");
    auto played = [](StreamMetrics& stream) {
        const SentFacts sent{10 * static_cast<int64_t>(MS), 0, 0, 0, 0, 0};
        stream.played(ontime(1, 0), 1000, 5 * MS, sent);
        stream.played(delayed(2, 40 * MS, 300 * MS), 2000, 301 * MS, sent);
        stream.page_event_missed();
    };
    auto first = metrics.open_stream("", 0, "192.0.2.9:1", 0);
    played(*first);
    first->ended(StreamEnd::broke_off, 1 * S);
    StreamMetrics* const first_place = first.get();
    first.reset();  // its clock has ended
    auto held = metrics.open_stream("", 1, "192.0.2.9:2", 0);
    played(*held);
    held->ended(StreamEnd::marker, 1 * S);
    (void)metrics.snapshot(100 * S);  // both folded; held is still held by its clock

    auto next = metrics.open_stream("x,", 7, "192.0.2.9:3", 100 * S);
    auto after = metrics.open_stream("x,", 8, "192.0.2.9:4", 100 * S);
    EXPECT_EQ(next.get(), first_place);
    EXPECT_NE(after.get(), held.get());
    for (const auto& fresh : {next, after}) {
        EXPECT_EQ(fresh->read(), PlayoutTotals{});
        EXPECT_EQ(fresh->phase(), StreamPhase::playing);
        EXPECT_EQ(fresh->tag(), "x,");
    }
    EXPECT_EQ(next->stream_idx(), 7u);
    EXPECT_EQ(next->source(), "192.0.2.9:3");
    // Its freeze counter starts afresh too: a first gap is never a freeze.
    next->played(ontime(1, 500 * S), 10, 500 * S);
    EXPECT_EQ(next->read().freezes, 0u);
    // The held one keeps what its clock wrote, in nobody's series.
    EXPECT_EQ(held->read().bytes, 3000u);
    const MetricsSnapshot snapshot = metrics.snapshot(100 * S);
    ASSERT_EQ(snapshot.streams.size(), 2u);
    ASSERT_EQ(snapshot.receivers.size(), 2u);
    EXPECT_EQ(snapshot.receivers[0].totals.bytes, 6000u);
    EXPECT_EQ(snapshot.receivers[0].totals.freezes, 2u);
    EXPECT_EQ(snapshot.receivers[0].totals.page_events_missed, 2u);
    EXPECT_EQ(snapshot.receivers[0].totals.one_way_delay.count(), 4u);
    EXPECT_EQ(snapshot.receivers[0].totals.delayed_by[static_cast<size_t>(DelayCause::receiver)], 2u);
    EXPECT_EQ(snapshot.receivers[1].totals.bytes, 10u);
}

namespace {

// What a frame's send times say, in ms on the sender's wall clock.
SentFacts sent_at(int64_t write_ms, int64_t owd_ms, uint32_t retransmissions, int64_t send_late_ms = 0,
                  uint32_t notsent_bytes = 0)
{
    return SentFacts{owd_ms * static_cast<int64_t>(MS), send_late_ms * static_cast<int64_t>(MS),
                     static_cast<uint64_t>(write_ms) * MS, retransmissions, notsent_bytes, 5000};
}

}  // namespace

// Frames with send times of 5, -2 (clocks apart), 3 and 4.5 ms one-way
// delay: the negative one counts as 0, and each rises above the least so
// far by 0, 0, 5 and 6.5 ms.
TEST(MetricsText, ShowsTheOneWayDelayOfFramesWithSendTimes)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto stream = metrics.open_stream("", 0, "s", 0);
    auto plain = metrics.open_stream("", 1, "t", 0);
    const int64_t owd_us[] = {5000, -2000, 3000, 4500};
    for (size_t i = 0; i < 4; ++i) {
        const int64_t slot = static_cast<int64_t>(i * 40 * MS);
        SentFacts sent = sent_at(static_cast<int64_t>(i) * 40, 0, 0);
        sent.owd_ns = owd_us[i] * 1000;
        stream->played(ontime(i + 1, slot), 100, static_cast<uint64_t>(slot), sent);
        plain->played(ontime(i + 1, slot), 100, static_cast<uint64_t>(slot));
    }
    const std::string text = scrape(metrics, 0);
    const std::string owd = R"(yux_frame_one_way_delay_seconds_bucket{tag="",stream="0",source="s",le=")";
    const std::string variation =
        R"(yux_frame_one_way_delay_variation_seconds_bucket{tag="",stream="0",source="s",le=")";
    const std::vector<std::string> expected = {
        owd + R"(0"} 1)",
        owd + R"(0.002"} 1)",
        owd + R"(0.005"} 4)",
        R"(yux_frame_one_way_delay_seconds_sum{tag="",stream="0",source="s"} 0.0125)",
        R"(yux_frame_one_way_delay_seconds_count{tag="",stream="0",source="s"} 4)",
        variation + R"(0.0001"} 2)",
        variation + R"(0.005"} 3)",
        variation + R"(0.01"} 4)",
        R"(yux_frame_one_way_delay_variation_seconds_sum{tag="",stream="0",source="s"} 0.0115)",
        R"(yux_receiver_frame_one_way_delay_seconds_count{tag=""} 4)",
        R"(yux_receiver_frame_one_way_delay_variation_seconds_sum{tag=""} 0.0115)",
        R"(yux_delayed_frames_total{tag="",stream="0",source="s",cause="queue"} 0)",
        R"(yux_receiver_delayed_frames_total{tag="",cause="sender"} 0)",
    };
    for (const std::string& line : expected) {
        EXPECT_EQ(line_count(text, line), 1u) << line << "\nin\n" << text;
    }
    // A stream without send times has none of these series.
    EXPECT_EQ(text.find(R"(one_way_delay_seconds_count{tag="",stream="1")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"(delayed_frames_total{tag="",stream="1")"), std::string::npos) << text;
    EXPECT_EQ(lines_starting(text, "yux_delayed_frames_total{").size(), 4u);
}

// Each DELAYED frame is blamed, in this order, on the sender, a
// retransmission, the queue or the receiver; the retransmission is TCP's
// count rising by the first frame written after the frame arrived.
TEST(StreamMetrics, BlamesEachDelayedFrameOnItsCause)
{
    struct Frame {
        uint64_t late_ms;  // 0: ONTIME
        SentFacts sent;
    };
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        std::array<uint64_t, DELAY_CAUSES> by_cause;  // sender, retransmission, queue, receiver
    };
    // Frame 2 is written at 40 ms and arrives at 50 ms on the sender's clock.
    const Case cases[] = {
        {"a write late by half the lateness, nothing unsent before it",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 10, 0, 15)}}, {1, 0, 0, 0}},
        {"a late write behind unsent bytes is not the sender's",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 10, 0, 15, 3000)}}, {0, 0, 0, 1}},
        {"a write late by less than half",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 10, 0, 14)}}, {0, 0, 0, 1}},
        {"TCP's count rose by the first frame written after it arrived",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 10, 0)}, {0, sent_at(45, 10, 0)}, {0, sent_at(60, 10, 1)}},
         {0, 1, 0, 0}},
        {"a rise after that frame is another frame's",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 10, 0)}, {0, sent_at(50, 10, 0)}, {0, sent_at(60, 10, 1)}},
         {0, 0, 0, 1}},
        {"no frame written after its arrival: the stream's last one decides",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 10, 0)}, {0, sent_at(45, 10, 2)}}, {0, 1, 0, 0}},
        {"one-way delay up by half the lateness: the queue",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 25, 0)}, {0, sent_at(80, 10, 0)}}, {0, 0, 1, 0}},
        {"up by less: the receiver",
         {{0, sent_at(0, 10, 0)}, {30, sent_at(40, 24, 0)}, {0, sent_at(80, 10, 0)}}, {0, 0, 0, 1}},
        // Written before frame 2 arrived at 70 ms, frame 3 lowers the least
        // one-way delay to 5 ms: frame 2 is then 25 ms above it.
        {"the least one-way delay known when it is decided",
         {{0, sent_at(0, 20, 0)}, {30, sent_at(40, 30, 0)}, {0, sent_at(50, 5, 0)}, {0, sent_at(80, 5, 0)}},
         {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        ReceiverMetrics metrics(FreezeRule{}, "");
        auto stream = metrics.open_stream("", 0, "s", 0);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const int64_t slot = static_cast<int64_t>(i * 40 * MS);
            const Frame& frame = c.frames[i];
            const PlayoutDecision decision = frame.late_ms == 0
                                                 ? ontime(i + 1, slot)
                                                 : delayed(i + 1, slot, slot + static_cast<int64_t>(frame.late_ms * MS));
            stream->played(decision, 100, static_cast<uint64_t>(decision.shown_ns), frame.sent);
        }
        stream->ended(StreamEnd::marker, 1 * S);
        EXPECT_EQ(stream->read().delayed_by, c.by_cause) << c.what;
        EXPECT_EQ(metrics.snapshot(1 * S).receivers.at(0).totals.delayed_by, c.by_cause) << c.what;
    }
}

// A DELAYED frame's cause is counted once a frame written after it arrived
// has come, or at the stream's end, never before.
TEST(StreamMetrics, CountsACauseOnceItIsDecided)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto stream = metrics.open_stream("", 0, "s", 0);
    const auto counted = [&] {
        const auto by = stream->read().delayed_by;
        return by[0] + by[1] + by[2] + by[3];
    };
    stream->played(ontime(1, 0), 100, 0, sent_at(0, 10, 0));
    stream->played(delayed(2, 40 * MS, 70 * MS), 100, 70 * MS, sent_at(40, 10, 0));  // arrives at 50 ms
    stream->played(delayed(3, 80 * MS, 100 * MS), 100, 100 * MS, sent_at(48, 10, 0));  // arrives at 58 ms
    EXPECT_EQ(counted(), 0u);
    stream->played(ontime(4, 120 * MS), 100, 120 * MS, sent_at(55, 10, 0));  // after frame 2's arrival only
    EXPECT_EQ(counted(), 1u);
    stream->ended(StreamEnd::broke_off, 1 * S);
    EXPECT_EQ(counted(), 2u);
}

// "t" and i: built piece by piece, since g++ 12 warns falsely on "t" + number.
std::string tag_number(size_t i)
{
    std::string tag = "t";
    tag += std::to_string(i);
    return tag;
}

// Tags t0, t1, ... each used by one stream of 10 × (i + 1) bytes: beyond
// the bound the least lately used go into the command line's tag "dut,",
// unless a stream of theirs still plays; every byte is still counted once.
TEST(ReceiverMetrics, ShowsOnlyTheLatestTags)
{
    ASSERT_EQ(MAX_SHOWN_TAGS, 10u);
    struct Case {
        const char* what;
        size_t tags;
        bool first_plays;  // t0's stream has not ended
        std::vector<std::string> shown;
        uint64_t own_bytes;
        uint64_t own_started;
    };
    const Case cases[] = {
        {"up to the bound, all", 9, false, {"dut,", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}, 0, 0},
        {"three past it: the three oldest folded", 12, false,
         {"dut,", "t10", "t11", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}, 10 + 20 + 30, 3},
        {"a tag whose stream plays stays", 12, true,
         {"dut,", "t0", "t10", "t11", "t4", "t5", "t6", "t7", "t8", "t9"}, 20 + 30 + 40, 3},
    };
    for (const Case& c : cases) {
        ReceiverMetrics metrics(FreezeRule{}, "dut,");
        uint64_t all_bytes = 0;
        std::shared_ptr<StreamMetrics> first;
        for (size_t i = 0; i < c.tags; ++i) {
            auto stream = metrics.open_stream(tag_number(i), 0, "s", i * S);
            stream->played(ontime(1, 0), 10 * (i + 1), 0);
            all_bytes += 10 * (i + 1);
            if (i == 0 && c.first_plays) {
                first = stream;
            } else {
                stream->ended(StreamEnd::marker, i * S);
            }
        }
        const MetricsSnapshot snapshot = metrics.snapshot(c.tags * S);
        std::vector<std::string> shown;
        uint64_t bytes = 0;
        for (const ReceiverSnapshot& receiver : snapshot.receivers) {
            shown.push_back(receiver.tag);
            bytes += receiver.totals.bytes;
        }
        EXPECT_EQ(shown, c.shown) << c.what;
        EXPECT_EQ(bytes, all_bytes) << c.what;
        EXPECT_EQ(snapshot.receivers.at(0).totals.bytes, c.own_bytes) << c.what;
        EXPECT_EQ(snapshot.receivers.at(0).streams_started, c.own_started) << c.what;
        EXPECT_EQ(snapshot.receivers.at(0).streams_ended, c.own_started) << c.what;
        // A folded tag's streams are no longer shown either.
        for (const StreamSnapshot& stream : snapshot.streams) {
            EXPECT_NE(std::find(shown.begin(), shown.end(), stream.tag), shown.end()) << c.what << stream.tag;
        }
        EXPECT_EQ(lines_starting(metrics_text(snapshot), "yux_streams_started_total{").size(), c.shown.size());
    }
}

// Once its stream has ended, a tag kept for it goes at the next tag's use;
// a folded tag used again starts from nothing, and what a run's pages miss
// follows its tag into the command line's.
TEST(ReceiverMetrics, FoldsAKeptTagOnceItsStreamEnds)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto kept = metrics.open_stream("t0", 0, "s", 0);
    kept->played(ontime(1, 0), 7, 0);
    auto kept_run = metrics.page_misses("t0");
    kept_run->add(4);
    for (size_t i = 1; i < MAX_SHOWN_TAGS + 2; ++i) {
        metrics.open_stream(tag_number(i), 0, "s", 0)->ended(StreamEnd::marker, 0);
    }
    // "", t0 and the 8 latest.
    MetricsSnapshot snapshot = metrics.snapshot(0);
    ASSERT_EQ(snapshot.receivers.size(), MAX_SHOWN_TAGS);
    EXPECT_EQ(snapshot.receivers[1].tag, "t0");
    EXPECT_EQ(snapshot.receivers[0].totals.bytes, 0u);
    kept->ended(StreamEnd::marker, 0);
    metrics.open_stream("t99", 0, "s", 0);
    snapshot = metrics.snapshot(0);
    ASSERT_EQ(snapshot.receivers.size(), MAX_SHOWN_TAGS);
    EXPECT_EQ(snapshot.receivers[0].tag, "");
    EXPECT_EQ(snapshot.receivers[0].totals.bytes, 7u);
    kept_run->add(1);
    EXPECT_EQ(metrics.snapshot(0).receivers[0].totals.page_events_missed, 5u);
    kept_run.reset();
    metrics.open_stream("t0", 3, "s", 0)->played(ontime(1, 0), 2, 0);
    snapshot = metrics.snapshot(0);
    EXPECT_EQ(snapshot.receivers[0].totals.page_events_missed, 5u);
    const auto again = std::find_if(snapshot.receivers.begin(), snapshot.receivers.end(),
                                    [](const ReceiverSnapshot& receiver) { return receiver.tag == "t0"; });
    ASSERT_NE(again, snapshot.receivers.end());
    EXPECT_EQ(again->totals.bytes, 2u);
    EXPECT_EQ(again->streams_started, 1u);
}

// A receiver's wall clock an hour ahead of the sender's puts every arrival
// after every later write: no frame ever decides another, and past the
// bound the oldest waiting are decided on the latest frame.
TEST(StreamMetrics, BoundsTheDelayedFramesWaitingForTheirCause)
{
    ReceiverMetrics metrics(FreezeRule{}, "");
    auto stream = metrics.open_stream("", 0, "s", 0);
    const int64_t hour_ms = 3'600'000;
    const uint64_t frames = MAX_UNDECIDED_CAUSES + 10;
    for (uint64_t n = 1; n <= frames; ++n) {
        const int64_t slot = static_cast<int64_t>(n * 10 * MS);
        stream->played(delayed(n, slot, slot + static_cast<int64_t>(5 * MS)), 100, 0,
                       sent_at(static_cast<int64_t>(n), hour_ms, n > 5 ? 1 : 0));
    }
    const auto by = stream->read().delayed_by;
    // Frames 1 to 5 saw TCP's count rise by the latest frame; 6 to 10 did not.
    EXPECT_EQ(by[static_cast<size_t>(DelayCause::retransmission)], 5u);
    EXPECT_EQ(by[0] + by[1] + by[2] + by[3], 10u);
    stream->ended(StreamEnd::marker, 1 * S);
    const auto all = stream->read().delayed_by;
    EXPECT_EQ(all[0] + all[1] + all[2] + all[3], frames);
}
