// Freezes: gaps between shown frames long enough for a viewer to see the
// picture stop.
#pragma once

#include <cstdint>
#include <optional>

// Without a fixed threshold a gap is a freeze when it is at least
// max(3 × mean gap, mean gap + 150 ms), the mean taken over the up to 30
// gaps before it (a gap with none before it is never one); this is the
// rule of WebRTC's receiver statistics.
struct FreezeRule {
    std::optional<uint64_t> fixed_threshold_ns;
};

inline constexpr uint64_t FREEZE_MIN_INCREASE_NS = 150'000'000;
inline constexpr unsigned FREEZE_MEAN_WINDOW = 30;

struct FreezeFigures {
    uint64_t count = 0;
    uint64_t total_ns = 0;    // the freezes' gaps added up
    uint64_t longest_ns = 0;  // the longest of them; 0 without any
    bool operator==(const FreezeFigures&) const = default;
};

// Takes the times at which frames were shown, in order, one at a time;
// keeps a fixed amount of memory.
class FreezeCounter {
public:
    explicit FreezeCounter(FreezeRule rule) : rule_(rule) {}

    void show(int64_t shown_ns);

    // Whether a frame shown at shown_ns would end a freeze.
    bool ends_freeze(int64_t shown_ns) const;

    const FreezeFigures& figures() const { return figures_; }

private:
    bool is_freeze(uint64_t gap_ns) const;
    uint64_t gap_to(int64_t shown_ns) const;

    FreezeRule rule_;
    FreezeFigures figures_;
    std::optional<int64_t> last_ns_;
    uint64_t window_[FREEZE_MEAN_WINDOW] = {};
    unsigned window_size_ = 0;
    unsigned window_next_ = 0;
    uint64_t window_sum_ns_ = 0;
};
