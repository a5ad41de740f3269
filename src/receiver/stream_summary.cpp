#include "receiver/stream_summary.hpp"

#include <algorithm>

void StreamSummary::add(FrameStatus status, uint64_t size_bytes, uint64_t time_ns, uint64_t delay_ns)
{
    if (status == FrameStatus::ontime) {
        ++ontime_;
        stall_ = 0;
    } else {
        ++delayed_;
        longest_stall_ = std::max(longest_stall_, ++stall_);
    }
    bytes_ += size_bytes;
    last_time_ns_ = time_ns;
    delays_ns_.push_back(delay_ns);
}

namespace {

// nearest_rank: the p-th percentile (0 < p <= 100) of sorted values.
uint64_t nearest_rank(const std::vector<uint64_t>& sorted, unsigned p)
{
    if (sorted.empty()) {
        return 0;
    }
    const size_t rank = (sorted.size() * p + 99) / 100;
    return sorted[std::max<size_t>(rank, 1) - 1];
}

}  // namespace

std::string StreamSummary::line(std::string_view tag, uint64_t stream_idx, uint64_t period_ns) const
{
    std::vector<uint64_t> sorted = delays_ns_;
    std::sort(sorted.begin(), sorted.end());
    const uint64_t frames = ontime_ + delayed_;
    // Each played frame stands for one period of video.
    const long double span_ns = frames == 0 ? 0.0L : static_cast<long double>(last_time_ns_) + period_ns;
    const uint64_t throughput_bps =
        span_ns > 0 ? static_cast<uint64_t>(static_cast<long double>(bytes_) * 8.0L * 1e9L / span_ns) : 0;

    std::string text(tag);
    text += std::to_string(stream_idx) + ",SUMMARY";
    text += ",frames=" + std::to_string(frames);
    text += ",ontime=" + std::to_string(ontime_);
    text += ",delayed=" + std::to_string(delayed_);
    text += ",delay_p50_ns=" + std::to_string(nearest_rank(sorted, 50));
    text += ",delay_p99_ns=" + std::to_string(nearest_rank(sorted, 99));
    text += ",delay_max_ns=" + std::to_string(sorted.empty() ? 0 : sorted.back());
    text += ",throughput_bps=" + std::to_string(throughput_bps);
    text += ",longest_stall_frames=" + std::to_string(longest_stall_);
    text += '\n';
    return text;
}
