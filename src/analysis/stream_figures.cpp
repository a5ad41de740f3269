/*
 * Reduces one stream's record to its figures and prints them as comma-separated lines.
 * sum_up_stream runs the whole path: compute_stream_figures replays the frames through
 * ideal_playout, adds a wait still open at the end and takes the percentiles; the plots callback
 * then decides from the figures whether the series are made; last, three functions turn the
 * figures into text. Those functions only read the figures, so a value must be final before they
 * run.
 */
#include "analysis/stream_figures.hpp"

#include "analysis/ideal_playout.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace {

// The p-th percentile (0 < p <= 100) by nearest rank; values is reordered.
uint64_t nearest_rank(std::vector<uint64_t>& values, unsigned p)
{
    if (values.empty()) {
        return 0;
    }
    // Rounds the rank up: 10 values at p 99 give (990 + 99) / 100 = 10, the largest, and at p 50
    // (500 + 99) / 100 = 5, the fifth smallest.
    const size_t rank = std::max<size_t>((values.size() * p + 99) / 100, 1);
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(rank - 1), values.end());
    return values[rank - 1];
}

// Works in long double because bytes * 8 * 1e9 would pass 64 bits from about 2.3 GB on. 125000
// bytes over 1e9 ns give 1000000; an empty span gives 0 and no division.
uint64_t bits_per_second(uint64_t bytes, long double span_ns)
{
    return span_ns > 0 ? static_cast<uint64_t>(static_cast<long double>(bytes) * 8.0L * 1e9L / span_ns) : 0;
}

