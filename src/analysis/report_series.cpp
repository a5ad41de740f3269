/*
 * Thins a stream's frames to what a plot of a given number of pixel columns can show, and chooses
 * which streams are plotted. stream_series takes one record through the same few steps for each
 * curve: collect times and values, let decimate_min_max pick indices, and look the frames up again
 * by those indices. Freezes, throughput and the delay distribution have their own ways of
 * thinning, because they are intervals, sums per second and a rising curve. Frames are expected in
 * order of time throughout. PlotChoice is separate and keeps state between calls: the first
 * streams that have frames, and the worst of the later ones by 99th percentile delay.
 */
#include "analysis/report_series.hpp"

#include "analysis/ideal_playout.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

// Maps x in [0, x_end) to a column by rounding down: x 250 of 1000 in 10 columns is column 2. An x
// at or past the end goes to the last column, and an empty range or no columns gives 0, which also
// keeps columns - 1 from wrapping.
size_t column_of(uint64_t x, uint64_t x_end, size_t columns)
{
    if (x_end == 0 || columns == 0) {
        return 0;
    }
    if (x >= x_end) {
        return columns - 1;
    }
    // x × columns overflows 64 bits for runs of years; 128 bits never do.
    return static_cast<size_t>(static_cast<unsigned __int128>(x) * columns / x_end);
}

// Walks runs of neighbouring points that share a column and keeps the indices of each run's lowest
// and highest y, in their original order. Values 5, 9, 2, 7 in one column keep the 9 and the 2.
// With xs ascending, a column is one run and yields at most two indices, so peaks survive however
// many points there are. The strict comparisons keep the earliest of equal values.
std::vector<size_t> decimate_min_max(std::span<const uint64_t> xs, std::span<const uint64_t> ys, uint64_t x_end,
                                     size_t columns)
{
    std::vector<size_t> kept;
    const size_t count = std::min(xs.size(), ys.size());
    for (size_t first = 0; first < count;) {
        const size_t column = column_of(xs[first], x_end, columns);
        size_t low = first;
        size_t high = first;
        size_t end = first + 1;
        for (; end < count && column_of(xs[end], x_end, columns) == column; ++end) {
            if (ys[end] < ys[low]) {
                low = end;
            }
            if (ys[end] > ys[high]) {
                high = end;
            }
        }
        if (end - first <= 2) {
            for (size_t i = first; i < end; ++i) {
                kept.push_back(i);
            }
        } else {
            kept.push_back(std::min(low, high));
            // A run of equal values has the same point as lowest and highest, which must be kept
            // only once.
            if (low != high) {
                kept.push_back(std::max(low, high));
            }
        }
        first = end;
    }
    return kept;
}

// Needs the delays in ascending order. Each distinct delay is a step, placed in a column on a
// logarithmic axis from the smallest delay above zero to the largest. At most two steps are kept
// per column.
std::vector<CdfStep> cdf_steps(std::span<const uint64_t> sorted_delays_ns, size_t columns)
{
    std::vector<CdfStep> steps;
    if (sorted_delays_ns.empty()) {
        return steps;
    }
    // Zero has no logarithm, so the axis starts at the first delay above it. If all delays are
    // zero, or all the others are equal, the span is 0 and everything falls into column 0.
    const auto least = std::upper_bound(sorted_delays_ns.begin(), sorted_delays_ns.end(), uint64_t{0});
    const double log_low = least == sorted_delays_ns.end() ? 0.0 : std::log(static_cast<double>(*least));
    const double log_span = std::log(static_cast<double>(std::max<uint64_t>(sorted_delays_ns.back(), 1))) - log_low;
    auto column = [&](uint64_t delay_ns) -> size_t {
        if (delay_ns == 0 || log_span <= 0.0) {
            return 0;
        }
        // With delays 10, 100 and 1000 in 3 columns, 100 lies at 1.5 and goes to column 1. The
        // largest delay lies at exactly 3, which the clamp below brings back to column 2.
        const double at = (std::log(static_cast<double>(delay_ns)) - log_low) / log_span * static_cast<double>(columns);
        return std::min(static_cast<size_t>(std::max(at, 0.0)), columns - 1);
    };
    // The distribution only rises: a column's lowest step is its first, its highest its last.
    size_t column_first = SIZE_MAX;  // index in steps of the current column's first step
    size_t current_column = SIZE_MAX;
    for (size_t i = 0; i < sorted_delays_ns.size();) {
        const uint64_t delay_ns = sorted_delays_ns[i];
        size_t end = i + 1;
        while (end < sorted_delays_ns.size() && sorted_delays_ns[end] == delay_ns) {
            ++end;
        }
        // The end index is also the number of delays up to and including this one: 3, 3, 8 gives
        // the steps (3, 2) and (8, 3).
        const CdfStep step{delay_ns, end};
        const size_t at = column(delay_ns);
        if (at != current_column) {
            current_column = at;
            column_first = steps.size();
            steps.push_back(step);
        } else if (steps.size() == column_first + 1) {
            steps.push_back(step);
        } else {
            // The column already holds its first step and a later one. Replacing the later one
            // leaves the column's first and last steps.
            steps.back() = step;
        }
        i = end;
    }
    return steps;
}

