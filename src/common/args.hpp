// Settings records of both roles, built from the command line (or, for the
// receiver, from a live view settings message) and moved into the role that
// uses them. Plain values: no behaviour, no Boost.
#pragma once

#include "common/socket_address.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ReceiverMetrics;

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

// Sleeps end this long before a send time; the rest is spun on the clock so
// that the timer's wake-up jitter never makes a frame late. With the timer
// slack at 1 ns, 200 µs is enough (bench/README.md).
inline constexpr uint64_t SLEEP_MARGIN_NS = 200'000;

// A playout clock's coarse timer wakes this long before a slot; the rest is
// spun, so a late timer never makes the clock late. With the workers' timer
// slack at 1 ns, 200 µs covers the timer's wake-up and spins a seventh of
// what 2 ms did (bench/README.md).
inline constexpr uint64_t COARSE_MARGIN_NS = 200'000;

struct SenderArgs {
    std::string receiver_address;
    uint64_t fps = 0;
    std::string bitrate_spec;
    uint32_t frames = 30;
    bool binary_units = false;
    FrameTableArgs frame_table;
    // The benchmarks weigh other margins with the same binary.
    uint64_t sleep_margin_ns = SLEEP_MARGIN_NS;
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
    uint64_t coarse_margin_ns = COARSE_MARGIN_NS;
    // Where every run of the process publishes its streams' figures for
    // scraping (--metrics); none without. Shared, not copied, by the live
    // view's restarts, so that the figures go on across them.
    std::shared_ptr<ReceiverMetrics> metrics = nullptr;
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
    std::optional<uint64_t> fps;  // checked against the recording; needed when it cannot tell
    AnalysisArgs analysis;
};
