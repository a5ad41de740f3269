/*
 * Puts a stream's frames together from datagrams that may come out of order, twice or not at all,
 * and keeps the packet counts. take checks a packet against the limits, then its number against a
 * sliding window of seen numbers, and only then counts it and files it in its frame. A finished
 * frame stays in frames_ until release_before drops it and moves next_frame_ on. partial_bytes_ is
 * the sum of frame_bytes over the unfinished frames held, so each path that finishes or drops one
 * has to give its share back.
 */
#include "analysis/reassembly.hpp"

#include <algorithm>

// For 100 packets this is two words: 96 + 16 = 112 bytes.
uint64_t StreamReassembly::frame_bytes(uint16_t packet_count)
{
    // The map node and its entry, and the packet map's words.
    return 96 + 8 * ((uint64_t{packet_count} + 63) / 64);
}

void StreamReassembly::clear_sequences(uint32_t first, uint32_t count)
{
    // Word by word, so that a jump across the window costs a few hundred
    // stores rather than one per number skipped.
    uint32_t at = first % SEQUENCE_WINDOW;
    // From bit 60 with count 10, the first pass clears bits 60 to 63 and the second clears bits 0
    // to 5 of the next word. A full word has its own mask because shifting a 64-bit value by 64 is
    // undefined.
    while (count > 0) {
        const uint32_t offset = at % 64;
        const uint32_t take = std::min(count, 64 - offset);
        const uint64_t mask = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << offset;
        seen_[at / 64] &= ~mask;
        count -= take;
        at = (at + take) % SEQUENCE_WINDOW;
    }
}

// Returns true when the number is new. On false, refused tells a number too far from the highest
// from a duplicate, and the window is left unchanged.
bool StreamReassembly::note_sequence(uint32_t sequence, bool& refused)
{
    refused = false;
    const auto bit = [this](uint32_t s) -> std::pair<uint64_t&, uint64_t> {
        return {seen_[(s % SEQUENCE_WINDOW) / 64], uint64_t{1} << (s % 64)};
    };
    if (!any_sequence_) {
        any_sequence_ = true;
        highest_sequence_ = sequence;
        auto [word, mask] = bit(sequence);
        word |= mask;
        return true;
    }
    if (sequence > highest_sequence_) {
        const uint32_t jump = sequence - highest_sequence_;
        if (jump > MAX_SEQUENCE_JUMP) {
            refused = true;
            return false;
        }
        // The numbers skipped (and any left from a window ago) are not seen yet.
        if (jump >= SEQUENCE_WINDOW) {
            std::fill(seen_.begin(), seen_.end(), 0);
        } else {
            // The range includes the new number itself, whose bit is set just below.
            clear_sequences(highest_sequence_ + 1, jump);
        }
        highest_sequence_ = sequence;
        auto [word, mask] = bit(sequence);
        word |= mask;
        return true;
    }
    // With highest 100, number 97 has distance 3. Distance 0 is a repeat of the highest, whose bit
    // is already set.
    const uint32_t distance = highest_sequence_ - sequence;
    if (distance >= SEQUENCE_WINDOW) {
        refused = true;
        return false;
    }
    auto [word, mask] = bit(sequence);
    if (word & mask) {
        return false;
    }
    word |= mask;
    ++counts_.packets_reordered;
    counts_.max_reorder_distance = std::max<uint64_t>(counts_.max_reorder_distance, distance);
    return true;
}

