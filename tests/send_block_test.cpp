/*
 * Checks the fixed byte layout of a send block and the reasons its decoder gives for refusing one.
 * The tests encode a block into a buffer of SEND_BLOCK_SIZE bytes, then read single bytes, decode
 * it back, or damage it first and look at the refusal. The decoder judges length, marker, version
 * and table kind ahead of the check value, so a damaged block is expected to name the earliest of
 * these that fails. The last test feeds it random bytes, with and without a valid beginning.
 */
#include "stream_format/send_block.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

SendBlock sample_block()
{
    SendBlock block;
    block.fps = 60;
    block.bitrate_bps = 8'000'000;
    block.table_kind = TableKind::script;
    block.due_wall_ns = 1'798'934'400'000'000'000ULL;
    // 250 µs after the due time. The due time is a multiple of 256, so the low byte here is that
    // of 250,000, 0x90, and the refusal case that writes 0xFF over it at offset 32 does change it.
    block.write_start_wall_ns = 1'798'934'400'000'250'000ULL;
    block.tcp = {1'250, 300, 10, 3, 125'000'000, 4'096};
    return block;
}

}  // namespace

TEST(SendBlock, LaysOutItsFieldsLittleEndianAfterTheMarker)
{
    uint8_t bytes[SEND_BLOCK_SIZE];
    encode_send_block(bytes, sample_block());
    const std::vector<uint8_t> head(bytes, bytes + 16);
    // marker "YXST", version 1, kind 2 (script), fps 60
    const std::vector<uint8_t> expected = {'Y', 'X', 'S', 'T', 1, 0, 2, 0, 60, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(head, expected);
    // rtt 1250 µs = 0x04E2 at offset 40
    EXPECT_EQ(bytes[40], 0xE2);
    EXPECT_EQ(bytes[41], 0x04);
    EXPECT_EQ(decode_send_block(bytes).value(), sample_block());
}

TEST(SendBlock, RoundTripsExtremeValues)
{
    SendBlock block;
    block.fps = UINT64_MAX;
    block.bitrate_bps = 0;
    block.due_wall_ns = UINT64_MAX;
    block.write_start_wall_ns = 1;
    block.tcp = {UINT32_MAX, 0, UINT32_MAX, UINT32_MAX, UINT64_MAX, UINT32_MAX};
    uint8_t bytes[SEND_BLOCK_SIZE];
    encode_send_block(bytes, block);
    EXPECT_EQ(decode_send_block(bytes).value(), block);
}

TEST(SendBlock, RefusesWhatIsNotAnIntactBlock)
{
    struct Case {
        const char* what;
        size_t offset;  // byte changed, or SIZE_MAX for "cut short"
        uint8_t value;
        SendBlockRefusal refusal;
    } cases[] = {
        {"one byte short", SIZE_MAX, 0, SendBlockRefusal::too_short},
        {"marker's first byte", 0, 'y', SendBlockRefusal::no_marker},
        {"marker's last byte", 3, 'F', SendBlockRefusal::no_marker},
        {"version 2", 4, 2, SendBlockRefusal::version},
        {"version 0", 4, 0, SendBlockRefusal::version},
        {"version's high byte", 5, 1, SendBlockRefusal::version},
        {"table kind 3", 6, 3, SendBlockRefusal::table_kind},
        {"fps changed", 8, 30, SendBlockRefusal::check_value},
        {"write start changed", 32, 0xFF, SendBlockRefusal::check_value},
        {"reserved byte set", 70, 1, SendBlockRefusal::check_value},
        {"check value's last byte", 79, 0, SendBlockRefusal::check_value},
    };
    for (const Case& c : cases) {
        uint8_t bytes[SEND_BLOCK_SIZE];
        // Encoded afresh for each case, so that damage does not carry over to the next.
        encode_send_block(bytes, sample_block());
        size_t size = SEND_BLOCK_SIZE;
        if (c.offset == SIZE_MAX) {
            // The bytes stay intact, so the length alone can cause this refusal.
            size = SEND_BLOCK_SIZE - 1;
        } else {
            // The case must change the byte, or it tests nothing.
            ASSERT_NE(bytes[c.offset], c.value) << c.what;
            bytes[c.offset] = c.value;
        }
        const auto decoded = decode_send_block(std::span<const uint8_t>(bytes, size));
        // An accepted block has no refusal to read, so the test ends here in that case.
        ASSERT_FALSE(decoded.has_value()) << c.what;
        EXPECT_EQ(decoded.error(), c.refusal) << c.what;
    }
}

TEST(SendBlock, AnyOneFlippedBitFailsTheCheck)
{
    uint8_t good[SEND_BLOCK_SIZE];
    encode_send_block(good, sample_block());
    // Past the fields that are refused before the check value is looked at.
    for (size_t bit = 8 * 8; bit < 8 * SEND_BLOCK_SIZE; ++bit) {
        uint8_t bytes[SEND_BLOCK_SIZE];
        std::memcpy(bytes, good, sizeof bytes);
        // Bit 70, for example, is byte 8 with the mask 0x40.
        bytes[bit / 8] ^= uint8_t(1u << (bit % 8));
        const auto decoded = decode_send_block(bytes);
        ASSERT_FALSE(decoded.has_value()) << "bit " << bit;
        EXPECT_EQ(decoded.error(), SendBlockRefusal::check_value) << "bit " << bit;
    }
}

// A peer's payload drawn as the sender draws its own (a 64-bit Mersenne
// twister seeded by the system), ten million times: none passes, not even
// when the filler happens to begin with the marker, the version and a kind.
TEST(SendBlock, RandomFillerNeverPasses)
{
    std::mt19937_64 engine(std::random_device{}());
    uint8_t bytes[SEND_BLOCK_SIZE];
    uint64_t passed_plain = 0;
    uint64_t passed_marked = 0;
    for (int frame = 0; frame < 10'000'000; ++frame) {
        for (size_t at = 0; at < SEND_BLOCK_SIZE; at += 8) {
            const uint64_t word = engine();
            std::memcpy(bytes + at, &word, 8);
        }
        passed_plain += decode_send_block(bytes).has_value();
        // Overwrites the same draw after it was judged plain, so that one set of random words
        // serves both counts.
        std::memcpy(bytes, SEND_BLOCK_MARKER.data(), 4);
        bytes[4] = 1;
        bytes[5] = 0;
        // Goes through the kinds 0, 1 and 2; kind 3 would be refused before the check value was
        // looked at.
        bytes[6] = uint8_t(frame % 3);
        bytes[7] = 0;
        passed_marked += decode_send_block(bytes).has_value();
    }
    EXPECT_EQ(passed_plain, 0u);
    EXPECT_EQ(passed_marked, 0u);
}
