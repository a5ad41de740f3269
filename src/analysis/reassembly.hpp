// One UDP stream's datagrams put back together: which packets came, which
// came twice or out of order, and which frames are whole and when. Pure:
// the caller passes each datagram's decoded header with the kernel's
// receive time of it.
//
// Everything kept is bounded whatever the datagrams say: a window of
// packet numbers for telling duplicates, frames only from the player's next
// one to MAX_FRAMES_AHEAD beyond it, and at most MAX_PARTIAL_BYTES of
// partial frames. A packet beyond those bounds is refused (counted, not
// kept), so that a forged header costs at most its own datagram; so is an
// end marker counting more than MAX_FRAMES_AHEAD frames beyond the highest
// one seen.
#pragma once

#include "analysis/packet_jitter.hpp"
#include "stream_format/datagram.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// Packet numbers within this distance below the highest one seen are told
// apart as new or duplicate; older ones are refused as too late to tell.
inline constexpr uint32_t SEQUENCE_WINDOW = 65'536;
// A packet numbered further than this above the highest one seen is refused:
// a jump that large is a forged or foreign header, not a loss.
inline constexpr uint32_t MAX_SEQUENCE_JUMP = 1u << 20;
// Frames more than this beyond the player's next frame are refused.
inline constexpr uint32_t MAX_FRAMES_AHEAD = 1024;
// The memory a stream's partial frames may hold (their packet maps and
// bookkeeping); a packet that would start a frame beyond it is refused.
inline constexpr uint64_t MAX_PARTIAL_BYTES = 1u << 20;

struct PacketCounts {
    uint64_t packets_received = 0;    // distinct packets
    uint64_t packets_duplicated = 0;  // copies of a packet already received
    uint64_t packets_reordered = 0;   // arrived after a packet numbered higher
    uint64_t max_reorder_distance = 0;  // in packets: the highest number seen then, less this one's
    uint64_t packets_refused = 0;     // beyond the bounds above, or disagreeing with their frame's other packets
    bool operator==(const PacketCounts&) const = default;
};

struct WholeFrame {
    uint32_t frame_index = 0;
    uint32_t size_bytes = 0;
    int64_t arrival_ns = 0;  // the receive time of the packet that made it whole
    bool operator==(const WholeFrame&) const = default;
};

class StreamReassembly {
public:
    // Takes one datagram of the stream: the frame it made whole, if any.
    std::optional<WholeFrame> take(const DatagramHeader& header, int64_t arrival_ns);

    // The frame index is whole, or what is known of it.
    const WholeFrame* whole_frame(uint32_t frame_index) const;
    // The frame's size when any of its packets came, else 0.
    uint32_t known_size_bytes(uint32_t frame_index) const;
    // The player has decided every frame before next_frame_index: their
    // state goes, and their packets from now on are counted but not kept.
    void release_before(uint32_t next_frame_index);

    const PacketCounts& counts() const { return counts_; }
    const PacketJitter& jitter() const { return jitter_; }
    // The highest frame index that has a packet here, 0 before any.
    uint32_t highest_frame_index() const { return highest_frame_; }
    // Packets the sender numbered: the end marker's count once one came,
    // else up to the highest number seen.
    uint64_t packets_sent() const;
    uint64_t packets_lost() const;
    std::optional<uint32_t> frames_sent() const { return frames_sent_; }
    uint64_t end_markers() const { return end_markers_; }
    // Bytes the partial frames hold now.
    uint64_t partial_bytes() const { return partial_bytes_; }

private:
    struct Frame {
        uint32_t size_bytes = 0;
        uint16_t packet_count = 0;
        uint16_t packets_have = 0;
        std::vector<uint64_t> have;  // one bit per packet; emptied once whole
        std::optional<WholeFrame> whole;
    };
    static uint64_t frame_bytes(uint16_t packet_count);
    // Marks count packet numbers from first as not seen.
    void clear_sequences(uint32_t first, uint32_t count);
    // Marks the packet number as seen: false when it was seen already.
    bool note_sequence(uint32_t sequence, bool& refused);

    PacketCounts counts_;
    PacketJitter jitter_;
    std::map<uint32_t, Frame> frames_;
    uint64_t partial_bytes_ = 0;
    uint32_t next_frame_ = 1;
    uint32_t highest_frame_ = 0;
    bool any_sequence_ = false;
    uint32_t highest_sequence_ = 0;
    std::vector<uint64_t> seen_ = std::vector<uint64_t>(SEQUENCE_WINDOW / 64);
    std::optional<uint32_t> packets_sent_;
    std::optional<uint32_t> frames_sent_;
    uint64_t end_markers_ = 0;
};