void append_field(std::string& out, std::string_view name, uint64_t value)
{
    // The largest uint64_t has 20 digits, so to_chars always fits; it writes no terminator, hence
    // the append up to the returned end.
    char digits[24];
    out += ',';
    out += name;
    out += '=';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_signed(std::string& out, std::string_view name, int64_t value)
{
    // A sign and 19 digits are the longest an int64_t needs, so 24 characters suffice.
    char digits[24];
    out += ',';
    out += name;
    out += '=';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace

// The frames go first, then the open wait, then the percentiles, then the rates. The open wait
// changes the counts, the delays, the freezes and the playing time, so nothing that depends on
// them may be worked out earlier.
StreamFigures compute_stream_figures(const StreamRecord& record, uint64_t period_ns, FreezeRule rule)
{
    StreamFigures figures;
    figures.stream_idx = record.stream_idx;
    figures.source = record.source;
    figures.end = record.end;
    figures.frames = record.frames.size();
    figures.packets = record.packets;

    // The link's figures are the ideal player's (ideal_playout); the
    // player's own lateness is kept apart.
    std::vector<uint64_t> delays_ns;
    // Holds one entry per frame shown. The open wait adds none, since no player showed that frame.
    std::vector<uint64_t> clock_late_ns;
    delays_ns.reserve(record.frames.size());
    clock_late_ns.reserve(record.frames.size());
    uint64_t bytes = 0;
    uint64_t ontime_bytes = 0;
    uint64_t stall = 0;
    FreezeCounter freezes(rule);
    // Stays empty when no frame was shown, and then an open wait counts nowhere.
    std::optional<int64_t> last_shown_ns;
    ideal_playout(record, period_ns, [&](const PlayedFrame& frame, const IdealFrame& ideal) {
        last_shown_ns = ideal.shown_ns;
        if (frame.status == FrameStatus::ontime) {
            ++figures.ontime;
            ontime_bytes += frame.size_bytes;
            stall = 0;
        } else {
            ++(frame.status == FrameStatus::lost ? figures.lost : figures.delayed);
            // A LOST frame lengthens the stall as a DELAYED one does; only an ONTIME frame sets it
            // back to 0. DELAYED, LOST, ONTIME, DELAYED gives a longest stall of 2.
            figures.longest_stall_frames = std::max(figures.longest_stall_frames, ++stall);
        }
        if (frame.arrival_clock == ArrivalClock::process) {
            ++figures.process_clock_arrivals;
        }
        // A LOST frame's bytes were never all there to be shown.
        bytes += frame.status == FrameStatus::lost ? 0 : frame.size_bytes;
        // Lateness is taken for every frame, LOST ones included, so delays_ns[k] stays the
        // lateness of frame k.
        figures.delay_max_ns = std::max(figures.delay_max_ns, ideal.link_late_ns);
        delays_ns.push_back(ideal.link_late_ns);
        figures.clock_late_max_ns = std::max(figures.clock_late_max_ns, ideal.clock_late_ns);
        clock_late_ns.push_back(ideal.clock_late_ns);
        freezes.show(ideal.shown_ns);
    });
    figures.unplayed_frames = record.unplayed_frames;
    // The frame waited for at the end is shown, as it were, at the end.
    int64_t played_until_ns = record.frames.empty() ? 0 : static_cast<int64_t>(record.frames.back().time_ns) +
                                                              static_cast<int64_t>(period_ns);
    // The wait must end after both its slot and the last frame shown, and be long enough to be a
    // freeze. The first condition also keeps the unsigned lateness below from wrapping: a slot at
    // 100 and an end at 400 give 300.
    if (const auto& wait = record.open_wait;
        wait && last_shown_ns && wait->ended_ns > std::max(wait->slot_ns, *last_shown_ns) &&
        freezes.ends_freeze(wait->ended_ns)) {
        const uint64_t late_ns = static_cast<uint64_t>(wait->ended_ns - wait->slot_ns);
        figures.stall_at_end_ns = late_ns;
        ++figures.frames;
        ++figures.delayed;
        // stall still holds the run of late frames the replay ended with, so the awaited frame
        // extends it: after two DELAYED frames it makes 3.
        figures.longest_stall_frames = std::max(figures.longest_stall_frames, ++stall);
        figures.delay_max_ns = std::max(figures.delay_max_ns, late_ns);
        delays_ns.push_back(late_ns);
        freezes.show(wait->ended_ns);
        // Only lengthens the playing time. No bytes are added for the awaited frame, so the stall
        // lowers both rates.
        played_until_ns = std::max(played_until_ns, wait->ended_ns);
    }
    figures.freezes = freezes.figures();
    // Before the percentiles reorder the lateness of each frame.
    figures.sent = send_time_figures(record.frames, delays_ns);
    figures.sender_fps = record.sender_fps;
    figures.delay_p99_ns = nearest_rank(delays_ns, 99);
    figures.delay_p50_ns = nearest_rank(delays_ns, 50);
    figures.clock_late_p99_ns = nearest_rank(clock_late_ns, 99);
    figures.clock_late_p50_ns = nearest_rank(clock_late_ns, 50);

    const long double span_ns = static_cast<long double>(played_until_ns);
    figures.throughput_bps = bits_per_second(bytes, span_ns);
    figures.ontime_goodput_bps = bits_per_second(ontime_bytes, span_ns);
    // Frozen time and playing time both take in the open wait, so a stall at the end raises the
    // ratio.
    figures.stall_ratio = span_ns > 0 ? static_cast<double>(figures.freezes.total_ns / span_ns) : 0.0;

    // Without recorded arrivals the table stays null, and buffer_lines then prints nothing.
    if (record.arrivals == Arrivals::recorded) {
        std::vector<int64_t> arrivals_ns;
        arrivals_ns.reserve(record.frames.size());
        for (const PlayedFrame& frame : record.frames) {
            arrivals_ns.push_back(frame.arrival_ns);
        }
        figures.buffer = std::make_unique<BufferTable>(buffer_table(arrivals_ns, period_ns, rule));
    }
    return figures;
}

// The stream's number follows the tag directly, so any separator has to be part of the tag. Fields
// are written in a fixed order, with the optional groups after the fields that every stream has.
std::string summary_line(std::string_view tag, const StreamFigures& f)
{
    std::string text(tag);
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, f.stream_idx).ptr);
    text += ",SUMMARY";
    append_field(text, "frames", f.frames);
    append_field(text, "ontime", f.ontime);
    append_field(text, "delayed", f.delayed);
    append_field(text, "delay_p50_ns", f.delay_p50_ns);
    append_field(text, "delay_p99_ns", f.delay_p99_ns);
    append_field(text, "delay_max_ns", f.delay_max_ns);
    append_field(text, "throughput_bps", f.throughput_bps);
    append_field(text, "longest_stall_frames", f.longest_stall_frames);
    append_field(text, "freeze_count", f.freezes.count);
    append_field(text, "freeze_total_ns", f.freezes.total_ns);
    append_field(text, "longest_freeze_ns", f.freezes.longest_ns);
    char ratio[32];
    text += ",stall_ratio=";
    // Fixed notation with six decimals, so a ratio of 0.25 is written 0.250000 and a tiny one
    // never in exponent form.
    text.append(ratio, std::to_chars(ratio, ratio + sizeof ratio, f.stall_ratio, std::chars_format::fixed, 6).ptr);
    append_field(text, "ontime_goodput_bps", f.ontime_goodput_bps);
    append_field(text, "clock_late_p50_ns", f.clock_late_p50_ns);
    append_field(text, "clock_late_p99_ns", f.clock_late_p99_ns);
    append_field(text, "clock_late_max_ns", f.clock_late_max_ns);
    append_field(text, "process_clock_arrivals", f.process_clock_arrivals);
    // The whole group is left out when no frame carried send times, so that its zeros are not read
    // as measurements.
    if (f.sent.frames > 0) {
        const SendTimeFigures& sent = f.sent;
        append_field(text, "send_times_frames", sent.frames);
        append_signed(text, "owd_min_ns", sent.owd_min_ns);
        append_signed(text, "owd_p50_ns", sent.owd_p50_ns);
        append_signed(text, "owd_p99_ns", sent.owd_p99_ns);
        append_signed(text, "owd_max_ns", sent.owd_max_ns);
        append_field(text, "owd_var_p50_ns", sent.owd_var_p50_ns);
        append_field(text, "owd_var_p99_ns", sent.owd_var_p99_ns);
        append_field(text, "owd_var_max_ns", sent.owd_var_max_ns);
        append_field(text, "send_late_p50_ns", sent.send_late_p50_ns);
        append_field(text, "send_late_p99_ns", sent.send_late_p99_ns);
        append_field(text, "send_late_max_ns", sent.send_late_max_ns);
        append_field(text, "sender_retransmissions", sent.retransmissions);
        append_field(text, "sender_rtt_p50_us", sent.rtt_p50_us);
        append_field(text, "sender_rtt_p99_us", sent.rtt_p99_us);
        // Follows the order of the enumerators, which also index delayed_by; a cause added to
        // DelayCause needs DELAY_CAUSES and delay_cause_name changed with it.
        for (size_t cause = 0; cause < DELAY_CAUSES; ++cause) {
            text += ",delayed_";
            text += delay_cause_name(static_cast<DelayCause>(cause));
            text += '=';
            text += std::to_string(sent.delayed_by[cause]);
        }
    }
    // A recording names no packets, but its LOST frames still count.
    if (f.packets || f.lost > 0) {
        append_field(text, "lost", f.lost);
    }
    // Depends on the packet account alone: a UDP stream that lost nothing still prints these
    // fields, after a lost=0.
    if (f.packets) {
        const PacketFigures& p = *f.packets;
        append_field(text, "packets_sent", p.packets_sent);
        append_field(text, "packets_received", p.packets_received);
        append_field(text, "packets_lost", p.packets_lost);
        append_field(text, "packets_duplicated", p.packets_duplicated);
        append_field(text, "packets_reordered", p.packets_reordered);
        append_field(text, "max_reorder_distance", p.max_reorder_distance);
        append_field(text, "packets_refused", p.packets_refused);
        append_field(text, "jitter_ns", p.jitter_ns);
        append_field(text, "jitter_p99_ns", p.jitter_p99_ns);
    }
    text += '\n';
    return text;
}

