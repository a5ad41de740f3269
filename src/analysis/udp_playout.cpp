/*
 * Decides for each UDP frame, in order, whether it plays or is LOST. take feeds datagrams to the
 * reassembly and starts the playout rule once enough frames are whole; advance then settles the
 * frames whose outcome is known, and finish settles the rest at the end. Both go through decide,
 * which moves the rule on frame by frame.
 */
#include "analysis/udp_playout.hpp"

#include <limits>

namespace {

// b is never negative, so the sum can only overflow upwards and the largest value stands for it. A
// deadline there is never passed by now_ns.
int64_t saturating_add(int64_t a, uint64_t b)
{
    int64_t sum = 0;
    if (b > uint64_t{std::numeric_limits<int64_t>::max()} || __builtin_add_overflow(a, static_cast<int64_t>(b), &sum)) {
        return std::numeric_limits<int64_t>::max();
    }
    return sum;
}

}  // namespace

void UdpPlayout::take(const DatagramHeader& header, int64_t arrival_ns)
{
    if (!first_arrival_ns_ && header.kind == DatagramKind::frame_packet) {
        first_arrival_ns_ = arrival_ns;
    }
    const std::optional<WholeFrame> whole = reassembly_.take(header, arrival_ns);
    if (whole) {
        ++whole_frames_;
    }
    // Runs once, as rule_ is set from then on. At depth 3 the start is the arrival of the datagram
    // that completed the third whole frame.
    if (!rule_ && first_arrival_ns_ && whole_frames_ >= args_.depth) {
        // Depth 0 starts as the stream opens; else when the depth-th frame is whole.
        start_ns_ = args_.depth == 0 ? *first_arrival_ns_ : arrival_ns;
        rule_.emplace(*start_ns_, args_.period_ns);
    }
}

uint32_t UdpPlayout::last_known_frame() const
{
    if (const auto sent = reassembly_.frames_sent()) {
        return *sent;
    }
    // Until the sender's count is known, a missing frame can only be noticed up to the highest
    // index seen.
    return reassembly_.highest_frame_index();
}

std::optional<int64_t> UdpPlayout::next_deadline_ns() const
{
    if (!rule_ || rule_->next_frame_number() > last_known_frame()) {
        return std::nullopt;
    }
    return saturating_add(rule_->next_reach_ns(), args_.loss_after_ns);
}

bool UdpPlayout::done() const
{
    const auto sent = reassembly_.frames_sent();
    return sent && rule_ && rule_->next_frame_number() > *sent;
}

void UdpPlayout::decide(int64_t now_ns, bool ending, std::vector<UdpDecision>& out)
{
    const uint32_t last = last_known_frame();
    while (rule_ && rule_->next_frame_number() <= last) {
        const uint32_t index = static_cast<uint32_t>(rule_->next_frame_number());
        // Worked out anew for each frame, because play moves the rule on.
        const int64_t deadline_ns = saturating_add(rule_->next_reach_ns(), args_.loss_after_ns);
        const WholeFrame* whole = reassembly_.whole_frame(index);
        UdpDecision decision;
        // With a reach of 100 and loss_after_ns 40 the deadline is 140: a frame whole at 140
        // plays, one whole at 150 is LOST.
        if (whole && whole->arrival_ns <= deadline_ns) {
            decision.playout = rule_->play(whole->arrival_ns);
            decision.size_bytes = whole->size_bytes;
            decision.arrival_ns = whole->arrival_ns;
        } else if (whole || ending || now_ns > deadline_ns) {
            // The rule plays a LOST frame as if it came at its deadline, so the frames after it
            // keep their timing.
            decision.playout = rule_->play(deadline_ns);
            decision.playout.status = FrameStatus::lost;
            decision.size_bytes = reassembly_.known_size_bytes(index);
            decision.arrival_ns = deadline_ns;
            ++frames_lost_;
        } else {
            // Later frames wait too, even whole ones, since the rule takes frames in order.
            break;
        }
        out.push_back(decision);
        // Must come last: whole points into the reassembly.
        reassembly_.release_before(index + 1);
    }
}

std::vector<UdpDecision> UdpPlayout::advance(int64_t now_ns)
{
    std::vector<UdpDecision> out;
    decide(now_ns, false, out);
    return out;
}

std::vector<UdpDecision> UdpPlayout::finish(int64_t end_ns)
{
    if (!rule_) {
        // Too few frames were whole to start playout, so it starts at the end, and the frames
        // received still get a decision.
        start_ns_ = first_arrival_ns_ && args_.depth == 0 ? *first_arrival_ns_ : end_ns;
        rule_.emplace(*start_ns_, args_.period_ns);
    }
    std::vector<UdpDecision> out;
    decide(end_ns, true, out);
    return out;
}
