/*
 * Runs a small state machine over the bytes of each read: either a length field is being gathered
 * or a frame's rest is being counted off. Both states live in members, so a frame may span many
 * calls, and calls must follow stream order.
 */
#include "receiver/frame_splitter.hpp"

#include <algorithm>

SplitStatus FrameSplitter::feed(std::span<const uint8_t> bytes, uint64_t arrival_ns, FrameBatch& out,
                                ArrivalClock clock)
{
    size_t at = 0;
    while (at < bytes.size()) {
        if (rest_bytes_ > 0) {
            // The frame's content is never looked at: it is only counted off.
            const uint64_t take = std::min<uint64_t>(rest_bytes_, bytes.size() - at);
            // Frame offsets [from, to) of this piece; a block's bytes are kept.
            const uint64_t from = uint64_t{length_} - rest_bytes_;
            const uint64_t to = from + take;
            // Offsets count the length field, so a 100-byte frame's rest starts at 100 - 96 = 4.
            // Only the overlap with the block's range is copied, which lets a block split over
            // reads gather in head_.
            if (length_ >= MIN_FRAME_SIZE_WITH_BLOCK && from < MIN_FRAME_SIZE_WITH_BLOCK) {
                const uint64_t first = std::max<uint64_t>(from, FRAME_METADATA_SIZE);
                const uint64_t last = std::min<uint64_t>(to, MIN_FRAME_SIZE_WITH_BLOCK);
                if (first < last) {
                    std::copy_n(bytes.data() + at + (first - from), last - first,
                                head_ + (first - FRAME_METADATA_SIZE));
                }
            }
            at += static_cast<size_t>(take);
            rest_bytes_ -= take;
        } else {
            // A length field may arrive split over reads.
            while (length_have_ < 4 && at < bytes.size()) {
                length_bytes_[length_have_++] = bytes[at++];
            }
            if (length_have_ < 4) {
                // The partial field stays in length_bytes_ for the next call.
                break;
            }
            length_have_ = 0;
            length_ = decode_length(length_bytes_);
            if (length_ == 0) {
                out.push_back({0, arrival_ns, clock});
                return SplitStatus::ended;
            }
            if (length_ < 4) {
                return SplitStatus::too_small;
            }
            rest_bytes_ = length_ - 4;
        }
        // Tested after both branches, so a frame of length 4, with no rest, completes at once.
        if (rest_bytes_ == 0) {
            ArrivedFrame frame{std::min(length_, max_frame_size_), arrival_ns, clock};
            // Shorter frames leave an earlier frame's bytes in head_, so the uncapped length is
            // checked before decoding.
            if (length_ >= MIN_FRAME_SIZE_WITH_BLOCK) {
                if (auto block = decode_send_block(head_)) {
                    frame.send = *block;
                }
            }
            out.push_back(frame);
            ++frames_;
        }
    }
    return SplitStatus::more;
}
