// The player's rule, one frame at a time. The live playout clock decides
// with it as frames arrive, and every replay (the buffer table, a recorded
// run) plays recorded arrivals with it, so that the two cannot disagree.
//
// Playout starts at a given instant; slot n (from 1) is start + (n − 1) ×
// period. The player reaches frame n at its slot, or, when it is catching
// up, at the moment it showed frame n − 1. A frame that had arrived by then
// is ONTIME and shown at that moment; else it is DELAYED and shown when it
// arrives. Times are nanoseconds on one clock; a recording counts them from
// its playout start, so they may be negative.
#pragma once

#include "analysis/report_format.hpp"

#include <cstdint>
#include <span>

struct PlayoutDecision {
    uint64_t frame_number = 0;  // from 1
    FrameStatus status = FrameStatus::ontime;
    int64_t slot_ns = 0;
    int64_t reach_ns = 0;  // when the player reached the frame: its slot, or later when catching up
    int64_t shown_ns = 0;  // reach for an ONTIME frame, its arrival for a DELAYED one
    // How long after its slot the frame was shown: for a DELAYED frame its
    // arrival's lateness, for an ONTIME one how far behind the player was.
    uint64_t late_ns() const { return static_cast<uint64_t>(shown_ns - slot_ns); }
    // For a DELAYED frame, how late its arrival made it; 0 for an ONTIME one,
    // which was there when the player came.
    uint64_t arrival_late_ns() const { return status == FrameStatus::delayed ? late_ns() : 0; }
    bool operator==(const PlayoutDecision&) const = default;
};

class PlayoutRule {
public:
    PlayoutRule(int64_t start_ns, uint64_t period_ns);

    uint64_t next_frame_number() const { return next_; }
    int64_t next_slot_ns() const;
    // When the player reaches the next frame: it waits until then, and a
    // frame that arrives by then is ONTIME.
    int64_t next_reach_ns() const;

    // Plays the next frame, which arrived at arrival_ns.
    PlayoutDecision play(int64_t arrival_ns);

private:
    int64_t start_ns_;
    uint64_t period_ns_;
    uint64_t next_ = 1;
    bool shown_any_ = false;
    int64_t shown_ns_ = 0;
};

// Where playout starts when recorded arrivals (in playout order, counted
// from the recorded run's playout start) are played at depth: when the
// depth-th frame arrived, the last one when the stream is shorter than
// depth. Depth 0 waits for no frame: where the first frame arrived after
// the recorded start, the run played at depth 0 and its start is where the
// stream opened; else when the connection came is not recorded, and the
// first arrival stands for it. 0 for no arrivals.
int64_t replay_start_ns(std::span<const int64_t> arrivals_ns, uint64_t depth);
