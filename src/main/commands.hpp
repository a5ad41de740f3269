// What the command line asks the program to run: a role's settings with
// what only the program entry needs to know about running it.
#pragma once

#include "analysis/analysis_args.hpp"
#include "common/frame_rate.hpp"
#include "common/socket_address.hpp"
#include "receiver/receiver_args.hpp"
#include "sender/sender_args.hpp"

#include <cstdint>
#include <optional>
#include <string>

// How the receiver role runs, beyond the receiver's own settings.
enum class ReceiverMode {
    live_view,             // the page opened in the browser
    live_view_no_browser,  // the page's address printed instead of opened
    headless,              // no live view: one receiver run, a summary per stream
};

// The receiver role as the command line asks for it.
struct ReceiverCommand {
    ReceiverArgs receiver;
    ReceiverMode mode = ReceiverMode::live_view;
    AnalysisArgs analysis;  // headless only
    std::optional<SocketAddress> metrics_address;  // where the metrics endpoint listens; none: no endpoint
};

// `yux analyze`: a recorded receiver output summed up again.
struct AnalyzeCommand {
    std::string input_path;  // "-": standard input
    std::optional<FrameRate> fps;  // checked against the recording; needed when it cannot tell
    std::optional<uint64_t> run;  // from 1: the one run of a recording of several to analyze
    AnalysisArgs analysis;
};
