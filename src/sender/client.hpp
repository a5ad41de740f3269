// The sender role: one paced stream of frames to a running receiver.
#pragma once

#include "common/args.hpp"
#include "common/errors.hpp"

#include <cstdint>
#include <expected>

// Longest "sending frame,N,SkB,D\n" line.
inline constexpr size_t MAX_SENDING_FRAME_LINE = 96;

// The log line of frame number frame_number (from
// 1) of size_bytes, sent elapsed_ns after the stream start, at out (room for
// MAX_SENDING_FRAME_LINE bytes); returns its end. Allocates nothing.
char* write_sending_frame_line(char* out, uint64_t frame_number, uint32_t size_bytes, uint64_t elapsed_ns);

// Builds the frame table, connects to args.receiver_address and sends
// args.frames frames at args.fps, then the end-of-stream marker. Problems the
// user can fix come back as a UserEducationError; others throw FatalError.
std::expected<void, UserEducationError> client(SenderArgs args);
