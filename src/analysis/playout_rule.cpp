/*
 * Works out when each frame is reached and shown, and where a replay starts. play has to be called
 * once per frame in playout order, because a decision rests on the number of frames played and on
 * when the previous one was shown. The two next_ queries compute the same slot and reach without
 * advancing.
 */
#include "analysis/playout_rule.hpp"

#include <algorithm>
#include <limits>

namespace {

// start + k × period without wrapping: a forged recording's times near the
// ends of the range saturate instead of turning round.
int64_t slot_of(int64_t start_ns, uint64_t period_ns, uint64_t k)
{
    uint64_t offset = 0;
    int64_t slot = 0;
    if (__builtin_mul_overflow(period_ns, k, &offset) || offset > uint64_t{std::numeric_limits<int64_t>::max()} ||
        __builtin_add_overflow(start_ns, static_cast<int64_t>(offset), &slot)) {
        return std::numeric_limits<int64_t>::max();
    }
    return slot;
}

}  // namespace

PlayoutRule::PlayoutRule(int64_t start_ns, uint64_t period_ns) : start_ns_(start_ns), period_ns_(period_ns) {}

int64_t PlayoutRule::next_slot_ns() const
{
    return slot_of(start_ns_, period_ns_, next_ - 1);
}

int64_t PlayoutRule::next_reach_ns() const
{
    const int64_t slot = next_slot_ns();
    return shown_any_ ? std::max(slot, shown_ns_) : slot;
}

PlayoutDecision PlayoutRule::play(int64_t arrival_ns)
{
    // With start 0 and period 10, a first frame arriving at 25 is DELAYED and shown at 25. The
    // second, with slot 10 and arrival 20, is reached at 25 and so is ONTIME.
    PlayoutDecision decision;
    decision.frame_number = next_++;
    decision.slot_ns = slot_of(start_ns_, period_ns_, decision.frame_number - 1);
    decision.reach_ns = shown_any_ ? std::max(decision.slot_ns, shown_ns_) : decision.slot_ns;
    decision.status = arrival_ns <= decision.reach_ns ? FrameStatus::ontime : FrameStatus::delayed;
    decision.shown_ns = std::max(decision.reach_ns, arrival_ns);
    shown_any_ = true;
    shown_ns_ = decision.shown_ns;
    return decision;
}

int64_t replay_start_ns(std::span<const int64_t> arrivals_ns, uint64_t depth)
{
    if (arrivals_ns.empty()) {
        return 0;
    }
    if (depth == 0) {
        return std::min<int64_t>(0, arrivals_ns.front());
    }
    // Depth 5 with three arrivals takes the third.
    const uint64_t fill = std::clamp<uint64_t>(depth, 1, arrivals_ns.size());
    return arrivals_ns[fill - 1];
}
