// Interarrival jitter as RTP receivers report it (RFC 3550, 6.4.1): the
// running mean, with gain 1/16, of how much each packet's transit time
// differs from the one before's, in arrival order. The sender's clock and
// the receiver's need not agree: only differences of transit times count.
// Every value the estimate takes is kept in a histogram of bounded size, so
// that its 99th percentile costs no memory per packet.
#pragma once

#include <array>
#include <cstdint>

class PacketJitter {
public:
    void add(int64_t arrival_ns, uint64_t send_time_ns);

    uint64_t jitter_ns() const { return static_cast<uint64_t>(scaled_ >> 4); }
    // Nearest rank over every estimate after the first packet's, rounded up
    // to its histogram bucket's end (exact below 32 ns, within 1/32 above);
    // 0 before two packets.
    uint64_t p99_ns() const;
    uint64_t samples() const { return samples_; }

    // Buckets: 32 exact values, then 32 per power of two up to 2^40 ns
    // (about 18 minutes); anything longer counts in the last bucket.
    static constexpr unsigned BUCKETS = 32 + 36 * 32;
    static unsigned bucket_of(uint64_t value_ns);
    static uint64_t bucket_end_ns(unsigned bucket);

private:
    bool any_ = false;
    int64_t last_transit_ns_ = 0;
    uint64_t scaled_ = 0;  // 16 × the jitter, as RFC 3550's integer form keeps it
    uint64_t samples_ = 0;
    std::array<uint32_t, BUCKETS> histogram_{};
};
