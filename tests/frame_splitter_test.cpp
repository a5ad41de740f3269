#include "receiver/frame_splitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A frame's bytes as a sender writes them: its length field, then filler.
std::vector<uint8_t> frame(uint32_t length)
{
    std::vector<uint8_t> bytes(length < 4 ? 4 : length, 0xAB);
    bytes[0] = uint8_t(length);
    bytes[1] = uint8_t(length >> 8);
    bytes[2] = uint8_t(length >> 16);
    bytes[3] = uint8_t(length >> 24);
    return bytes;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

struct Fed {
    std::vector<std::vector<ArrivedFrame>> per_read;
    SplitStatus status = SplitStatus::more;
    uint64_t frames = 0;
    bool inside_frame = false;
};

// Feeds bytes in reads of the given sizes (the rest in one last read), the
// k-th read arriving at time k.
Fed feed(const std::vector<uint8_t>& bytes, const std::vector<size_t>& reads, uint32_t max_frame_size = 1000)
{
    FrameSplitter splitter(max_frame_size);
    Fed fed;
    size_t at = 0;
    for (size_t k = 0; at < bytes.size() || k == 0; ++k) {
        const size_t n = k < reads.size() ? reads[k] : bytes.size() - at;
        FrameBatch batch;
        fed.status = splitter.feed(std::span<const uint8_t>(bytes.data() + at, n), k, batch);
        fed.per_read.push_back(batch);
        at += n;
        if (fed.status != SplitStatus::more) {
            break;
        }
    }
    fed.frames = splitter.frames();
    fed.inside_frame = splitter.inside_frame();
    return fed;
}

}  // namespace

TEST(FrameSplitter, TakesEveryCompleteFrameOutOfEachRead)
{
    const auto stream = join({frame(12), frame(4), frame(20), frame(0)});
    // One read: all three frames and the marker at once, at time 0.
    Fed one = feed(stream, {});
    EXPECT_EQ(one.status, SplitStatus::ended);
    ASSERT_EQ(one.per_read.size(), 1u);
    EXPECT_EQ(one.per_read[0], (FrameBatch{{12, 0}, {4, 0}, {20, 0}, {0, 0}}));
    EXPECT_EQ(one.frames, 3u);

    // Reads cutting the length fields apart: 12-byte frame, then 3 bytes of
    // the next length field, 1 more byte (the 4-byte frame is whole), then
    // 10 bytes of the 20-byte frame, the rest with the marker.
    Fed cut = feed(stream, {12, 3, 1, 10});
    EXPECT_EQ(cut.status, SplitStatus::ended);
    ASSERT_EQ(cut.per_read.size(), 5u);
    EXPECT_EQ(cut.per_read[0], (FrameBatch{{12, 0}}));
    EXPECT_EQ(cut.per_read[1], FrameBatch{});
    EXPECT_EQ(cut.per_read[2], (FrameBatch{{4, 2}}));
    EXPECT_EQ(cut.per_read[3], FrameBatch{});
    EXPECT_EQ(cut.per_read[4], (FrameBatch{{20, 4}, {0, 4}}));

    // A byte at a time: each frame arrives with its last byte.
    std::vector<size_t> bytewise(stream.size(), 1);
    Fed slow = feed(stream, bytewise);
    EXPECT_EQ(slow.status, SplitStatus::ended);
    FrameBatch all;
    for (const auto& batch : slow.per_read) {
        all.insert(all.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(all, (FrameBatch{{12, 11}, {4, 15}, {20, 35}, {0, 39}}));
}

TEST(FrameSplitter, CapsOversizedFramesAndKeepsTheFraming)
{
    // 1500 bytes against a largest frame of 1000: handed on as 1000, and the
    // frame after it is still found.
    Fed fed = feed(join({frame(1500), frame(16), frame(0)}), {700});
    EXPECT_EQ(fed.status, SplitStatus::ended);
    EXPECT_EQ(fed.per_read[0], FrameBatch{});
    EXPECT_EQ(fed.per_read[1], (FrameBatch{{1000, 1}, {16, 1}, {0, 1}}));
}

TEST(FrameSplitter, EndsAndBreaks)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        SplitStatus status;
        uint64_t frames;
        bool inside_frame;
    } cases[] = {
        {"marker alone", frame(0), SplitStatus::ended, 0, false},
        {"bytes after the marker are not read", join({frame(0), frame(3)}), SplitStatus::ended, 0, false},
        {"length 3", join({frame(12), frame(3)}), SplitStatus::too_small, 1, false},
        {"length 1", frame(1), SplitStatus::too_small, 0, false},
        {"half a length field", join({frame(12), {7, 0}}), SplitStatus::more, 1, true},
        {"half a frame", join({frame(12), {100, 0, 0, 0, 'Y'}}), SplitStatus::more, 1, true},
        {"between frames", join({frame(12), frame(12)}), SplitStatus::more, 2, false},
    };
    for (const auto& c : cases) {
        Fed fed = feed(c.bytes, {});
        EXPECT_EQ(fed.status, c.status) << c.name;
        EXPECT_EQ(fed.frames, c.frames) << c.name;
        EXPECT_EQ(fed.inside_frame, c.inside_frame) << c.name;
    }
}

