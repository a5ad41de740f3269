// The buffer a link needs: a stream's recorded arrivals played out again at
// other initial queue depths, by the playout clock's own rule.
#pragma once

#include "analysis/freezes.hpp"
#include "analysis/report_format.hpp"

#include <cstdint>
#include <span>
#include <vector>

// What the playout would have been at one initial queue depth.
struct Replay {
    uint64_t delayed = 0;
    FreezeFigures freezes;
    bool operator==(const Replay&) const = default;
};

// Plays arrivals (ns, one per frame in playout order, never decreasing) at
// depth, from where replay_start_ns puts it; slot n is start + (n − 1) ×
// period_ns. At its slot, a frame that has arrived is shown (ONTIME); else
// the clock waits for it and shows it on arrival (DELAYED). A clock behind
// its slots reaches each next slot right after the frame before, so it
// catches up by playing queued frames one after the other.
Replay replay(std::span<const int64_t> arrivals_ns, uint64_t period_ns, uint64_t depth, FreezeRule rule);

// One frame of a replay: its class, and how long before the clock reached
// its slot it arrived (negative: after; the wait of a DELAYED frame).
struct ReplayedFrame {
    FrameStatus status = FrameStatus::ontime;
    int64_t margin_ns = 0;
};

// replay, frame by frame: frames whose margin is near 0 may go either way in
// a live run, where the clock takes a little time to reach each slot.
std::vector<ReplayedFrame> replay_frames(std::span<const int64_t> arrivals_ns, uint64_t period_ns, uint64_t depth);

struct BufferRow {
    uint64_t depth = 0;
    uint64_t delayed = 0;
    uint64_t freeze_count = 0;
    // How much later the first frame is shown than at depth 1, which shows
    // it on arrival: (depth − 1) periods; none at depth 0.
    uint64_t added_latency_ns = 0;
    bool operator==(const BufferRow&) const = default;
};

// Rows for depths 0 to this, then the two named depths when deeper.
inline constexpr uint64_t BUFFER_TABLE_DEPTHS = 10;

struct BufferTable {
    std::vector<BufferRow> rows;
    uint64_t depth_for_zero_delayed = 0;
    uint64_t depth_for_half_percent_delayed = 0;  // at most 0.5 % of the frames DELAYED
    bool operator==(const BufferTable&) const = default;
};

// A deeper start never makes a frame DELAYED that was not (its slot and
// the clock's reach only move later), so the named depths are found by
// bisection; a depth of as many frames as the stream has is always enough.
BufferTable buffer_table(std::span<const int64_t> arrivals_ns, uint64_t period_ns, FreezeRule rule);

// The latency waiting for depth frames adds: (depth − 1) × period_ns, 0 at
// depths 0 and 1.
uint64_t added_latency_ns(uint64_t depth, uint64_t period_ns);
