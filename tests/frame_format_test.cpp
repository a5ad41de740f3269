/*
 * Pins the byte layout of a frame's metadata with one literal example, then checks that decoding
 * returns the extreme values that were encoded.
 */
#include "frame_metadata.hpp"
#include "stream_format/frame_format.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(FrameFormat, EncodesTheWorkedExample)
{
    uint8_t bytes[FRAME_METADATA_SIZE];
    encode_metadata(bytes, 1000, 5);
    const std::vector<uint8_t> expected = {0xE8, 0x03, 0x00, 0x00, 0x59, 0x55, 0x58, 0x46, 0x05, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + FRAME_METADATA_SIZE), expected);

    const FrameMetadata decoded = decode_metadata(bytes);
    EXPECT_EQ(decoded.length, 1000u);
    EXPECT_EQ(decoded.magic, FRAME_MAGIC);
    EXPECT_EQ(decoded.index, 5u);
}

TEST(FrameFormat, RoundTripsExtremeValues)
{
    for (uint32_t value : {0u, 12u, MAX_FRAME_SIZE, 0xFFFFFFFFu, 0x01020304u}) {
        uint8_t bytes[FRAME_METADATA_SIZE];
        // The index is the length's complement, so the fields differ in every bit and a swap of
        // the two cannot pass unnoticed.
        encode_metadata(bytes, value, ~value);
        EXPECT_EQ(decode_length(bytes), value);
        EXPECT_EQ(decode_metadata(bytes).index, ~value);
    }
}
