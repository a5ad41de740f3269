// A frame's metadata read back, as the tests check what a sender wrote.
#pragma once

#include "stream_format/frame_format.hpp"

#include <array>
#include <cstdint>

struct FrameMetadata {
    uint32_t length = 0;
    std::array<uint8_t, 4> magic{};
    uint32_t index = 0;
};

// The FRAME_METADATA_SIZE bytes at in.
inline FrameMetadata decode_metadata(const uint8_t* in)
{
    FrameMetadata metadata;
    metadata.length = decode_length(in);
    for (size_t i = 0; i < metadata.magic.size(); ++i) {
        metadata.magic[i] = in[4 + i];
    }
    metadata.index = decode_length(in + 8);
    return metadata;
}
