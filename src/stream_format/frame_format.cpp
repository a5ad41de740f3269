/*
 * Writes a frame's 12 metadata bytes and reads its length back one byte at a time, so the host's
 * byte order and alignment do not matter.
 */
#include "stream_format/frame_format.hpp"

namespace {

void put_u32_le(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t get_u32_le(const uint8_t* in)
{
    // Each byte is widened first: promoted to int, 0x80 or more would overflow when shifted by 24.
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

}  // namespace

void encode_metadata(uint8_t* out, uint32_t length, uint32_t index)
{
    put_u32_le(out, length);
    for (size_t i = 0; i < FRAME_MAGIC.size(); ++i) {
        out[4 + i] = FRAME_MAGIC[i];
    }
    put_u32_le(out + 8, index);
}

uint32_t decode_length(const uint8_t* in)
{
    return get_u32_le(in);
}
