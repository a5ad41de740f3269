#include "analysis/report_series.hpp"

#include "analysis/ideal_playout.hpp"

#include <algorithm>
#include <cmath>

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
            if (low != high) {
                kept.push_back(std::max(low, high));
            }
        }
        first = end;
    }
    return kept;
}

std::vector<CdfStep> cdf_steps(std::span<const uint64_t> sorted_delays_ns, size_t columns)
{
    std::vector<CdfStep> steps;
    if (sorted_delays_ns.empty()) {
        return steps;
    }
    const auto least = std::upper_bound(sorted_delays_ns.begin(), sorted_delays_ns.end(), uint64_t{0});
    const double log_low = least == sorted_delays_ns.end() ? 0.0 : std::log(static_cast<double>(*least));
    const double log_span = std::log(static_cast<double>(std::max<uint64_t>(sorted_delays_ns.back(), 1))) - log_low;
    auto column = [&](uint64_t delay_ns) -> size_t {
        if (delay_ns == 0 || log_span <= 0.0) {
            return 0;
        }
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
        const CdfStep step{delay_ns, end};
        const size_t at = column(delay_ns);
        if (at != current_column) {
            current_column = at;
            column_first = steps.size();
            steps.push_back(step);
        } else if (steps.size() == column_first + 1) {
            steps.push_back(step);
        } else {
            steps.back() = step;
        }
        i = end;
    }
    return steps;
}

StreamSeries stream_series(const StreamRecord& record, uint64_t period_ns, FreezeRule rule, size_t columns)
{
    StreamSeries series;
    const auto& frames = record.frames;
    if (frames.empty()) {
        return series;
    }
    series.span_ns = frames.back().time_ns + period_ns;

    std::vector<uint64_t> times_ns;
    std::vector<uint64_t> delays_ns;
    times_ns.reserve(frames.size());
    delays_ns.reserve(frames.size());
    for (const PlayedFrame& frame : frames) {
        times_ns.push_back(frame.time_ns);
        delays_ns.push_back(frame.delay_ns);
    }
    auto point = [&](size_t i) {
        return DelayPoint{i + 1, frames[i].time_ns, frames[i].delay_ns, frames[i].status};
    };
    for (size_t i : decimate_min_max(times_ns, delays_ns, series.span_ns, columns)) {
        series.delays.push_back(point(i));
    }

    std::vector<size_t> delayed_index;
    std::vector<uint64_t> delayed_times_ns;
    std::vector<uint64_t> delayed_delays_ns;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].status == FrameStatus::delayed) {
            delayed_index.push_back(i);
            delayed_times_ns.push_back(frames[i].time_ns);
            delayed_delays_ns.push_back(frames[i].delay_ns);
        }
    }
    for (size_t k : decimate_min_max(delayed_times_ns, delayed_delays_ns, series.span_ns, columns)) {
        series.delayed.push_back(point(delayed_index[k]));
    }
    std::vector<uint64_t>().swap(delayed_times_ns);
    std::vector<uint64_t>().swap(delayed_delays_ns);

    FreezeCounter counter(rule);
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint64_t before = counter.figures().count;
        counter.show(static_cast<int64_t>(frames[i].time_ns));
        if (counter.figures().count == before) {
            continue;
        }
        const Interval freeze{frames[i - 1].time_ns, frames[i].time_ns};
        const bool joins = !series.freezes.empty() &&
                           static_cast<unsigned __int128>(freeze.start_ns - series.freezes.back().end_ns) * columns <
                               series.span_ns;
        if (joins) {
            series.freezes.back().end_ns = freeze.end_ns;
        } else {
            series.freezes.push_back(freeze);
        }
    }

    std::vector<uint64_t> bits;
    const uint64_t complete_seconds = series.span_ns / 1'000'000'000ULL;
    bits.resize(complete_seconds);
    for (const PlayedFrame& frame : frames) {
        const uint64_t second = frame.time_ns / 1'000'000'000ULL;
        if (second < complete_seconds) {
            bits[second] += uint64_t{frame.size_bytes} * 8;
        }
    }
    std::vector<uint64_t> seconds(complete_seconds);
    for (uint64_t s = 0; s < complete_seconds; ++s) {
        seconds[s] = s;
    }
    for (size_t s : decimate_min_max(seconds, bits, complete_seconds, columns)) {
        series.throughput.push_back(SecondBits{s, bits[s]});
    }

    // The distribution is of the link's delays, as the summary's percentiles.
    delays_ns.clear();
    ideal_playout(record, period_ns,
                  [&](const PlayedFrame&, const IdealFrame& ideal) { delays_ns.push_back(ideal.link_late_ns); });
    std::sort(delays_ns.begin(), delays_ns.end());
    series.cdf = cdf_steps(delays_ns, columns);
    return series;
}
