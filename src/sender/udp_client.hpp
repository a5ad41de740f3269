// The sender role over UDP: each frame of the paced stream cut into
// datagrams (stream_format/datagram.hpp), then a repeated end marker.
#pragma once

#include "sender/sender_args.hpp"
#include "common/errors.hpp"

#include <expected>

// How often the end marker goes out, END_MARKER_GAP_NS apart, so that one
// lost datagram does not leave the receiver waiting for its stall timeout.
inline constexpr unsigned END_MARKER_REPEATS = 3;
inline constexpr uint64_t END_MARKER_GAP_NS = 10'000'000;

// Builds the frame table, opens a UDP socket towards args.receiver_address
// and sends args.frames frames at args.fps, each frame's packets back to
// back or at args.pacing_rate_spec; prints a line per frame and the
// sender's account, as over TCP.
std::expected<void, UserEducationError> udp_client(SenderArgs args);