namespace {

SendBlock block_of(uint64_t write_start_wall_ns)
{
    SendBlock block;
    block.fps = 60;
    block.bitrate_bps = 4'000'000;
    block.table_kind = TableKind::file;
    block.due_wall_ns = write_start_wall_ns - 1'000;
    block.write_start_wall_ns = write_start_wall_ns;
    block.tcp = {900, 100, 10, 2, 1'000'000, 0};
    return block;
}

// A frame of length bytes whose payload starts with the block.
std::vector<uint8_t> frame_with(uint32_t length, const SendBlock& block)
{
    std::vector<uint8_t> bytes = frame(length);
    std::vector<uint8_t> encoded(SEND_BLOCK_SIZE);
    encode_send_block(encoded.data(), block);
    std::copy_n(encoded.begin(), std::min<size_t>(SEND_BLOCK_SIZE, length - FRAME_METADATA_SIZE),
                bytes.begin() + FRAME_METADATA_SIZE);
    return bytes;
}

}  // namespace

// The block is read from the frame's first bytes however the reads cut
// them; frames too short for it, or whose bytes are not an intact one, carry
// none, and neither does the frame after a frame that had one.
TEST(FrameSplitter, HandsOnTheSendBlockOfEachFrame)
{
    const SendBlock first = block_of(5'000'000'000);
    const SendBlock second = block_of(6'000'000'000);
    std::vector<uint8_t> damaged = frame_with(200, first);
    damaged[FRAME_METADATA_SIZE + 20] ^= 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        std::vector<size_t> reads;
        uint32_t max_frame_size;
        std::vector<std::optional<SendBlock>> blocks;
    } cases[] = {
        {"one read", join({frame_with(200, first), frame_with(92, second), frame(0)}), {}, 1000,
         {first, second, std::nullopt}},
        {"cut inside the metadata and the block", join({frame_with(200, first), frame_with(300, second), frame(0)}),
         {7, 30, 100, 163, 1}, 1000, {first, second, std::nullopt}},
        {"byte by byte", join({frame_with(92, first), frame(0)}), std::vector<size_t>(92, 1), 1000,
         {first, std::nullopt}},
        {"too short for a block", join({frame_with(91, first), frame(0)}), {}, 1000, {std::nullopt, std::nullopt}},
        {"filler", join({frame(500), frame(0)}), {}, 1000, {std::nullopt, std::nullopt}},
        {"a bit changed", join({damaged, frame(0)}), {}, 1000, {std::nullopt, std::nullopt}},
        {"block, then filler", join({frame_with(200, first), frame(200), frame(0)}), {}, 1000,
         {first, std::nullopt, std::nullopt}},
        {"longer than the largest frame", join({frame_with(2000, first), frame(0)}), {500}, 1000,
         {first, std::nullopt}},
    };
    for (const Case& c : cases) {
        const Fed fed = feed(c.stream, c.reads, c.max_frame_size);
        std::vector<std::optional<SendBlock>> blocks;
        for (const auto& read : fed.per_read) {
            for (const ArrivedFrame& frame : read) {
                blocks.push_back(frame.send);
            }
        }
        EXPECT_EQ(blocks, c.blocks) << c.what;
        EXPECT_EQ(fed.status, SplitStatus::ended) << c.what;
    }
}
