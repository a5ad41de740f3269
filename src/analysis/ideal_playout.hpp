// What the ideal player does with a recorded stream: the playout rule on
// the frames' arrivals, with their recorded classes. The link's figures are
// taken from it; how much later yux's own player showed a frame is the
// player's lateness, kept apart.
#pragma once

#include "analysis/played_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

struct IdealFrame {
    int64_t shown_ns = 0;      // when the ideal player showed the frame (from the playout start)
    uint64_t link_late_ns = 0; // a DELAYED frame's arrival after its slot; 0 for an ONTIME frame
    uint64_t clock_late_ns = 0; // how much later yux showed it
};

// Calls on_frame(frame, ideal) for each frame of record in order. Slot n is
// (n − 1) × period_ns from the playout start, the time 0 of a recording.
// Without arrivals, a DELAYED frame's line (its delay from its slot) stands
// for its arrival.
template <typename OnFrame>
void ideal_playout(const StreamRecord& record, uint64_t period_ns, OnFrame on_frame)
{
    constexpr uint64_t LATEST_NS = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2;
    std::optional<int64_t> shown_ns;
    uint64_t index = 0;
    for (const PlayedFrame& frame : record.frames) {
        const uint64_t offset_ns = period_ns != 0 && index > LATEST_NS / period_ns ? LATEST_NS : index * period_ns;
        ++index;
        const int64_t slot_ns = static_cast<int64_t>(offset_ns);
        const int64_t reach_ns = shown_ns ? std::max(slot_ns, *shown_ns) : slot_ns;
        IdealFrame ideal{reach_ns, 0, 0};
        // A LOST frame held the player until its deadline, its arrival.
        if (frame.status != FrameStatus::ontime) {
            const int64_t arrival_ns =
                record.arrivals == Arrivals::recorded
                    ? frame.arrival_ns
                    : slot_ns + static_cast<int64_t>(std::min<uint64_t>(frame.delay_ns, LATEST_NS));
            ideal.shown_ns = std::max(reach_ns, arrival_ns);
            ideal.link_late_ns = static_cast<uint64_t>(ideal.shown_ns - slot_ns);
        }
        const int64_t played_ns = static_cast<int64_t>(std::min<uint64_t>(frame.time_ns, LATEST_NS));
        ideal.clock_late_ns = played_ns > ideal.shown_ns ? static_cast<uint64_t>(played_ns - ideal.shown_ns) : 0;
        shown_ns = ideal.shown_ns;
        on_frame(frame, ideal);
    }
}
