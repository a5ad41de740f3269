// The sender role: one paced stream of frames to a running receiver.
#pragma once

#include "sender/sender_args.hpp"
#include "common/errors.hpp"

#include <cstdint>
#include <expected>

// Longest "sending frame,N,SkB,D\n" line.
inline constexpr size_t MAX_SENDING_FRAME_LINE = 96;

// The log line of frame number frame_number (from
// 1) of size_bytes, sent elapsed_ns after the stream start, at out (room for
// MAX_SENDING_FRAME_LINE bytes); returns its end. Allocates nothing.
char* write_sending_frame_line(char* out, uint64_t frame_number, uint32_t size_bytes, uint64_t elapsed_ns);

enum class SenderEnd {
    finished,  // every frame and the end-of-stream marker went out
    stopped,   // a stop signal ended the stream early, without its marker
};

struct SenderOutcome {
    SenderEnd end = SenderEnd::finished;
    int signal_number = 0;  // what stopped it
};

// Builds the frame table, connects to args.receiver_address and sends
// args.frames frames at args.fps, then the end-of-stream marker, and prints
// the account of the frames sent. SIGINT, SIGTERM and SIGHUP end the stream
// after the frames sent so far, with their account. Problems the user can
// fix (a lost connection, a receiver that took no byte for
// args.stall_timeout_ns) come back as a UserEducationError; others throw
// FatalError.
std::expected<SenderOutcome, UserEducationError> client(SenderArgs args);
