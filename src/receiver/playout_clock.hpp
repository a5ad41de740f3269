// Plays one stream out on the receiver's own clock, like a video player:
// each frame is ONTIME when queued at its slot, DELAYED when waited for.
#pragma once

#include "receiver/channels.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

// The coarse timer wakes this long before a slot; the rest is spun, so a
// late timer never makes the clock late.
inline constexpr uint64_t COARSE_MARGIN_NS = 2'000'000;

// What one stream's clock is started with.
struct PlayoutClockArgs {
    std::string tag;                  // prefix of every report line
    std::string source;               // peer address, the events' source
    uint64_t fps = 0;                 // at least 1
    uint64_t initial_queue_depth = 0; // frames queued before playout starts
    uint64_t stream_idx = 0;          // stream number in this run
    bool summary = false;             // print a summary line when the stream ends
};

// play_out: plays the sizes arriving on frames until the end-of-stream
// marker or the reader's end, handing one event per frame to events and
// printing its report line. Throws FatalError when events has no receiver;
// a request to stop ends it quietly, with its summary.
boost::asio::awaitable<void> play_out(PlayoutClockArgs args, std::shared_ptr<FrameChannel> frames,
                                      std::shared_ptr<EventChannel> events);
