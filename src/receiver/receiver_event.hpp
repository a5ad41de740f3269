// One played-out frame, as the live view gets it.
#pragma once

#include "analysis/report_format.hpp"
#include "analysis/send_times.hpp"

#include <cstdint>
#include <optional>
#include <string>

// A played frame, or the news that its stream has ended (no frame is played
// after it; its other fields but source and stream_idx are 0).
enum class EventKind { frame, stream_end };

struct ReceiverEvent {
    std::string source;      // peer address: 192.0.2.9:50312, or [2001:db8::9]:50312 for IPv6
    uint64_t stream_idx = 0; // stream number within one receiver run, from 0
    uint64_t frame_idx = 0;  // playout position, from 1
    uint64_t size_bytes = 0; // size field, capped at the largest frame
    uint64_t time_ns = 0;    // from the stream's playout start to the frame's playout
    uint64_t delay_ns = 0;   // from the frame's slot to its playout
    FrameStatus status = FrameStatus::ontime;  // as its report line says
    // From the run's start (when it began listening) to the frame's
    // playout: one clock for every stream of the run, where time_ns starts
    // anew with each stream.
    uint64_t run_time_ns = 0;
    EventKind kind = EventKind::frame;
    // A frame that carried send times: its one-way delay (the kernel's
    // arrival − the sender's write start) and, when DELAYED, its cause as
    // its report line judged it.
    std::optional<int64_t> owd_ns = std::nullopt;
    std::optional<DelayCause> cause = std::nullopt;
};
