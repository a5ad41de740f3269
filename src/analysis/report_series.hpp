// What a stream's plots in the HTML report draw: its played frames cut down
// to what a plot of REPORT_COLUMNS pixel columns can show, so that a run of
// a million frames stays a small file.
#pragma once

#include "analysis/freezes.hpp"
#include "analysis/played_frame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The widest plot the report draws, in pixel columns.
inline constexpr size_t REPORT_COLUMNS = 1200;

// The column of x on an axis from 0 to x_end split into columns; x_end and
// beyond fall in the last one. x_end 0 puts everything in column 0.
size_t column_of(uint64_t x, uint64_t x_end, size_t columns);

// Which of the points (xs never decreasing) a plot keeps: in each column the
// first point of the smallest y and the first of the largest, in the order
// of xs (a column of one or two points keeps them all). Drawn as one line,
// the kept points cover every pixel the full series would.
std::vector<size_t> decimate_min_max(std::span<const uint64_t> xs, std::span<const uint64_t> ys, uint64_t x_end,
                                     size_t columns);

struct DelayPoint {
    uint64_t frame = 0;  // the frame's number, from 1
    uint64_t time_ns = 0;
    uint64_t delay_ns = 0;
    FrameStatus status = FrameStatus::ontime;
    bool operator==(const DelayPoint&) const = default;
};

// A frame's one-way delay, for the frames that carried send times.
struct OwdPoint {
    uint64_t frame = 0;  // the frame's number, from 1
    uint64_t time_ns = 0;
    int64_t owd_ns = 0;
    bool operator==(const OwdPoint&) const = default;
};

struct Interval {
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    bool operator==(const Interval&) const = default;
};

// One step of the delay distribution: frames_at_most frames had a delay of
// at most delay_ns.
struct CdfStep {
    uint64_t delay_ns = 0;
    uint64_t frames_at_most = 0;
    bool operator==(const CdfStep&) const = default;
};

struct SecondBits {
    uint64_t second = 0;  // from the stream's playout start
    uint64_t bits = 0;
    bool operator==(const SecondBits&) const = default;
};

struct StreamSeries {
    uint64_t span_ns = 0;                // the playing time: the last frame's time plus one period
    std::vector<DelayPoint> delays;      // every frame, decimated over [0, span_ns)
    std::vector<DelayPoint> delayed;     // the DELAYED frames, decimated the same way
    std::vector<DelayPoint> lost;        // the LOST frames (UDP), decimated the same way
    std::vector<Interval> freezes;       // from the frame before to the frame after; those less
                                         // than a column apart joined
    std::vector<CdfStep> cdf;            // decimated over a log axis from the least non-zero delay
    std::vector<SecondBits> throughput;  // every complete second of playout, decimated
    std::vector<OwdPoint> owd;           // the frames that carried send times, decimated as delays
};

// The steps of the distribution of delays (sorted), one per distinct delay,
// kept as decimate_min_max keeps points over a log axis from the least
// non-zero delay to the largest (a delay of 0 counts in the first column).
std::vector<CdfStep> cdf_steps(std::span<const uint64_t> sorted_delays_ns, size_t columns);

StreamSeries stream_series(const StreamRecord& record, uint64_t period_ns, FreezeRule rule,
                           size_t columns = REPORT_COLUMNS);

// A report of many streams plots some of them: the first PLOTTED_FIRST
// streams that played frames, and of the others the PLOTTED_WORST of
// highest delay p99 (the earlier stream on a tie). Its table lists them all.
inline constexpr size_t PLOTTED_FIRST = 50;
inline constexpr size_t PLOTTED_WORST = 10;

// Chooses the plotted streams as they come, one at a time, so that a run
// keeps at most PLOTTED_FIRST + PLOTTED_WORST series at once.
class PlotChoice {
public:
    // Whether a stream that played frames, with this p99, would be plotted
    // if it came next.
    bool wants(uint64_t delay_p99_ns) const;

    // Takes the next stream (index counts every stream, played or not).
    // Returns the index of a stream no longer plotted, whose series may go.
    std::optional<size_t> add(size_t index, uint64_t frames, uint64_t delay_p99_ns);

    // Whether the stream of index is plotted, once every stream was added.
    bool plotted(size_t index) const;

private:
    struct Candidate {
        size_t index;
        uint64_t delay_p99_ns;
    };
    std::vector<size_t> first_;
    std::vector<Candidate> worst_;
};
