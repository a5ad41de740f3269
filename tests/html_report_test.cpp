// The HTML report's data: series cut down per pixel column, and JSON made
// safe inside a <script> element.
#include "analysis/html_report.hpp"
#include "analysis/json_document.hpp"
#include "analysis/report_page_text.hpp"
#include "analysis/report_series.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MS = 1'000'000;

size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<uint64_t> frames_of(const std::vector<DelayPoint>& points)
{
    std::vector<uint64_t> frames;
    for (const DelayPoint& point : points) {
        frames.push_back(point.frame);
    }
    return frames;
}

// Frames at the given times (ms), each 1000 bytes and 1 ms late, but for
// the DELAYED ones, given as frame number (from 1) and delay.
StreamRecord record_of(const std::vector<uint64_t>& times_ms, const std::vector<std::pair<uint64_t, uint64_t>>& delayed)
{
    StreamRecord record;
    for (uint64_t t : times_ms) {
        record.frames.push_back(PlayedFrame{t * MS, 1 * MS, 0, 1000, FrameStatus::ontime});
    }
    for (auto [frame, delay_ns] : delayed) {
        record.frames[frame - 1].status = FrameStatus::delayed;
        record.frames[frame - 1].delay_ns = delay_ns;
    }
    return record;
}

}  // namespace

TEST(ReportSeries, ColumnOf)
{
    struct Case {
        uint64_t x, x_end;
        size_t columns, column;
    } cases[] = {
        {0, 100, 10, 0},
        {9, 100, 10, 0},
        {10, 100, 10, 1},
        {99, 100, 10, 9},
        {100, 100, 10, 9},  // the end and beyond: the last column
        {250, 100, 10, 9},
        {5, 0, 10, 0},      // an empty axis
        {UINT64_MAX - 1, UINT64_MAX, 1200, 1199},  // no overflow in x × columns
        {UINT64_MAX / 2, UINT64_MAX, 1200, 599},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(column_of(c.x, c.x_end, c.columns), c.column) << c.x << " of " << c.x_end;
    }
}

