// Plays one stream out on the receiver's own clock, like a video player:
// each frame is ONTIME when queued at its slot, DELAYED when waited for.
#pragma once

#include "common/args.hpp"
#include "receiver/channels.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/queue_budget.hpp"
#include "receiver/stream_metrics.hpp"
#include "receiver/stream_summary.hpp"
#include "runtime/line_sink.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

// What one stream's clock is started with.
struct PlayoutClockArgs {
    std::string tag;                  // prefix of every report line
    std::string source;               // peer address, the events' source
    uint64_t fps = 0;                 // at least 1
    uint64_t initial_queue_depth = 0; // frames queued before playout starts
    uint64_t stream_idx = 0;          // stream number in this run
    std::shared_ptr<RunSummaries> summaries;  // gets the stream's frames when it ends (none: no summary)
    ArrivalsColumn arrivals_column = ArrivalsColumn::omitted;
    uint64_t coarse_margin_ns = COARSE_MARGIN_NS;  // the coarse timer wakes this long before a slot
    QueueLimits queue_limits{};  // a full queue takes no more: the sender is held back by TCP instead
    std::shared_ptr<LineSink> lines = stdout_sink();  // where the report lines go
    uint64_t run_start_ns = 0;        // when the run began listening: the events' run_time_ns counts from it
    std::shared_ptr<StreamMetrics> metrics = nullptr;  // where the stream's figures are published for scraping
    SendTimeColumns send_time_columns = SendTimeColumns::omitted;
};

// Plays the frames arriving on frames until the end-of-stream marker or the
// reader's end, offering one event per frame to events (none when null) and
// printing its report line. Throws FatalError when events is closed; a
// request to stop ends it quietly, with its summary, which counts the frames
// still queued as unplayed and a wait for a frame past its slot as such.
boost::asio::awaitable<void> play_out(PlayoutClockArgs args, std::shared_ptr<FrameChannel> frames,
                                      std::shared_ptr<EventBacklog> events);