namespace {

// The bits of each complete second, cut down as decimate_min_max would cut
// the list of every second (0 bits where no frame played), but holding only
// the seconds that have frames: a recording's seconds may be far more than
// its frames.
std::vector<SecondBits> throughput_series(std::span<const PlayedFrame> frames, uint64_t complete_seconds,
                                          size_t columns)
{
    std::vector<SecondBits> with_frames;
    for (const PlayedFrame& frame : frames) {
        const uint64_t second = frame.time_ns / 1'000'000'000ULL;
        // Frames of the unfinished last second are left out, as its sum would look like a drop: a
        // span of 2.5 s counts seconds 0 and 1 only.
        if (second < complete_seconds) {
            with_frames.push_back(SecondBits{second, uint64_t{frame.size_bytes} * 8});
        }
    }
    // The merge below joins only neighbours, and the walk over the columns passes each entry once,
    // so both need this order.
    std::sort(with_frames.begin(), with_frames.end(),
              [](const SecondBits& a, const SecondBits& b) { return a.second < b.second; });
    size_t merged = 0;
    for (const SecondBits& entry : with_frames) {
        if (merged > 0 && with_frames[merged - 1].second == entry.second) {
            with_frames[merged - 1].bits += entry.bits;
        } else {
            // Merging in place is sound because the write position never gets ahead of the entry
            // being read.
            with_frames[merged++] = entry;
        }
    }
    with_frames.resize(merged);

    std::vector<SecondBits> kept;
    if (complete_seconds == 0 || columns == 0) {
        return kept;
    }
    // Column c holds the seconds s with c <= s × columns / complete_seconds < c + 1.
    auto first_second_of = [&](uint64_t column) {
        // Rounds up to the first second that belongs to the column: 10 seconds in 4 columns begin
        // at 0, 3, 5 and 8, and the end is 10.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(column) * complete_seconds;
        return static_cast<uint64_t>((scaled + columns - 1) / columns);
    };
    size_t next = 0;  // the first entry of with_frames not yet passed
    for (uint64_t column = 0; column < columns; ++column) {
        const uint64_t begin = first_second_of(column);
        const uint64_t end = first_second_of(column + 1);
        // With more columns than seconds some columns hold no second: 2 seconds in 4 columns leave
        // columns 1 and 3 empty.
        if (begin >= end) {
            continue;
        }
        // The column's seconds with frames, and its first second without.
        const size_t first_entry = next;
        std::optional<uint64_t> first_empty;
        uint64_t expected = begin;
        for (; next < with_frames.size() && with_frames[next].second < end; ++next) {
            // A jump past the expected second reveals the first gap. In a column of seconds 5 to 8
            // with frames in 5, 6 and 8, the 8 arrives where 7 was expected, so 7 is the first
            // empty one.
            if (!first_empty && with_frames[next].second != expected) {
                first_empty = expected;
            }
            expected = with_frames[next].second + 1;
        }
        // No gap between entries, but the column goes on after the last one, or has no entries at
        // all and is empty from its begin.
        if (!first_empty && expected < end) {
            first_empty = expected;
        }
        std::vector<SecondBits> candidates(with_frames.begin() + static_cast<ptrdiff_t>(first_entry),
                                           with_frames.begin() + static_cast<ptrdiff_t>(next));
        if (first_empty) {
            // One empty second can stand for them all, since each has 0 bits and the earliest
            // lowest is the one kept. It is inserted at its place in time, as the order of the two
            // kept seconds is taken from their positions. It also ensures that candidates is never
            // empty below.
            const auto at = std::find_if(candidates.begin(), candidates.end(),
                                         [&](const SecondBits& c) { return c.second > *first_empty; });
            candidates.insert(at, SecondBits{*first_empty, 0});
        }
        if (end - begin <= 2) {
            // Every second of the column, with frames or not.
            for (uint64_t second = begin; second < end; ++second) {
                const auto found = std::find_if(candidates.begin(), candidates.end(),
                                                [&](const SecondBits& c) { return c.second == second; });
                kept.push_back(found == candidates.end() ? SecondBits{second, 0} : *found);
            }
            continue;
        }
        // The first lowest and the first highest, in order of time.
        size_t low = 0;
        size_t high = 0;
        for (size_t i = 1; i < candidates.size(); ++i) {
            if (candidates[i].bits < candidates[low].bits) {
                low = i;
            }
            if (candidates[i].bits > candidates[high].bits) {
                high = i;
            }
        }
        kept.push_back(candidates[std::min(low, high)]);
        if (low != high) {
            kept.push_back(candidates[std::max(low, high)]);
        }
    }
    return kept;
}

}  // namespace

