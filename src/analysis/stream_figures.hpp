// The figures of one played stream: what its summary line, its buffer table
// and its JSON member say. Computed the same way for a live run and for a
// recorded one.
#pragma once

#include "analysis/buffer_table.hpp"
#include "analysis/freezes.hpp"
#include "analysis/played_frame.hpp"
#include "analysis/report_series.hpp"
#include "analysis/send_times.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct StreamFigures {
    uint64_t stream_idx = 0;
    std::string source;
    StreamEnd end = StreamEnd::unknown;
    uint64_t frames = 0;
    uint64_t ontime = 0;
    uint64_t delayed = 0;
    uint64_t lost = 0;  // over UDP only
    std::optional<PacketFigures> packets;
    // The link's lateness of each frame: how long after its slot it arrived
    // when the player had to wait for it, 0 when it was there in time.
    uint64_t delay_p50_ns = 0;  // nearest rank
    uint64_t delay_p99_ns = 0;
    uint64_t delay_max_ns = 0;
    // The player's own lateness: how long after the ideal player (the
    // playout rule on the frames' arrivals) yux showed each frame.
    uint64_t clock_late_p50_ns = 0;
    uint64_t clock_late_p99_ns = 0;
    uint64_t clock_late_max_ns = 0;
    // Frames whose arrival is the process's time, where the kernel gave none.
    uint64_t process_clock_arrivals = 0;
    uint64_t throughput_bps = 0;         // every frame's bits over the playing time
    uint64_t longest_stall_frames = 0;   // consecutive DELAYED frames
    FreezeFigures freezes;               // between the frames' playout times
    double stall_ratio = 0.0;            // frozen time over the playing time
    uint64_t ontime_goodput_bps = 0;     // ONTIME frames' bits over the playing time
    // A stream that ended during a stall (the run stopped, the peer fell
    // silent): how long the frame it waited for was late by then. That frame
    // is counted as DELAYED, its wait as a freeze, in every figure above.
    std::optional<uint64_t> stall_at_end_ns;
    uint64_t unplayed_frames = 0;        // arrived, never shown: queued when the run stopped
    SendTimeFigures sent;                // from the frames' send times, where they carried any
    std::optional<uint64_t> sender_fps;  // what the sender said it sends
    // Held apart, so that a run of many streams keeps little of each: only
    // when arrivals were recorded, and only when an HTML report was asked for.
    std::shared_ptr<const BufferTable> buffer;
    std::shared_ptr<const StreamSeries> series;
};

// The playing time is the last frame's time plus one period: each frame
// stands for one period of video. A stream that ended while waiting for a
// frame long enough for the wait to be a freeze (by rule) counts that frame
// as DELAYED until the end, and plays until then; a shorter wait (a frame on
// its way as the run stopped) counts nowhere.
StreamFigures compute_stream_figures(const StreamRecord& record, uint64_t period_ns, FreezeRule rule);

// For a stream that ended during a stall or with frames unplayed:
// "{tag}{stream},INTERRUPTED,stall_ns=..,unplayed_frames=..\n" (stall_ns 0
// when it was not stalled); nothing otherwise.
std::string interrupted_line(std::string_view tag, const StreamFigures& figures);

// "{tag}{stream},SUMMARY,frames=..,ontime=..,delayed=..,delay_p50_ns=..,delay_p99_ns=..,delay_max_ns=..,
// throughput_bps=..,longest_stall_frames=..,freeze_count=..,freeze_total_ns=..,longest_freeze_ns=..,
// stall_ratio=..,ontime_goodput_bps=..,clock_late_p50_ns=..,clock_late_p99_ns=..,clock_late_max_ns=..,
// process_clock_arrivals=..", then, when frames carried send times, ",send_times_frames=..,owd_min_ns=..,
// owd_p50_ns=..,owd_p99_ns=..,owd_max_ns=..,owd_var_p50_ns=..,owd_var_p99_ns=..,owd_var_max_ns=..,
// send_late_p50_ns=..,send_late_p99_ns=..,send_late_max_ns=..,sender_retransmissions=..,sender_rtt_p50_us=..,
// sender_rtt_p99_us=..,delayed_sender=..,delayed_retransmission=..,delayed_queue=..,delayed_receiver=..".
// A stream with LOST frames (over UDP) goes on with ",lost=..", and a UDP
// stream's line then with ",packets_sent=..,packets_received=..,packets_lost=..,
// packets_duplicated=..,packets_reordered=..,max_reorder_distance=..,packets_refused=..,jitter_ns=..,
// jitter_p99_ns=..". Then "\n".
std::string summary_line(std::string_view tag, const StreamFigures& figures);

// With a buffer table: one "{tag}{stream},BUFFER,depth=..,added_latency_ns=..,delayed=..,freeze_count=.."
// line per row, then "{tag}{stream},BUFFER_NEEDED,depth_for_zero_delayed=..,
// latency_for_zero_delayed_ns=..,depth_for_half_percent_delayed=..,latency_for_half_percent_delayed_ns=..";
// nothing without one.
std::string buffer_lines(std::string_view tag, const StreamFigures& figures, uint64_t period_ns);

// Whether the figures carry the series an HTML report plots.
enum class PlotSeries { skipped, kept };

struct StreamConclusion {
    StreamFigures figures;
    std::string lines;  // its summary line, its interrupted wait's line if any, then its buffer table's lines
};

// What an ended stream, live or recorded, comes to: its figures and the
// lines that print them. plots tells from the figures whether the stream's
// series are made too (a report plots only some of many streams).
StreamConclusion sum_up_stream(std::string_view tag, const StreamRecord& record, uint64_t period_ns, FreezeRule rule,
                               const std::function<PlotSeries(const StreamFigures&)>& plots);