std::string interrupted_line(std::string_view tag, const StreamFigures& f)
{
    if (!f.stall_at_end_ns && f.unplayed_frames == 0) {
        return {};
    }
    std::string text(tag);
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, f.stream_idx).ptr);
    text += ",INTERRUPTED";
    // 0 can only mean no stall here, because a stall that was set is above 0: the wait had to end
    // after its slot.
    append_field(text, "stall_ns", f.stall_at_end_ns.value_or(0));
    append_field(text, "unplayed_frames", f.unplayed_frames);
    text += '\n';
    return text;
}

std::string buffer_lines(std::string_view tag, const StreamFigures& f, uint64_t period_ns)
{
    std::string text;
    if (!f.buffer) {
        return text;
    }
    // Built once, since every line of the table starts with the same tag and stream number.
    std::string prefix(tag);
    char digits[24];
    prefix.append(digits, std::to_chars(digits, digits + sizeof digits, f.stream_idx).ptr);
    for (const BufferRow& row : f.buffer->rows) {
        text += prefix + ",BUFFER";
        append_field(text, "depth", row.depth);
        append_field(text, "added_latency_ns", row.added_latency_ns);
        append_field(text, "delayed", row.delayed);
        append_field(text, "freeze_count", row.freeze_count);
        text += '\n';
    }
    text += prefix + ",BUFFER_NEEDED";
    append_field(text, "depth_for_zero_delayed", f.buffer->depth_for_zero_delayed);
    // The table keeps only the depth, so the latency is worked out here; period_ns must be the one
    // the table was computed with, or the two fields disagree.
    append_field(text, "latency_for_zero_delayed_ns", added_latency_ns(f.buffer->depth_for_zero_delayed, period_ns));
    append_field(text, "depth_for_half_percent_delayed", f.buffer->depth_for_half_percent_delayed);
    append_field(text, "latency_for_half_percent_delayed_ns", added_latency_ns(f.buffer->depth_for_half_percent_delayed, period_ns));
    text += '\n';
    return text;
}

StreamConclusion sum_up_stream(std::string_view tag, const StreamRecord& record, uint64_t period_ns, FreezeRule rule,
                               const std::function<PlotSeries(const StreamFigures&)>& plots)
{
    StreamConclusion conclusion{compute_stream_figures(record, period_ns, rule), {}};
    // The figures must be complete here, as the callback chooses by them. It is called exactly
    // once for each stream, and it must hold a function: calling an empty std::function throws.
    if (plots(conclusion.figures) == PlotSeries::kept) {
        // Made from the record itself, because the figures no longer hold single frames.
        conclusion.figures.series = std::make_shared<StreamSeries>(stream_series(record, period_ns, rule));
    }
    conclusion.lines = summary_line(tag, conclusion.figures) + interrupted_line(tag, conclusion.figures) +
                       buffer_lines(tag, conclusion.figures, period_ns);
    return conclusion;
}
