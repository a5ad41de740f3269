// One-way delay, the sender's lateness and TCP's account, from the send
// times frames carried; and why each DELAYED frame was late.
#pragma once

#include "analysis/played_frame.hpp"

#include <array>
#include <cstdint>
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
// write and that of the first later frame written after it arrived.
SendTimeFigures send_time_figures(std::span<const PlayedFrame> frames, std::span<const uint64_t> link_late_ns);
