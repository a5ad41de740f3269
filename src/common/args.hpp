// Settings records of both roles, built from the command line (or, for the
// receiver, from a live view settings message) and moved into the role that
// uses them. Plain values: no behaviour, no Boost.
#pragma once

#include "common/socket_address.hpp"

#include <cstdint>
#include <optional>
#include <string>

struct FileFrameTableArgs {
    std::string frame_table_source;
};

struct ModelFrameTableArgs {
    uint64_t i_period = 0;
    double i_size_mult = 0.0;
    uint32_t i_frame_index = 0;
};

struct ScriptFrameTableArgs {
    std::string script_frame_table_source;
};

// A part is present exactly when one of its options was typed; which
// combinations make sense is the sender's business, not the parser's.
struct FrameTableArgs {
    std::optional<FileFrameTableArgs> file;
    std::optional<ModelFrameTableArgs> model;
    std::optional<ScriptFrameTableArgs> script;
    uint32_t first_frame_index = 0;
};

struct SenderArgs {
    std::string receiver_address;
    uint64_t fps = 0;
    std::string bitrate_spec;
    uint32_t frames = 30;
    bool binary_units = false;
    FrameTableArgs frame_table;
};

// Whether each frame line ends in the frame's arrival time.
enum class ArrivalsColumn { omitted, written };

struct ReceiverArgs {
    uint64_t fps = 0;
    uint64_t initial_queue_depth = 0;
    uint64_t streams = 1;
    std::string tag;
    // Every IPv4 interface, the stream port. Kept across a page's restarts.
    SocketAddress listen{"0.0.0.0", STREAM_PORT};
    ArrivalsColumn arrivals_column = ArrivalsColumn::omitted;
};

// Limits a finished run must keep, per stream; none set means none checked.
struct Thresholds {
    std::optional<uint64_t> max_delay_p99_ns;
    std::optional<uint64_t> max_delayed_ppm;  // DELAYED frames in millionths of the frames (0.5 % = 5000)
    std::optional<uint64_t> max_freezes;
};

// How a finished run is summed up and judged: headless runs and analyze.
struct AnalysisArgs {
    std::optional<uint64_t> freeze_threshold_ns;  // none: the adaptive freeze rule
    Thresholds thresholds;
    std::optional<std::string> json_path;  // where the run's figures go as JSON
    std::optional<std::string> html_path;  // where the run's report with its plots goes
};

// How the receiver role runs, beyond the receiver's own settings.
struct ReceiverModeArgs {
    bool headless = false;    // no live view: one receiver run, a summary per stream
    bool no_browser = false;  // live view, its address printed instead of opened
};

// The receiver role as the command line asks for it.
struct ReceiverCommand {
    ReceiverArgs receiver;
    ReceiverModeArgs mode;
    AnalysisArgs analysis;  // headless only
};

// `yux analyze`: a recorded receiver output summed up again.
struct AnalyzeCommand {
    std::string input_path;  // "-": standard input
    std::optional<uint64_t> fps;  // checked against the recording; needed when it cannot tell
    AnalysisArgs analysis;
};
