// The sender's settings, built from the command line and moved into the
// sender. Plain values: no behaviour, no Boost.
#pragma once

#include "common/frame_rate.hpp"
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

// A sender's first sleep ends this long before a send time, so that the
// timer's wake-up jitter never makes a frame late. What is left is not all
// spun: a wake-up on time sleeps again to 50 µs (plus its own lateness)
// before the send time and spins only that (common/second_sleep.hpp); a late
// one spins the rest. With the timer slack at 1 ns, 200 µs is enough
// (bench/README.md).
inline constexpr uint64_t SLEEP_MARGIN_NS = 200'000;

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

// How the sender's frames travel: a TCP connection, or paced UDP datagrams.
enum class StreamTransport { tcp, udp };

// The datagram size real-time stacks use, within every usual path MTU.
inline constexpr uint32_t DEFAULT_PACKET_SIZE_BYTES = 1200;

// Whether frames with room carry the send block and each frame reads TCP's
// figures (the benchmarks weigh their cost against a sender without them,
// with the same binary).
enum class SendBlockWriting { written, omitted };

struct SenderArgs {
    std::string receiver_address;
    FrameRate fps;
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
