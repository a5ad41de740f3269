// The player of one UDP stream: the frames its reassembly made whole, in
// index order, through the same playout rule as a TCP stream. A frame whole
// by the time the player reaches it is ONTIME; one made whole later, but by
// its deadline (loss_after after the player reached it), is DELAYED; one
// not whole by its deadline is LOST: the player waited for it until then,
// skips it and goes on, so the next frame is reached no earlier than that
// deadline.
//
// Decisions use the kernel's receive times of the packets alone. A frame is
// declared LOST only at a call whose now_ns is past its deadline, and the
// caller passes a now_ns only after it has taken in every datagram received
// up to then; a receiver that runs late therefore decides later, never
// differently.
//
// Playout starts when the depth-th frame is whole (depth 0: when the first
// packet came), or, for a stream that ends before, at its end.
#pragma once

#include "analysis/playout_rule.hpp"
#include "analysis/reassembly.hpp"

#include <cstdint>
#include <optional>
#include <vector>

struct UdpPlayoutArgs {
    uint64_t period_ns = 0;
    uint64_t depth = 0;
    uint64_t loss_after_ns = 0;
};

// Frames of a frame period the player waits for a frame by default.
inline constexpr uint64_t DEFAULT_LOSS_AFTER_PERIODS = 3;

struct UdpDecision {
    PlayoutDecision playout;  // a LOST frame's shown_ns is its deadline
    uint32_t size_bytes = 0;  // 0 for a LOST frame none of whose packets came
    int64_t arrival_ns = 0;   // the frame's arrival; its deadline for a LOST one
    bool operator==(const UdpDecision&) const = default;
};

class UdpPlayout {
public:
    explicit UdpPlayout(UdpPlayoutArgs args) : args_(args) {}

    // One datagram of the stream, at the kernel's receive time.
    void take(const DatagramHeader& header, int64_t arrival_ns);
    // Every frame that can be decided once all datagrams up to now_ns are in.
    std::vector<UdpDecision> advance(int64_t now_ns);
    // The stream is over (its end marker came, or it fell silent, at
    // end_ns): every frame up to the last one known is decided, the ones
    // not whole by their deadlines LOST.
    std::vector<UdpDecision> finish(int64_t end_ns);

    // When advance would next decide a frame LOST, if no packet came: the
    // next frame's deadline, when that frame is known to exist.
    std::optional<int64_t> next_deadline_ns() const;
    // Every frame the end marker counted is decided.
    bool done() const;
    std::optional<int64_t> start_ns() const { return start_ns_; }

    const StreamReassembly& reassembly() const { return reassembly_; }
    uint64_t frames_lost() const { return frames_lost_; }

private:
    // The last frame index known to exist: the end marker's count, else
    // the highest with a packet.
    uint32_t last_known_frame() const;
    void decide(int64_t now_ns, bool ending, std::vector<UdpDecision>& out);

    UdpPlayoutArgs args_;
    StreamReassembly reassembly_;
    std::optional<PlayoutRule> rule_;
    std::optional<int64_t> start_ns_;
    std::optional<int64_t> first_arrival_ns_;
    uint64_t whole_frames_ = 0;
    uint64_t frames_lost_ = 0;
};
