// What the ideal player does with a recorded stream: the playout rule on
// the frames' arrivals, with their recorded classes. The link's figures are
// taken from it; how much later yux's own player showed a frame is the
// player's lateness, kept apart.
#pragma once

#include "analysis/played_frame.hpp"
#include "analysis/playout_rule.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

struct IdealFrame {
    int64_t shown_ns = 0;      // when the ideal player showed the frame (from the playout start)
    uint64_t link_late_ns = 0; // a DELAYED frame's arrival after its slot; 0 for an ONTIME frame
    uint64_t clock_late_ns = 0; // how much later yux showed it
};

// Calls on_frame(frame, ideal) for each frame of record in order. Slot n is
// (n − 1) × period_ns from the playout start, the time 0 of a recording.
// Without arrivals, a DELAYED frame's line (its delay from its slot) stands
// for its arrival. The player is the live clock's own rule; only the class
// is the recording's: an ONTIME frame was there when the player came.
template <typename OnFrame>
void ideal_playout(const StreamRecord& record, uint64_t period_ns, OnFrame on_frame)
{
    constexpr uint64_t LATEST_NS = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2;
    PlayoutRule rule(0, period_ns);
    for (const PlayedFrame& frame : record.frames) {
        int64_t arrival_ns = std::numeric_limits<int64_t>::min();
        // A LOST frame held the player until its deadline, its arrival.
        if (frame.status != FrameStatus::ontime) {
            arrival_ns = frame.arrival_ns;
            const int64_t delay_ns = static_cast<int64_t>(std::min<uint64_t>(frame.delay_ns, LATEST_NS));
            if (record.arrivals == Arrivals::absent &&
                __builtin_add_overflow(rule.next_slot_ns(), delay_ns, &arrival_ns)) {
                arrival_ns = std::numeric_limits<int64_t>::max();
            }
        }
        const PlayoutDecision decision = rule.play(arrival_ns);
        IdealFrame ideal{decision.shown_ns, 0, 0};
        if (frame.status != FrameStatus::ontime) {
            ideal.link_late_ns = decision.late_ns();
        }
        const int64_t played_ns = static_cast<int64_t>(std::min<uint64_t>(frame.time_ns, LATEST_NS));
        ideal.clock_late_ns = played_ns > ideal.shown_ns ? static_cast<uint64_t>(played_ns - ideal.shown_ns) : 0;
        on_frame(frame, ideal);
    }
}