TEST(ReportSeries, DecimateKeepsEachColumnsMinimumAndMaximum)
{
    // Axis 0..10 in 2 columns: x 0..4 and x 5..9 (and beyond).
    struct Case {
        const char* name;
        std::vector<uint64_t> xs, ys;
        std::vector<size_t> kept;
    } cases[] = {
        {"empty", {}, {}, {}},
        {"one point", {3}, {8}, {0}},
        {"two points in a column stay", {0, 1}, {3, 3}, {0, 1}},
        {"minimum then maximum", {0, 1, 2, 3, 4}, {5, 1, 9, 3, 4}, {1, 2}},
        {"maximum then minimum, in x order", {0, 1, 2}, {1, 9, 0}, {1, 2}},
        {"a flat column keeps its first point", {0, 1, 2, 5, 6, 7, 8}, {4, 4, 4, 7, 2, 9, 2}, {0, 4, 5}},
        {"the first of equal extremes", {5, 6, 7, 8}, {2, 9, 2, 9}, {0, 1}},
        {"beyond the axis: the last column", {0, 12, 13, 14}, {1, 5, 6, 7}, {0, 1, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decimate_min_max(c.xs, c.ys, 10, 2), c.kept) << c.name;
    }
}

TEST(ReportSeries, DecimatedMillionStaysWithinTwoPointsPerColumn)
{
    // A saw tooth of 1,000,000 points with one spike: 2 points per column,
    // and the spike is among them.
    std::vector<uint64_t> xs(1'000'000), ys(1'000'000);
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = i;
        ys[i] = i % 7;
    }
    ys[654'321] = 1000;
    const auto kept = decimate_min_max(xs, ys, xs.size(), 1200);
    EXPECT_LE(kept.size(), 2400u);
    EXPECT_GE(kept.size(), 2399u);
    EXPECT_NE(std::find(kept.begin(), kept.end(), 654'321u), kept.end());
}

TEST(ReportSeries, CdfSteps)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> sorted;
        size_t columns;
        std::vector<CdfStep> steps;
    } cases[] = {
        {"no frames", {}, 3, {}},
        {"repeated delay", {7, 7, 7}, 3, {{7, 3}}},
        {"zero delays count in the first column", {0, 0, 5}, 3, {{0, 2}, {5, 3}}},
        {"a step per column", {10, 100, 1000}, 2, {{10, 1}, {100, 2}, {1000, 3}}},
        // log10 over 3 decades in 2 columns: 1, 2, 3 and 4 share the first.
        {"first and last of a column", {1, 2, 3, 4, 1000}, 2, {{1, 1}, {4, 4}, {1000, 5}}},
        {"all zero", {0, 0}, 4, {{0, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cdf_steps(c.sorted, c.columns), c.steps) << c.name;
    }
}

TEST(ReportSeries, StreamSeriesOfAStallAndAFreeze)
{
    // 100 ms period; frame 4 comes 500 ms after frame 3, 400 ms late: the
    // adaptive rule's threshold after two gaps of 100 ms is 300 ms.
    const StreamRecord record =
        record_of({0, 100, 200, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500}, {{4, 400 * MS}});
    const StreamSeries all = stream_series(record, 100 * MS, FreezeRule{});
    EXPECT_EQ(all.span_ns, 1600 * MS);
    EXPECT_EQ(frames_of(all.delays), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(all.delayed, (std::vector<DelayPoint>{{4, 700 * MS, 400 * MS, FrameStatus::delayed}}));
    EXPECT_EQ(all.freezes, (std::vector<Interval>{{200 * MS, 700 * MS}}));
    // One complete second: the frames at 0 to 900 ms, 6 × 8000 bits.
    EXPECT_EQ(all.throughput, (std::vector<SecondBits>{{0, 48000}}));
    // The distribution is the link's: the ONTIME frames' 1 ms is the
    // player's own, so they count at 0.
    EXPECT_EQ(all.cdf, (std::vector<CdfStep>{{0, 11}, {400 * MS, 12}}));

    // 4 columns of 400 ms: frames 1-3 are flat (1 kept), frame 4 alone,
    // frames 5-8 flat, frames 9-12 flat too.
    const StreamSeries narrow = stream_series(record, 100 * MS, FreezeRule{}, 4);
    EXPECT_EQ(frames_of(narrow.delays), (std::vector<uint64_t>{1, 4, 5, 9}));
    EXPECT_EQ(frames_of(narrow.delayed), (std::vector<uint64_t>{4}));
}

// The one-way delay plotted is that of the frames that carried send times,
// negative ones too (a sender's clock ahead of the receiver's), cut down per
// column by their height as the delays are.
TEST(ReportSeries, OneWayDelayOfTheFramesThatCarriedSendTimes)
{
    StreamRecord record = record_of({0, 100, 200, 300, 400, 500, 600, 700}, {});
    const int64_t owd_ms[] = {-3, -1, 0, 0, 9, 2, 2, 2};
    for (size_t k = 0; k < record.frames.size(); ++k) {
        if (k == 2) {
            continue;  // a frame too small for send times
        }
        record.frames[k].send_times = SendTimes::carried;
        record.frames[k].sent.owd_ns = owd_ms[k] * static_cast<int64_t>(MS);
    }
    const auto frames = [](const std::vector<OwdPoint>& points) {
        std::vector<uint64_t> numbers;
        for (const OwdPoint& p : points) {
            numbers.push_back(p.frame);
        }
        return numbers;
    };
    const StreamSeries all = stream_series(record, 100 * MS, FreezeRule{});
    EXPECT_EQ(frames(all.owd), (std::vector<uint64_t>{1, 2, 4, 5, 6, 7, 8}));
    EXPECT_EQ(all.owd.front(), (OwdPoint{1, 0, -3 * static_cast<int64_t>(MS)}));
    // 2 columns of 400 ms: the lowest and highest of each, in order.
    EXPECT_EQ(frames(stream_series(record, 100 * MS, FreezeRule{}, 2).owd), (std::vector<uint64_t>{1, 4, 5, 6}));
    EXPECT_TRUE(stream_series(record_of({0, 100}, {}), 100 * MS, FreezeRule{}).owd.empty());
}

TEST(ReportSeries, FreezesLessThanAColumnApartAreJoined)
{
    // A fixed 250 ms threshold: freezes 200-700 ms and 800-1100 ms, 100 ms apart.
    const StreamRecord record = record_of({0, 100, 200, 700, 800, 1100, 1200}, {});
    const FreezeRule rule{250 * MS};
    EXPECT_EQ(stream_series(record, 100 * MS, rule).freezes,
              (std::vector<Interval>{{200 * MS, 700 * MS}, {800 * MS, 1100 * MS}}));
    // 4 columns of 325 ms: one band.
    EXPECT_EQ(stream_series(record, 100 * MS, rule, 4).freezes, (std::vector<Interval>{{200 * MS, 1100 * MS}}));
}

TEST(ReportSeries, ThroughputOfSecondsWithoutFramesTakesNoMemory)
{
    // Two frames 31 years apart (what a recording may hold): a billion and
    // one complete seconds, of which the first and the last have bits. The
    // series is the same as over every second, without a figure kept per
    // second.
    const StreamRecord record = record_of({0, 1'000'000'000'000}, {});
    const StreamSeries series = stream_series(record, 1'000 * MS, FreezeRule{}, 4);
    // Columns of 250,000,000.25 seconds: each keeps its first lowest second
    // and its first highest, in order.
    EXPECT_EQ(series.throughput,
              (std::vector<SecondBits>{{0, 8000}, {1, 0}, {250'000'001, 0}, {500'000'001, 0}, {750'000'001, 0},
                                       {1'000'000'000, 8000}}));

    // Few seconds: each its own column, frames or not; a column of seconds
    // keeps its first lowest and its first highest.
    EXPECT_EQ(stream_series(record_of({0, 2500, 2600}, {}), 100 * MS, FreezeRule{}).throughput,
              (std::vector<SecondBits>{{0, 8000}, {1, 0}}));
    EXPECT_EQ(stream_series(record_of({0, 1000, 1100, 3000, 5000, 5100, 5200}, {}), 100 * MS, FreezeRule{}, 2)
                  .throughput,
              (std::vector<SecondBits>{{1, 16000}, {2, 0}, {3, 8000}, {4, 0}}));
}

TEST(ReportSeries, NoFramesNoSeries)
{
    const StreamSeries series = stream_series(StreamRecord{}, 100 * MS, FreezeRule{});
    EXPECT_EQ(series.span_ns, 0u);
    EXPECT_TRUE(series.delays.empty() && series.delayed.empty() && series.freezes.empty() && series.cdf.empty() &&
                series.throughput.empty());
}

TEST(HtmlReport, ScriptSafeJson)
{
    struct Case {
        std::string json, safe;
    } cases[] = {
        {R"({"a":[1,2.5,null]})", R"({"a":[1,2.5,null]})"},
        {R"("</script><script>x()</script>")", R"("\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e")"},
        {R"("</SCRIPT")", R"("\u003c/SCRIPT")"},
        {R"("<!-- x -->")", R"("\u003c!-- x --\u003e")"},
        {R"("a & b")", R"("a \u0026 b")"},
        {"\"\xe2\x80\xa8|\xe2\x80\xa9\"", R"("\u2028|\u2029")"},
        {"\"\xe2\x80\xa7 \xc3\xa9\"", "\"\xe2\x80\xa7 \xc3\xa9\""},  // U+2027 and é stay
        {"\"\xe2\x80", "\"\xe2\x80"},                                // cut short: left as it is
        {R"("\\<")", R"("\\\u003c")"},  // an escaped backslash before "<"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(script_safe_json(c.json), c.safe) << c.json;
    }
    // What JSON.parse (here nlohmann) reads back is what was written.
    const nlohmann::json document = {{"tag", "</script><!--\xe2\x80\xa8&>\\"}, {"n", 3}};
    EXPECT_EQ(nlohmann::json::parse(script_safe_json(document.dump())), document);
}

TEST(HtmlReport, FillReportPage)
{
    struct Case {
        std::string page, data, filled;
    } cases[] = {
        {"<p>$$$REPORT_DATA$$$</p>", R"({"t":"</p>"})", R"(<p>{"t":"\u003c/p\u003e"}</p>)"},
        {"a$$$REPORT_DATA$$$b$$$REPORT_DATA$$$", "1", "a1b$$$REPORT_DATA$$$"},  // only the first
        {"no place", "1", "no place"},
        {"<i>$$$REPORT_DATA$$$", "\"$$$REPORT_DATA$$$\"", "<i>\"$$$REPORT_DATA$$$\""},  // data is not searched again
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fill_report_page(c.page, c.data), c.filled) << c.page;
    }
}

TEST(HtmlReport, TheBuiltInPageTakesTheDataInsideItsJsonScript)
{
    EXPECT_EQ(occurrences(REPORT_PAGE_TEXT, "$$$REPORT_DATA$$$"), 1u);
    EXPECT_NE(REPORT_PAGE_TEXT.find(R"(<script id="report-data" type="application/json">$$$REPORT_DATA$$$</script>)"),
              std::string_view::npos);

    // A tag that tries to end the element ends nothing.
    StreamFigures stream;
    stream.frames = 1;
    stream.series = std::make_unique<StreamSeries>();
    const RunSettings settings{60, 2, "</script><script>alert(1)</script>", std::nullopt, std::nullopt};
    ReportOrigin origin;
    origin.written_at = "2026-12-16T06:30:00Z";
    origin.source = "</script>";
    const std::string page = html_report(origin, settings, std::span(&stream, 1), Verdict{});
    EXPECT_EQ(occurrences(page, "</script>"), occurrences(REPORT_PAGE_TEXT, "</script>"));
    EXPECT_EQ(occurrences(page, "<script"), occurrences(REPORT_PAGE_TEXT, "<script"));

    const auto data = nlohmann::json::parse(report_data_json(origin, settings, std::span(&stream, 1), Verdict{}));
    EXPECT_EQ(data["figures"]["settings"]["tag"], "</script><script>alert(1)</script>");
    EXPECT_EQ(data["written_at"], "2026-12-16T06:30:00Z");
    EXPECT_EQ(data["series"][0]["span_ns"], 0);
    EXPECT_EQ(data["recorded_at"], nullptr);
}

namespace {

// 70 streams: 0 to 49 played, 50 did not, 51 to 69 have p99s of
// (index % 7) ms: 6 ms for 55, 62, 69; 5 for 54, 61, 68; 4 for 53, 60, 67;
// 3 for 52, 59, 66; ... Each carries a series whose span is its index.
std::vector<StreamFigures> many_streams()
{
    std::vector<StreamFigures> streams(70);
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].stream_idx = i;
        streams[i].frames = i == 50 ? 0 : 10;
        streams[i].delay_p99_ns = i > 50 ? (i % 7) * MS : 99 * MS;
        auto series = std::make_shared<StreamSeries>();
        series->span_ns = i;
        streams[i].series = std::move(series);
    }
    return streams;
}

// The first 50 that played, then of the rest the 10 of highest p99; of
// the three at 3 ms, 52 came first.
const std::set<size_t> PLOTTED_OF_MANY = [] {
    std::set<size_t> plotted;
    for (size_t i = 0; i < 50; ++i) {
        plotted.insert(i);
    }
    plotted.insert({52, 53, 54, 55, 60, 61, 62, 67, 68, 69});
    return plotted;
}();

}  // namespace

TEST(ReportSeries, PlotChoiceTakesTheFirstAndTheWorstAsTheyCome)
{
    // As analyze uses it: a series is made when wanted, and dropped when
    // its stream is pushed out; what is left is what is plotted.
    const std::vector<StreamFigures> streams = many_streams();
    PlotChoice choice;
    std::set<size_t> kept;
    size_t most_kept = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].frames > 0 && choice.wants(streams[i].delay_p99_ns)) {
            kept.insert(i);
        }
        if (const auto dropped = choice.add(i, streams[i].frames, streams[i].delay_p99_ns)) {
            kept.erase(*dropped);
        }
        most_kept = std::max(most_kept, kept.size());
    }
    EXPECT_EQ(kept, PLOTTED_OF_MANY);
    EXPECT_LE(most_kept, PLOTTED_FIRST + PLOTTED_WORST + 1);
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(choice.plotted(i), PLOTTED_OF_MANY.contains(i)) << i;
    }
}

TEST(HtmlReport, ManyStreamsAreTabledAllAndPlottedSome)
{
    const std::vector<StreamFigures> streams = many_streams();
    ReportOrigin origin;
    const auto data = nlohmann::json::parse(report_data_json(origin, RunSettings{}, streams, Verdict{}));
    ASSERT_EQ(data["figures"]["streams"].size(), 70u);
    ASSERT_EQ(data["series"].size(), 70u);
    for (size_t i = 0; i < streams.size(); ++i) {
        if (PLOTTED_OF_MANY.contains(i)) {
            EXPECT_EQ(data["series"][i]["span_ns"], i);
        } else {
            EXPECT_TRUE(data["series"][i].is_null()) << i;
        }
    }
    EXPECT_EQ(data["plotted"], nlohmann::json::parse(R"({"first": 50, "worst_by_p99": 10})"));
}

TEST(JsonReport, WrittenPieceByPieceAsTheWholeDocumentDumps)
{
    StreamFigures played;
    played.stream_idx = 3;
    played.source = "10.0.0.2:5000";
    played.frames = 2;
    played.buffer = std::make_shared<BufferTable>(BufferTable{{{0, 1, 0, 0}, {1, 0, 0, 16'666'666}}, 1, 1});
    StreamFigures idle;
    idle.stream_idx = 4;
    const Verdict verdict{true, {"stream 3: \"x\" <y>"}};
    for (const std::vector<StreamFigures>& streams :
         {std::vector<StreamFigures>{}, std::vector<StreamFigures>{played}, std::vector<StreamFigures>{played, idle}}) {
        // A tag that is not UTF-8 is replaced alike.
        const RunSettings settings{60, std::nullopt, "lab\xff,", 120 * MS, std::nullopt};
        for (const int indent : {-1, 2, 4}) {
            std::string text;
            write_json_document(settings, streams, verdict, indent, [&](std::string_view piece) { text += piece; });
            EXPECT_EQ(text, json_document(settings, streams, verdict)
                                .dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
                << indent << " " << streams.size();
        }
    }
}

TEST(ReportSeries, LostFramesAreMarkedApartFromDelayedOnes)
{
    // Frame 4 came 400 ms late; frame 6 (UDP) was given up 300 ms after its slot.
    StreamRecord record = record_of({0, 100, 200, 700, 800, 1200, 1300}, {{4, 400 * MS}, {6, 300 * MS}});
    record.frames[5].status = FrameStatus::lost;
    const StreamSeries series = stream_series(record, 100 * MS, FreezeRule{});
    EXPECT_EQ(series.delayed, (std::vector<DelayPoint>{{4, 700 * MS, 400 * MS, FrameStatus::delayed}}));
    EXPECT_EQ(series.lost, (std::vector<DelayPoint>{{6, 1200 * MS, 300 * MS, FrameStatus::lost}}));
}