std::optional<WholeFrame> StreamReassembly::take(const DatagramHeader& header, int64_t arrival_ns)
{
    if (header.kind == DatagramKind::end_marker) {
        // A count of frames far beyond any frame seen would have the player
        // give up that many frames at the end: such a marker is ignored.
        if (header.frame_index - std::min(header.frame_index, highest_frame_) > MAX_FRAMES_AHEAD) {
            return std::nullopt;
        }
        ++end_markers_;
        packets_sent_ = header.packet_sequence;
        frames_sent_ = header.frame_index;
        return std::nullopt;
    }
    const bool late = header.frame_index < next_frame_;
    auto found = frames_.find(header.frame_index);
    // These checks come before note_sequence, so a packet refused here leaves no mark in the
    // window. A late packet skips them: it is still counted and feeds the jitter, but opens no
    // frame.
    if (!late) {
        if (header.frame_index - next_frame_ >= MAX_FRAMES_AHEAD) {
            ++counts_.packets_refused;
            return std::nullopt;
        }
        if (found != frames_.end() &&
            (found->second.size_bytes != header.frame_size_bytes || found->second.packet_count != header.packet_count)) {
            ++counts_.packets_refused;
            return std::nullopt;
        }
        // Only a frame's first packet is weighed against the limit; a frame already held has been
        // charged.
        if (found == frames_.end() && partial_bytes_ + frame_bytes(header.packet_count) > MAX_PARTIAL_BYTES) {
            ++counts_.packets_refused;
            return std::nullopt;
        }
    }
    bool refused = false;
    if (!note_sequence(header.packet_sequence, refused)) {
        ++(refused ? counts_.packets_refused : counts_.packets_duplicated);
        return std::nullopt;
    }
    ++counts_.packets_received;
    jitter_.add(arrival_ns, header.send_time_ns);
    highest_frame_ = std::max(highest_frame_, header.frame_index);
    if (late) {
        return std::nullopt;
    }
    if (found == frames_.end()) {
        Frame frame;
        frame.size_bytes = header.frame_size_bytes;
        frame.packet_count = header.packet_count;
        frame.have.assign((header.packet_count + 63u) / 64u, 0);
        partial_bytes_ += frame_bytes(header.packet_count);
        found = frames_.emplace(header.frame_index, std::move(frame)).first;
    }
    Frame& frame = found->second;
    // This has to come before the bitmap is read, because a whole frame's bitmap has been emptied.
    if (frame.whole) {
        return std::nullopt;
    }
    uint64_t& word = frame.have[header.packet_index / 64];
    const uint64_t mask = uint64_t{1} << (header.packet_index % 64);
    if (word & mask) {
        // A new packet number for a packet this frame has: the sender's
        // numbers disagree with its frames, and the copy adds nothing.
        return std::nullopt;
    }
    word |= mask;
    if (++frame.packets_have < frame.packet_count) {
        return std::nullopt;
    }
    // The frame's arrival is that of the packet that completed it, whatever its index.
    frame.whole = WholeFrame{header.frame_index, frame.size_bytes, arrival_ns};
    partial_bytes_ -= frame_bytes(frame.packet_count);
    frame.have = {};
    return frame.whole;
}

// The pointer leads into frames_ and is dead once release_before erases the frame.
const WholeFrame* StreamReassembly::whole_frame(uint32_t frame_index) const
{
    const auto found = frames_.find(frame_index);
    return found != frames_.end() && found->second.whole ? &*found->second.whole : nullptr;
}

uint32_t StreamReassembly::known_size_bytes(uint32_t frame_index) const
{
    const auto found = frames_.find(frame_index);
    return found != frames_.end() ? found->second.size_bytes : 0;
}

void StreamReassembly::release_before(uint32_t next_frame_index)
{
    if (next_frame_index <= next_frame_) {
        return;
    }
    const auto end = frames_.lower_bound(next_frame_index);
    for (auto it = frames_.begin(); it != end; ++it) {
        // Whole frames gave their share back when they were completed; subtracting it again would
        // make the unsigned sum wrap.
        if (!it->second.whole) {
            partial_bytes_ -= frame_bytes(it->second.packet_count);
        }
    }
    frames_.erase(frames_.begin(), end);
    next_frame_ = next_frame_index;
}

uint64_t StreamReassembly::packets_sent() const
{
    if (packets_sent_) {
        return *packets_sent_;
    }
    // Until an end marker gives the count, numbering is taken to start at 0: a highest number of 9
    // means 10 sent. Packets lost after the highest one seen do not show yet.
    return any_sequence_ ? uint64_t{highest_sequence_} + 1 : 0;
}

uint64_t StreamReassembly::packets_lost() const
{
    const uint64_t sent = packets_sent();
    // Stays at 0 when more packets were received than the marker's count, instead of wrapping.
    return sent > counts_.packets_received ? sent - counts_.packets_received : 0;
}
