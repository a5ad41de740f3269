// The receiver without a live view, for scripts and devices without a desktop.
#pragma once

#include "receiver/receiver_args.hpp"
#include "common/errors.hpp"
#include "analysis/freezes.hpp"
#include "analysis/stream_figures.hpp"
#include "receiver/stream_summary.hpp"

#include <expected>
#include <optional>
#include <vector>

// A headless run that got going: its streams' figures, and the report for
// streams that broke off before their end-of-stream marker, if any did.
struct HeadlessRun {
    std::vector<StreamFigures> streams;
    std::optional<UserEducationError> incomplete;
};

// One receiver run with args on a worker pool, a summary line
// per stream (freezes counted by freezes; plot series kept for a report when
// asked); returns when the last of args.streams streams has ended, or after
// SIGINT or SIGTERM once the streams in progress have been summed up. Fails
// when the run cannot start.
std::expected<HeadlessRun, UserEducationError> run_headless(ReceiverArgs args, FreezeRule freezes,
                                                            PlotSeries plots = PlotSeries::skipped);