StreamSeries stream_series(const StreamRecord& record, uint64_t period_ns, FreezeRule rule, size_t columns)
{
    StreamSeries series;
    const auto& frames = record.frames;
    if (frames.empty()) {
        return series;
    }
    // The last frame stays on screen for one period, so frames at 0, 20 and 40 ms with a 20 ms
    // period span 60 ms.
    series.span_ns = frames.back().time_ns + period_ns;

    std::vector<uint64_t> times_ns;
    std::vector<uint64_t> delays_ns;
    times_ns.reserve(frames.size());
    delays_ns.reserve(frames.size());
    for (const PlayedFrame& frame : frames) {
        times_ns.push_back(frame.time_ns);
        delays_ns.push_back(frame.delay_ns);
    }
    // The first value is the frame's place in the record, counted from 1.
    auto point = [&](size_t i) {
        return DelayPoint{i + 1, frames[i].time_ns, frames[i].delay_ns, frames[i].status};
    };
    for (size_t i : decimate_min_max(times_ns, delays_ns, series.span_ns, columns)) {
        series.delays.push_back(point(i));
    }

    // The marks of one status, decimated as the line is.
    const auto marks_of = [&](FrameStatus status, std::vector<DelayPoint>& marks) {
        // Filtering comes before decimating, so that a marked frame competes only with others of
        // its status and is not dropped for an unmarked neighbour. The chosen k is a place in the
        // filtered list, and index leads back to the record.
        std::vector<size_t> index;
        std::vector<uint64_t> marked_times_ns;
        std::vector<uint64_t> marked_delays_ns;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].status == status) {
                index.push_back(i);
                marked_times_ns.push_back(frames[i].time_ns);
                marked_delays_ns.push_back(frames[i].delay_ns);
            }
        }
        for (size_t k : decimate_min_max(marked_times_ns, marked_delays_ns, series.span_ns, columns)) {
            marks.push_back(point(index[k]));
        }
    };
    marks_of(FrameStatus::delayed, series.delayed);
    marks_of(FrameStatus::lost, series.lost);

    std::vector<size_t> sent_index;
    std::vector<uint64_t> sent_times_ns;
    std::vector<uint64_t> owd_above_ns;  // above the least: what decimating compares
    // One-way delays are signed, as the two clocks may disagree, while decimate_min_max compares
    // unsigned values. Subtracting the least keeps their order: -5, 3, 0 become 0, 8, 5. The
    // points themselves carry the original signed delay.
    int64_t owd_min_ns = INT64_MAX;
    for (const PlayedFrame& frame : frames) {
        if (frame.send_times == SendTimes::carried) {
            owd_min_ns = std::min(owd_min_ns, frame.sent.owd_ns);
        }
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].send_times == SendTimes::carried) {
            sent_index.push_back(i);
            sent_times_ns.push_back(frames[i].time_ns);
            owd_above_ns.push_back(static_cast<uint64_t>(frames[i].sent.owd_ns - owd_min_ns));
        }
    }
    for (size_t k : decimate_min_max(sent_times_ns, owd_above_ns, series.span_ns, columns)) {
        const PlayedFrame& frame = frames[sent_index[k]];
        series.owd.push_back(OwdPoint{sent_index[k] + 1, frame.time_ns, frame.sent.owd_ns});
    }

    FreezeCounter counter(rule);
    for (size_t i = 0; i < frames.size(); ++i) {
        // A count that rises at this frame means that the gap since the previous frame was a
        // freeze. Reading frames[i - 1] relies on the first frame never raising it.
        const uint64_t before = counter.figures().count;
        counter.show(static_cast<int64_t>(frames[i].time_ns));
        if (counter.figures().count == before) {
            continue;
        }
        const Interval freeze{frames[i - 1].time_ns, frames[i].time_ns};
        // Joins a freeze to the one before when less than a column's width separates them, so the
        // list stays short enough to draw. Multiplying avoids a rounded division: with a span of
        // 1000 and 10 columns, a gap of 99 joins and a gap of 100 does not. A joined interval also
        // covers the gap, so the number of intervals can be below the number of freezes.
        const bool joins = !series.freezes.empty() &&
                           static_cast<unsigned __int128>(freeze.start_ns - series.freezes.back().end_ns) * columns <
                               series.span_ns;
        if (joins) {
            series.freezes.back().end_ns = freeze.end_ns;
        } else {
            series.freezes.push_back(freeze);
        }
    }

    series.throughput = throughput_series(frames, series.span_ns / 1'000'000'000ULL, columns);

    // The distribution is of the link's delays, as the summary's percentiles.
    delays_ns.clear();
    // Refills the vector that held the frames' own delays, which is possible only now that the
    // curves above are done with it.
    ideal_playout(record, period_ns,
                  [&](const PlayedFrame&, const IdealFrame& ideal) { delays_ns.push_back(ideal.link_late_ns); });
    // cdf_steps counts by position and takes the last delay as the largest, so it needs them
    // sorted.
    std::sort(delays_ns.begin(), delays_ns.end());
    series.cdf = cdf_steps(delays_ns, columns);
    return series;
}

