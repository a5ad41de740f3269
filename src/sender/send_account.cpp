/*
 * Counts lateness values in fixed buckets and turns the counts into percentiles and a one-line
 * summary. Adding or merging values raises the total, the maximum and the bucket counts together,
 * and the percentile walk relies on the three agreeing. bucket_of and bucket_top are two halves of
 * one layout, so a change to either needs its match in the other. SendAccount combines three such
 * histograms with a plain sum of write time.
 */
#include "sender/send_account.hpp"

#include <algorithm>
#include <bit>

size_t LateHistogram::bucket_of(uint64_t value_ns)
{
    if (value_ns < EXACT_BELOW) {
        return static_cast<size_t>(value_ns);
    }
    // Octave e holds [2^e, 2^(e+1)) in buckets 2^(e-7) wide.
    const unsigned octave = static_cast<unsigned>(std::bit_width(value_ns)) - 1;
    const uint64_t step = value_ns >> (octave - 7);  // 128..255
    // 1000 has octave 9 and step 1000 >> 2 = 250, so it lands in bucket 256 + 128 + 122 = 506,
    // whose top is 1003.
    return EXACT_BELOW + (octave - 8) * BUCKETS_PER_OCTAVE + static_cast<size_t>(step - BUCKETS_PER_OCTAVE);
}

uint64_t LateHistogram::bucket_top(size_t bucket)
{
    if (bucket < EXACT_BELOW) {
        return bucket;
    }
    const size_t above = bucket - EXACT_BELOW;
    const unsigned octave = static_cast<unsigned>(above / BUCKETS_PER_OCTAVE) + 8;
    const uint64_t step = BUCKETS_PER_OCTAVE + above % BUCKETS_PER_OCTAVE;
    // The last bucket's top is 2^64 - 1; computed without overflowing.
    return ((step << (octave - 7)) - 1) + (uint64_t{1} << (octave - 7));
}

void LateHistogram::add(uint64_t late_ns)
{
    ++count_;
    max_ns_ = std::max(max_ns_, late_ns);
    ++counts_[bucket_of(late_ns)];
}

void LateHistogram::merge(const LateHistogram& other)
{
    count_ += other.count_;
    max_ns_ = std::max(max_ns_, other.max_ns_);
    for (size_t bucket = 0; bucket < BUCKET_COUNT; ++bucket) {
        counts_[bucket] += other.counts_[bucket];
    }
}

void SendAccount::add(const SendAccount& other)
{
    send_late_.merge(other.send_late_);
    left_late_.merge(other.left_late_);
    acked_.merge(other.acked_);
    write_ns_ += other.write_ns_;
}

uint64_t LateHistogram::percentile_ns(unsigned p) const
{
    if (count_ == 0) {
        return 0;
    }
    // Adding 99 before the division rounds the rank up: of 30 values, p = 50 gives rank 15 and p =
    // 99 gives rank 30, the largest.
    const uint64_t rank = std::max<uint64_t>((count_ * p + 99) / 100, 1);
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < BUCKET_COUNT; ++bucket) {
        seen += counts_[bucket];
        if (seen >= rank) {
            return std::min(bucket_top(bucket), max_ns_);
        }
    }
    return max_ns_;
}

std::string SendAccount::line() const
{
    std::string text = "SUMMARY";
    text += ",frames=" + std::to_string(frames());
    text += ",send_late_p50_ns=" + std::to_string(send_late_.percentile_ns(50));
    text += ",send_late_p99_ns=" + std::to_string(send_late_.percentile_ns(99));
    text += ",send_late_max_ns=" + std::to_string(send_late_.max_ns());
    text += ",write_blocked_ns=" + std::to_string(write_ns_);
    text += ",left_late_p50_ns=" + std::to_string(left_late_.percentile_ns(50));
    text += ",left_late_p99_ns=" + std::to_string(left_late_.percentile_ns(99));
    text += ",left_late_max_ns=" + std::to_string(left_late_.max_ns());
    text += ",acked_p50_ns=" + std::to_string(acked_.percentile_ns(50));
    text += ",acked_p99_ns=" + std::to_string(acked_.percentile_ns(99));
    // Both counts are unsigned; the min keeps the difference at 0, not wrapped round, should more
    // departures than writes have been counted.
    text += ",unstamped_frames=" + std::to_string(frames() - std::min(frames(), left_late_.count()));
    text += '\n';
    return text;
}
