// What a yux sender tells its receiver inside each frame's payload, right
// after the frame metadata: the stream's settings, when the frame was due and
// when its write started (wall clock), and TCP's own figures at that moment.
// A receiver that ignores payloads loses nothing; one that reads it trusts a
// block only when marker, version and check value all agree, so that a
// peer's random filler is never taken for send times.
#pragma once

#include "stream_format/frame_format.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>

inline constexpr std::array<uint8_t, 4> SEND_BLOCK_MARKER = {'Y', 'X', 'S', 'T'};
inline constexpr uint16_t SEND_BLOCK_VERSION = 1;
inline constexpr uint32_t SEND_BLOCK_SIZE = 80;
// Frames shorter than this carry no block: their payload stays filler.
inline constexpr uint32_t MIN_FRAME_SIZE_WITH_BLOCK = FRAME_METADATA_SIZE + SEND_BLOCK_SIZE;

// Which kind of frame size table the sender built its sizes from.
enum class TableKind : uint16_t { model = 0, file = 1, script = 2 };

// TCP_INFO of the sender's socket just before the frame's write.
struct TcpFigures {
    uint32_t rtt_us = 0;
    uint32_t rttvar_us = 0;
    uint32_t cwnd_segments = 0;
    uint32_t total_retransmissions = 0;  // of the connection so far
    uint64_t delivery_rate_bps = 0;      // bytes per second, as the kernel gives it
    uint32_t notsent_bytes = 0;
    bool operator==(const TcpFigures&) const = default;
};

struct SendBlock {
    uint64_t fps = 0;
    uint64_t bitrate_bps = 0;
    TableKind table_kind = TableKind::model;
    uint64_t due_wall_ns = 0;          // the frame's send time on the sender's wall clock
    uint64_t write_start_wall_ns = 0;  // CLOCK_REALTIME as its write started
    TcpFigures tcp;
    bool operator==(const SendBlock&) const = default;
};

// Why bytes were not taken as a block. Every one is silent in a run: a
// payload need not carry one.
enum class SendBlockRefusal {
    too_short,    // fewer than SEND_BLOCK_SIZE bytes
    no_marker,
    version,      // a version this receiver does not read
    table_kind,   // a kind outside the known ones
    check_value,  // the bytes do not add up to their check value
};

// Writes block into the SEND_BLOCK_SIZE bytes at out.
void encode_send_block(uint8_t* out, const SendBlock& block);

// The block in the first bytes of payload (the bytes after the metadata).
std::expected<SendBlock, SendBlockRefusal> decode_send_block(std::span<const uint8_t> payload);
