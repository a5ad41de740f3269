// One-way delay, the sender's lateness and TCP's account, from the send
// times frames carried; and why each DELAYED frame was late.
#pragma once

#include "analysis/played_frame.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Why a DELAYED frame missed its slot, in the order it is decided:
enum class DelayCause : uint8_t {
    sender,          // it left late while nothing of the stream waited unsent before it
    retransmission,  // TCP retransmitted while it was on its way
    queue,           // its one-way delay rose above the stream's minimum
    receiver,        // none of these: the network brought it in time to the kernel
};
inline constexpr size_t DELAY_CAUSES = 4;

// The cause's name in summaries and JSON: "sender", "retransmission", "queue", "receiver".
std::string_view delay_cause_name(DelayCause cause);

// The cause a name stands for; none for any other text.
std::optional<DelayCause> delay_cause_of(std::string_view name);

// What a frame that was link_late_ns after its slot is blamed on: a part
// that accounts for at least half of the lateness, or a retransmission
// while it was on its way (retransmitted), else the receiver.
// owd_above_min_ns: its one-way delay above the stream's minimum.
DelayCause delay_cause(const SentFacts& sent, uint64_t link_late_ns, uint64_t owd_above_min_ns, bool retransmitted);

struct SendTimeFigures {
    uint64_t frames = 0;  // frames that carried send times; none: every figure is 0
    int64_t owd_min_ns = 0;
    int64_t owd_p50_ns = 0;  // nearest rank
    int64_t owd_p99_ns = 0;
    int64_t owd_max_ns = 0;
    uint64_t owd_var_p50_ns = 0;  // above the stream's minimum
    uint64_t owd_var_p99_ns = 0;
    uint64_t owd_var_max_ns = 0;
    uint64_t send_late_p50_ns = 0;  // early writes count as 0
    uint64_t send_late_p99_ns = 0;
    uint64_t send_late_max_ns = 0;
    uint64_t retransmissions = 0;  // the sender's count at its last frame that said
    uint64_t rtt_p50_us = 0;
    uint64_t rtt_p99_us = 0;
    // DELAYED frames that carried send times, by DelayCause.
    std::array<uint64_t, DELAY_CAUSES> delayed_by{};
};

// The figures of one stream's frames; link_late_ns[k] is frame k's arrival
// after its slot (0 when it was in time), as the ideal player saw it.
// A frame was retransmitted while on its way when the count rose between its
// write and the first reading of it after the frame arrived. The sender
// reads the count for a frame before waiting for its slot, after writing
// the frame before: that reading is the one of the frame after the first
// frame written after the arrival.
SendTimeFigures send_time_figures(std::span<const PlayedFrame> frames, std::span<const uint64_t> link_late_ns);

// What a frame's line says of its send times as it is printed, from the
// stream's frames so far: the one-way delay above the lowest one yet and,
// for a DELAYED frame, its cause. The frames written after it have not come
// yet, so a retransmission is seen only when the count rose since the
// previous frame was written (bytes ahead of it were resent); the summary
// judges each frame again once its stream ended.
class SendTimeLine {
public:
    struct Judged {
        uint64_t owd_var_ns = 0;
        std::optional<DelayCause> cause;  // DELAYED frames only
        bool operator==(const Judged&) const = default;
    };
    // link_late_ns: the frame's arrival after its slot.
    Judged judge(const SentFacts& sent, FrameStatus status, uint64_t link_late_ns);

private:
    std::optional<int64_t> owd_min_ns_;
    std::optional<uint32_t> retransmissions_;
};
