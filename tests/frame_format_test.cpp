/*
 * Pins the bytes of a frame's metadata and the length of a frame period. Metadata goes through the
 * encoder and comes back through the tests' own decoder, so both sides must agree on the layout.
 */
#include "frame_metadata.hpp"
#include "stream_format/frame_format.hpp"

#include <gtest/gtest.h>

#include <vector>

TEST(FrameFormat, EncodesTheWorkedExample)
{
    uint8_t bytes[FRAME_METADATA_SIZE];
    encode_metadata(bytes, 1000, 5);
    // The length comes first, lowest byte first: 1000 is 0x03E8, hence E8 03 00 00. The magic
    // follows at byte 4 and the index at byte 8.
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
        // The index is the length's complement, so a field written over the other one shows.
        encode_metadata(bytes, value, ~value);
        EXPECT_EQ(decode_length(bytes), value);
        EXPECT_EQ(decode_metadata(bytes).index, ~value);
    }
}

TEST(FramePeriod, IsTheFlooredQuotient)
{
    struct Case {
        uint64_t fps;
        // 1,000,000,000 / 60 is 16,666,666.67, and the fraction is cut.
        uint64_t period_ns;
    } cases[] = {{1, 1'000'000'000}, {30, 33'333'333}, {60, 16'666'666}, {1'000'000'000, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(frame_period_ns(c.fps), c.period_ns) << c.fps;
    }
    // Above a billion frames per second the period would round down to 0 ns,
    // and every slot would be the playout start: no period, as at fps 0.
    for (const uint64_t fps : {uint64_t{0}, uint64_t{1'000'000'001}, uint64_t{UINT64_MAX}}) {
        EXPECT_FALSE(frame_period_ns(fps).has_value()) << fps;
    }
    EXPECT_EQ(no_frame_period_text(1'000'000'001, "pace a stream"),
              "--fps 1000000001 cannot pace a stream: there is no frame period at 1000000001 frames per second.");
}
