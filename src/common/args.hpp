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

// Whether each line a stream prints starts with its stream number: several
// streams of one sender share one standard output.
enum class StreamTags { omitted, written };

// How the sender's connections are set up, beyond where they go.
struct ConnectionArgs {
    std::optional<uint8_t> dscp;  // 0..63, in the top six bits of IP_TOS / IPV6_TCLASS
    std::string congestion;  // empty: the system's default
    std::optional<SocketAddress> bind;  // port 0: any free port
};

// The most streams one sender runs: each holds a thread that spins before
// its frames, so past this many a machine's cores, not the network, set the pace.
inline constexpr uint32_t MAX_PARALLEL_STREAMS = 64;

// How long a sender waits for a receiver that takes no byte, by default.
inline constexpr uint64_t SENDER_STALL_TIMEOUT_NS = 30'000'000'000;

// Whether the sender asks the kernel when each frame left and was acknowledged.
enum class TransmitStamps { kernel, off };

// How frames travel: a TCP connection, or paced UDP datagrams.
enum class StreamTransport { tcp, udp };

// What a receiver takes on its port number: TCP connections, UDP
// datagrams, or both at once (the two share the stream numbers and --streams).
enum class ReceiverTransports { tcp, udp, tcp_and_udp };

// How long a UDP stream may be silent before it has ended (broken off),
// unless --stall-timeout says otherwise: a sender whose three end markers
// were all lost is not waited for as long as a TCP peer.
inline constexpr uint64_t UDP_STALL_TIMEOUT_NS = 3'000'000'000;

// The datagram size real-time stacks use, within every usual path MTU.
inline constexpr uint32_t DEFAULT_PACKET_SIZE_BYTES = 1200;

// Whether frames with room carry the send block and each frame reads TCP's
// figures (the benchmarks weigh their cost against a sender without them,
// with the same binary).
enum class SendBlockWriting { written, omitted };

struct SenderArgs {
    std::string receiver_address;
    uint64_t fps = 0;
    std::string bitrate_spec;
    uint32_t frames = 30;
    // When set, frames is how many frames fit in this time at fps (the
    // sender works it out, since fps decides it).
    std::optional<uint64_t> duration_ns;
    bool binary_units = false;
    FrameTableArgs frame_table;
    uint32_t parallel = 1;
    StreamTags stream_tags = StreamTags::omitted;
    uint64_t stagger_ns = 0;  // between one stream's start and the next one's
    ConnectionArgs connection;
    std::optional<std::string> json_path;
    // The benchmarks weigh other margins with the same binary.
    uint64_t sleep_margin_ns = SLEEP_MARGIN_NS;
    // A write that moves no byte this long ends the stream as broken; 0 waits for ever.
    uint64_t stall_timeout_ns = SENDER_STALL_TIMEOUT_NS;
    // The benchmarks weigh the stamps' cost with the same binary.
    TransmitStamps transmit_stamps = TransmitStamps::kernel;
    StreamTransport transport = StreamTransport::tcp;
    uint32_t packet_size_bytes = DEFAULT_PACKET_SIZE_BYTES;  // UDP: header and part of a frame
    std::string pacing_rate_spec;  // UDP: a bitrate the packets of a frame are spread to; empty: back to back
    SendBlockWriting send_block = SendBlockWriting::written;
};

// Whether each frame line ends in the frame's arrival time.
enum class ArrivalsColumn { omitted, written };

// Whether each frame line ends in the send times its frame carried (TCP).
enum class SendTimeColumns { omitted, written };

// How long a headless receiver waits for a silent stream before it counts
// it as broken off.
inline constexpr uint64_t HEADLESS_STALL_TIMEOUT_NS = 30'000'000'000;

// The most stream connections a receiver holds open at once; more are
// refused as they come (closed at once, and counted).
inline constexpr uint64_t MAX_OPEN_STREAMS = 4096;

struct ReceiverArgs {
    uint64_t fps = 0;
    uint64_t initial_queue_depth = 0;
    uint64_t streams = 1;
    std::string tag;
    // Every IPv4 interface, the stream port. Kept across a page's restarts.
    SocketAddress listen{"0.0.0.0", STREAM_PORT};
    ArrivalsColumn arrivals_column = ArrivalsColumn::omitted;
    SendTimeColumns send_time_columns = SendTimeColumns::omitted;
    uint64_t coarse_margin_ns = COARSE_MARGIN_NS;
    ReceiverTransports transports = ReceiverTransports::tcp;
    // UDP: how long after the player reached a frame it gives the frame up
    // as LOST; none: a few frame periods.
    std::optional<uint64_t> loss_after_ns = std::nullopt;
    // A stream silent this long has broken off; 0: streams may be silent
    // for ever. Kept across a page's restarts.
    uint64_t stall_timeout_ns = 0;
    // The same for UDP streams, which send no end of connection; 0: for ever.
    uint64_t udp_stall_timeout_ns = UDP_STALL_TIMEOUT_NS;
    // Tests lower it to reach it with a few connections.
    uint64_t max_open_streams = MAX_OPEN_STREAMS;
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
    std::optional<uint64_t> max_lost_ppm = std::nullopt;  // LOST frames, as max_delayed_ppm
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
    std::optional<uint64_t> run;  // from 1: the one run of a recording of several to analyze
    AnalysisArgs analysis;
};
