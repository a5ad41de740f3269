// Cuts the bytes of a stream, as they arrive in reads of any size, into
// frames: the reader takes every complete frame out of one large read.
#pragma once

#include "analysis/played_frame.hpp"
#include "stream_format/frame_format.hpp"
#include "stream_format/send_block.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// One frame as the playout clock gets it: its size (the length field,
// capped at the largest frame size; 0 for the end-of-stream marker) and when
// its last byte was read.
struct ArrivedFrame {
    uint64_t size_bytes = 0;
    uint64_t arrival_ns = 0;
    ArrivalClock clock = ArrivalClock::process;
    // What a yux sender wrote at the start of the payload; none when the
    // frame is too short for it or its bytes are not an intact block.
    std::optional<SendBlock> send = std::nullopt;
    // The arrival on the wall clock, which the sender's times are on.
    uint64_t arrival_wall_ns = 0;
    bool operator==(const ArrivedFrame&) const = default;
};

using FrameBatch = std::vector<ArrivedFrame>;

enum class SplitStatus {
    more,       // every byte was taken; the stream goes on
    ended,      // the end-of-stream marker came; later bytes were not looked at
    too_small,  // a length field of 1, 2 or 3: no frame can be that short
};

class FrameSplitter {
public:
    explicit FrameSplitter(uint32_t max_frame_size = MAX_FRAME_SIZE) : max_frame_size_(max_frame_size) {}

    // Appends to out every frame that bytes complete, each with arrival_ns
    // (taken on clock); the marker is appended as a size of 0.
    SplitStatus feed(std::span<const uint8_t> bytes, uint64_t arrival_ns, FrameBatch& out,
                     ArrivalClock clock = ArrivalClock::process);

    // Bytes still to come of the frame whose length field has been read; 0
    // between frames and inside a length field.
    uint64_t rest_bytes() const { return rest_bytes_; }
    // The part of a length field read so far (empty between frames).
    std::span<const uint8_t> length_so_far() const { return {length_bytes_, length_have_}; }

    // Frames completed so far, the marker not counted.
    uint64_t frames() const { return frames_; }

    // Part of a frame (of its length field, or of its rest) has been read.
    bool inside_frame() const { return length_have_ > 0 || rest_bytes_ > 0; }

private:
    uint32_t max_frame_size_;
    uint8_t length_bytes_[4] = {};
    uint32_t length_have_ = 0;
    uint32_t length_ = 0;
    uint64_t rest_bytes_ = 0;
    uint64_t frames_ = 0;
    // The first payload bytes of the frame being read, where a send block
    // would be: frames are otherwise only counted off, never kept.
    uint8_t head_[SEND_BLOCK_SIZE] = {};
};
