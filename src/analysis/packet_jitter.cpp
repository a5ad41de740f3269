#include "analysis/packet_jitter.hpp"

#include <algorithm>
#include <bit>

namespace {
constexpr uint64_t MAX_STEP_NS = uint64_t{1} << 56;
}

unsigned PacketJitter::bucket_of(uint64_t value_ns)
{
    if (value_ns < 32) {
        return static_cast<unsigned>(value_ns);
    }
    const unsigned exponent = 63u - static_cast<unsigned>(std::countl_zero(value_ns));  // 5 or more
    if (exponent >= 41) {
        return BUCKETS - 1;
    }
    return (exponent - 4) * 32 + static_cast<unsigned>((value_ns >> (exponent - 5)) - 32);
}

uint64_t PacketJitter::bucket_end_ns(unsigned bucket)
{
    if (bucket < 32) {
        return bucket;
    }
    const unsigned exponent = bucket / 32 + 4;
    const uint64_t step = uint64_t{1} << (exponent - 5);
    return (uint64_t{32} + bucket % 32 + 1) * step - 1;
}

void PacketJitter::add(int64_t arrival_ns, uint64_t send_time_ns)
{
    // Wrapping arithmetic: a sender's clock far from the receiver's gives
    // transit times that overflow, and only their differences matter.
    const int64_t transit_ns = static_cast<int64_t>(static_cast<uint64_t>(arrival_ns) - send_time_ns);
    if (!any_) {
        any_ = true;
        last_transit_ns_ = transit_ns;
        return;
    }
    const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(transit_ns) - static_cast<uint64_t>(last_transit_ns_));
    last_transit_ns_ = transit_ns;
    // Capped, so that forged send times cannot overflow the estimate.
    const uint64_t magnitude = std::min(d < 0 ? -static_cast<uint64_t>(d) : static_cast<uint64_t>(d), MAX_STEP_NS);
    // J += (|D| − J) / 16, kept as 16 J: 16 J += |D| − (16 J + 8) / 16.
    scaled_ = scaled_ + magnitude - ((scaled_ + 8) >> 4);
    ++samples_;
    ++histogram_[bucket_of(jitter_ns())];
}

uint64_t PacketJitter::p99_ns() const
{
    if (samples_ == 0) {
        return 0;
    }
    // Nearest rank: the ceil(0.99 n)-th smallest.
    const uint64_t rank = (samples_ * 99 + 99) / 100;
    uint64_t seen = 0;
    for (unsigned bucket = 0; bucket < BUCKETS; ++bucket) {
        seen += histogram_[bucket];
        if (seen >= rank) {
            return bucket_end_ns(bucket);
        }
    }
    return bucket_end_ns(BUCKETS - 1);
}
