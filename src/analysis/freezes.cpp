/*
 * Finds freezes from one shown time after another, holding each gap against a fixed threshold or
 * the mean of the gaps before it. The recent gaps sit in a ring with a running sum, so a frame
 * costs the same however long the run. Asking whether a frame ends a freeze changes nothing, and
 * has to come before that frame is shown.
 */
#include "analysis/freezes.hpp"

#include <algorithm>

bool FreezeCounter::is_freeze(uint64_t gap_ns) const
{
    if (rule_.fixed_threshold_ns) {
        return gap_ns >= *rule_.fixed_threshold_ns;
    }
    if (window_size_ == 0) {
        return false;
    }
    // gap >= 3 × sum / k and gap >= sum / k + 150 ms, without rounding the mean.
    using Wide = unsigned __int128;
    // With 30 gaps of 20 ms (sum 600 ms), a gap of 170 ms is a freeze: 5100 >= 1800 and 5100 >=
    // 600 + 4500. One of 169 ms is not. The products can exceed 64 bits.
    const Wide scaled_gap = Wide{gap_ns} * window_size_;
    return scaled_gap >= Wide{window_sum_ns_} * 3 &&
           scaled_gap >= Wide{window_sum_ns_} + Wide{FREEZE_MIN_INCREASE_NS} * window_size_;
}

uint64_t FreezeCounter::gap_to(int64_t shown_ns) const
{
    // Frames are shown in order; a time that went back counts as no gap.
    return last_ns_ && shown_ns > *last_ns_ ? static_cast<uint64_t>(shown_ns - *last_ns_) : 0;
}

bool FreezeCounter::ends_freeze(int64_t shown_ns) const
{
    return last_ns_ && is_freeze(gap_to(shown_ns));
}

void FreezeCounter::show(int64_t shown_ns)
{
    if (last_ns_) {
        const uint64_t gap_ns = gap_to(shown_ns);
        // Judged before the gap joins the window, so a long gap cannot raise the mean it is
        // measured against.
        if (is_freeze(gap_ns)) {
            ++figures_.count;
            figures_.total_ns += gap_ns;
            figures_.longest_ns = std::max(figures_.longest_ns, gap_ns);
        }
        if (window_size_ == FREEZE_MEAN_WINDOW) {
            // In a full ring the next slot to write holds the oldest gap, which must leave the sum
            // before it is overwritten.
            window_sum_ns_ -= window_[window_next_];
        } else {
            ++window_size_;
        }
        window_[window_next_] = gap_ns;
        window_sum_ns_ += gap_ns;
        window_next_ = (window_next_ + 1) % FREEZE_MEAN_WINDOW;
    }
    last_ns_ = shown_ns;
}
