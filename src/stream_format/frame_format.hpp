// Byte layout of a stream: frames of [length u32 LE][magic "YUXF"][index u32 LE]
// [payload], then a length of 0 as the end-of-stream marker.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::array<uint8_t, 4> FRAME_MAGIC = {'Y', 'U', 'X', 'F'};
inline constexpr uint32_t FRAME_METADATA_SIZE = 12;
inline constexpr uint32_t MAX_FRAME_SIZE = 12'000'000;
inline constexpr std::array<uint8_t, 4> END_OF_STREAM_MARKER = {0, 0, 0, 0};

// Writes length, magic and index into the first
// FRAME_METADATA_SIZE bytes at out.
void encode_metadata(uint8_t* out, uint32_t length, uint32_t index);

// The length field in the 4 bytes at in.
uint32_t decode_length(const uint8_t* in);

// Periods are whole nanoseconds: above this rate floor(1e9 / fps) is 0, and
// every slot would be the playout start.
inline constexpr uint64_t MAX_FPS = 1'000'000'000;

// floor(1e9 / fps) nanoseconds; none for fps 0 and above MAX_FPS.
std::optional<uint64_t> frame_period_ns(uint64_t fps);

// Why fps, which has no period, cannot do what doing says ("pace a stream"):
// one wording for 0 and for rates above MAX_FPS, at every place that takes an fps.
std::string no_frame_period_text(uint64_t fps, std::string_view doing);

// "Use --fps with a value from 1 to 1000000000."
std::string fps_range_advice();