// Tells, without changing anything, whether a stream with this delay would be kept if added now.
// It does not know about frames: add still passes over a stream that has none.
bool PlotChoice::wants(uint64_t delay_p99_ns) const
{
    if (first_.size() < PLOTTED_FIRST || worst_.size() < PLOTTED_WORST) {
        return true;
    }
    // A later stream must be strictly worse than the least bad kept.
    const auto least = std::min_element(worst_.begin(), worst_.end(), [](const Candidate& a, const Candidate& b) {
        return a.delay_p99_ns < b.delay_p99_ns || (a.delay_p99_ns == b.delay_p99_ns && a.index > b.index);
    });
    return delay_p99_ns > least->delay_p99_ns;
}

// Returns the stream whose plot is not needed after this call: the new one if it was not kept, or
// an earlier one it pushed out. If the least delay in a full worst_ is 5 ms, a newcomer with 5 ms
// gets its own index back, and one with 6 ms gets the index of the stream it replaces. None does
// not always mean kept, as a stream without frames also returns it.
std::optional<size_t> PlotChoice::add(size_t index, uint64_t frames, uint64_t delay_p99_ns)
{
    if (frames == 0) {
        return std::nullopt;
    }
    if (first_.size() < PLOTTED_FIRST) {
        // These places are filled in order of arrival, whatever the delay, and are not given up
        // later.
        first_.push_back(index);
        return std::nullopt;
    }
    if (!wants(delay_p99_ns)) {
        return index;
    }
    worst_.push_back(Candidate{index, delay_p99_ns});
    if (worst_.size() <= PLOTTED_WORST) {
        return std::nullopt;
    }
    // worst_ is now one over its limit. The stream dropped is never the newcomer, which wants()
    // let in only for being strictly worse than the least.
    const auto least = std::min_element(worst_.begin(), worst_.end(), [](const Candidate& a, const Candidate& b) {
        return a.delay_p99_ns < b.delay_p99_ns || (a.delay_p99_ns == b.delay_p99_ns && a.index > b.index);
    });
    // Read before the erase, which invalidates the iterator.
    const size_t dropped = least->index;
    worst_.erase(least);
    return dropped;
}

// The answer is final only after the last add: a stream among the worst can still be pushed out,
// while one among the first stays.
bool PlotChoice::plotted(size_t index) const
{
    return std::find(first_.begin(), first_.end(), index) != first_.end() ||
           std::any_of(worst_.begin(), worst_.end(), [index](const Candidate& c) { return c.index == index; });
}
