/*
 * Feeds finished streams to RunSummaries and checks its two outputs: text handed to the print
 * callback for each stream, and the figures that finish() returns once all streams are in.
 * Optional parts of the figures are pointers, null when the stream had no recorded arrivals or
 * plot series were not requested. Times are in nanoseconds.
 */
#include "receiver/stream_summary.hpp"

#include <gtest/gtest.h>

#include <mutex>

TEST(RunSummaries, PrintsEachStreamAsItEndsAndKeepsFiguresByNumber)
{
    // Streams end in any order; each is printed as it comes, and the figures
    // come back by stream number. Stream k plays k + 1 frames of 1250 bytes
    // at 10 fps, arrivals recorded for stream 1 only.
    std::mutex mutex;
    std::vector<std::string> printed;
    // The label carries its own comma, since it is put directly before the stream number, as in
    // "lab,2,SUMMARY". The callback locks while appending, but the checks below read the list
    // without the lock, so they rely on no printing after finish() returns.
    RunSummaries summaries("lab,", 100'000'000, FreezeRule{}, [&](std::string_view text) {
        std::lock_guard lock(mutex);
        printed.emplace_back(text);
    });
    // Out of numeric order on purpose: printed[0] belongs to stream 2, while figures[0] belongs to
    // stream 0.
    for (uint64_t stream : {2u, 0u, 1u}) {
        StreamRecord record{stream, "10.0.0.2:500" + std::to_string(stream),
                            stream == 1 ? Arrivals::recorded : Arrivals::absent, {}};
        for (uint64_t n = 0; n <= stream; ++n) {
            record.frames.push_back(PlayedFrame{n * 100'000'000, 0, 0, 1250, FrameStatus::ontime});
        }
        summaries.stream_ended(std::move(record));
    }
    const std::vector<StreamFigures> figures = summaries.finish();
    ASSERT_EQ(figures.size(), 3u);
    for (uint64_t stream = 0; stream < 3; ++stream) {
        EXPECT_EQ(figures[stream].stream_idx, stream);
        EXPECT_EQ(figures[stream].frames, stream + 1);
        EXPECT_EQ(figures[stream].source, "10.0.0.2:500" + std::to_string(stream));
        EXPECT_EQ(figures[stream].buffer != nullptr, stream == 1);
    }
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_TRUE(printed[0].starts_with("lab,2,SUMMARY,frames=3,")) << printed[0];
    EXPECT_TRUE(printed[1].starts_with("lab,0,SUMMARY,frames=1,")) << printed[1];
    // Stream 1 with its buffer table: 11 rows and the depths it needs.
    EXPECT_TRUE(printed[2].starts_with("lab,1,SUMMARY,frames=2,")) << printed[2];
    // One summary line, 11 table rows and one line of depths make 13 newlines.
    EXPECT_EQ(std::count(printed[2].begin(), printed[2].end(), '\n'), 13);
    EXPECT_NE(printed[2].find("\nlab,1,BUFFER_NEEDED,depth_for_zero_delayed=0,"), std::string::npos) << printed[2];
}

TEST(RunSummaries, KeepsPlotSeriesOnlyWhenAsked)
{
    // 3 frames of 1250 bytes at 10 fps, the second DELAYED by 50 ms.
    for (const PlotSeries plots : {PlotSeries::skipped, PlotSeries::kept}) {
        RunSummaries summaries("", 100'000'000, FreezeRule{}, [](std::string_view) {}, plots);
        StreamRecord record{0, "10.0.0.2:5000", Arrivals::absent, {}};
        // At 100 ms a frame the second is due at 100 ms but plays at 150; the third is back on
        // time at 200, so the delay does not carry over.
        record.frames = {PlayedFrame{0, 0, 0, 1250, FrameStatus::ontime},
                         PlayedFrame{150'000'000, 50'000'000, 0, 1250, FrameStatus::delayed},
                         PlayedFrame{200'000'000, 0, 0, 1250, FrameStatus::ontime}};
        summaries.stream_ended(std::move(record));
        const std::vector<StreamFigures> figures = summaries.finish();
        ASSERT_EQ(figures.size(), 1u);
        ASSERT_EQ(figures[0].series != nullptr, plots == PlotSeries::kept);
        if (figures[0].series) {
            // The last frame starts at 200 ms and its own 100 ms interval counts too, giving 300
            // ms.
            EXPECT_EQ(figures[0].series->span_ns, 300'000'000u);
            EXPECT_EQ(figures[0].series->delays.size(), 3u);
            // Frames are numbered from one here, so the second frame is 2. Only the late frame is
            // listed, whereas delays has an entry for all three.
            EXPECT_EQ(figures[0].series->delayed,
                      (std::vector<DelayPoint>{{2, 150'000'000, 50'000'000, FrameStatus::delayed}}));
        }
    }
}
