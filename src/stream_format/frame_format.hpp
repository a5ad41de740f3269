// Byte layout of a stream: frames of [length u32 LE][magic "YUXF"][index u32 LE]
// [payload], then a length of 0 as the end-of-stream marker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::array<uint8_t, 4> FRAME_MAGIC = {'Y', 'U', 'X', 'F'};
inline constexpr uint32_t FRAME_METADATA_SIZE = 12;
inline constexpr uint32_t MAX_FRAME_SIZE = 12'000'000;
inline constexpr std::array<uint8_t, 4> END_OF_STREAM_MARKER = {0, 0, 0, 0};

// Writes length, magic and index into the first
// FRAME_METADATA_SIZE bytes at out.
void encode_metadata(uint8_t* out, uint32_t length, uint32_t index);

// The length field in the 4 bytes at in.
uint32_t decode_length(const uint8_t* in);
