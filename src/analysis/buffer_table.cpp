/*
 * Plays one stream's recorded arrival times through PlayoutRule at chosen queue depths, and
 * tabulates what each depth would have cost in DELAYED frames, freezes and latency. Both kinds of
 * replay run through one loop that hands each frame's outcome to a callback, so the summary and
 * the frame-by-frame view cannot disagree. The table bisects for its two named depths first, then
 * replays once more for each row.
 */
#include "analysis/buffer_table.hpp"

#include "analysis/playout_rule.hpp"

#include <algorithm>
#include <limits>

namespace {

// Plays arrivals at depth, telling on_frame each frame's shown time, class and margin.
template <typename OnFrame>
void play(std::span<const int64_t> arrivals_ns, uint64_t period_ns, uint64_t depth, OnFrame on_frame)
{
    // Depth acts only through the start time. The rule carries its clock from frame to frame, so
    // the arrivals must be fed in playout order.
    PlayoutRule rule(replay_start_ns(arrivals_ns, depth), period_ns);
    for (const int64_t arrival_ns : arrivals_ns) {
        const PlayoutDecision decision = rule.play(arrival_ns);
        on_frame(decision.shown_ns, decision.status, decision.reach_ns - arrival_ns);
    }
}

}  // namespace

Replay replay(std::span<const int64_t> arrivals_ns, uint64_t period_ns, uint64_t depth, FreezeRule rule)
{
    Replay result;
    FreezeCounter freezes(rule);
    play(arrivals_ns, period_ns, depth, [&](int64_t shown_ns, FrameStatus status, int64_t) {
        result.delayed += status == FrameStatus::delayed ? 1 : 0;
        freezes.show(shown_ns);
    });
    result.freezes = freezes.figures();
    return result;
}

std::vector<ReplayedFrame> replay_frames(std::span<const int64_t> arrivals_ns, uint64_t period_ns, uint64_t depth)
{
    std::vector<ReplayedFrame> frames;
    frames.reserve(arrivals_ns.size());
    play(arrivals_ns, period_ns, depth, [&](int64_t, FrameStatus status, int64_t margin_ns) {
        frames.push_back(ReplayedFrame{status, margin_ns});
    });
    return frames;
}

namespace {

// The smallest depth in [0, frames] whose replay passes; the largest always does.
template <typename Passes>
uint64_t smallest_depth(std::span<const int64_t> arrivals_ns, uint64_t period_ns, Passes passes)
{
    // The answer stays within [low, high]. The first high is taken to pass without a replay, and a
    // stream without frames gives 0. Each step replays all arrivals, about 20 times for a million
    // frames.
    uint64_t low = 0;
    uint64_t high = arrivals_ns.size();
    while (low < high) {
        const uint64_t middle = low + (high - low) / 2;
        // Only the delayed count is read here, so any freeze rule would do.
        if (passes(replay(arrivals_ns, period_ns, middle, FreezeRule{}).delayed)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

}  // namespace

uint64_t added_latency_ns(uint64_t depth, uint64_t period_ns)
{
    // Depth 4 at a 20 ms period adds 60 ms. The test also keeps depth 0 from wrapping around in
    // unsigned arithmetic.
    return depth > 1 ? (depth - 1) * period_ns : 0;
}

BufferTable buffer_table(std::span<const int64_t> arrivals_ns, uint64_t period_ns, FreezeRule rule)
{
    BufferTable table;
    const uint64_t frames = arrivals_ns.size();
    table.depth_for_zero_delayed =
        smallest_depth(arrivals_ns, period_ns, [](uint64_t delayed) { return delayed == 0; });
    // 0.5 % in whole numbers: 200 frames allow one DELAYED frame (1000 <= 1000), 199 allow none
    // (1000 > 995).
    table.depth_for_half_percent_delayed = smallest_depth(
        arrivals_ns, period_ns, [frames](uint64_t delayed) { return delayed * 1000 <= frames * 5; });

    std::vector<uint64_t> depths;
    for (uint64_t depth = 0; depth <= BUFFER_TABLE_DEPTHS; ++depth) {
        depths.push_back(depth);
    }
    // The half percent depth is never the deeper of the two, so taking it first keeps the rows
    // ascending, and comparing with the last row drops a repeat. Depths 14 and 23 give rows 0 to
    // 10, 14 and 23.
    for (uint64_t named : {table.depth_for_half_percent_delayed, table.depth_for_zero_delayed}) {
        if (named > BUFFER_TABLE_DEPTHS && depths.back() != named) {
            depths.push_back(named);
        }
    }
    for (uint64_t depth : depths) {
        const Replay played = replay(arrivals_ns, period_ns, depth, rule);
        table.rows.push_back(
            BufferRow{depth, played.delayed, played.freezes.count, added_latency_ns(depth, period_ns)});
    }
    return table;
}
