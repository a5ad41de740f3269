/*
 * Alternates between collecting a four-byte length and counting off the rest of the frame, keeping
 * its place in members so that a frame may span several feeds.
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
            at += static_cast<size_t>(take);
            rest_bytes_ -= take;
        } else {
            // A length field may arrive split over reads.
            while (length_have_ < 4 && at < bytes.size()) {
                length_bytes_[length_have_++] = bytes[at++];
            }
            if (length_have_ < 4) {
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
            // The length includes its own four bytes: 10 leaves 6 to count off, and 4 leaves none,
            // so that frame completes at once below.
            rest_bytes_ = length_ - 4;
        }
        if (rest_bytes_ == 0) {
            // Only the reported size is capped; rest_bytes_ came from the full length, so the next
            // length field is still found.
            out.push_back({std::min(length_, max_frame_size_), arrival_ns, clock});
            ++frames_;
        }
    }
    return SplitStatus::more;
}
