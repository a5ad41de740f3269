// The sender's account of its own timing: how late each frame's write
// started against its send time, and how long writes kept it waiting. It
// lets a user tell a sender that could not keep its schedule from a network
// that delayed the frames. Pure: no clock, no output.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Lateness is kept in a fixed histogram, so an account costs the same
// memory for 30 frames as for a day of them and adding a frame never
// allocates. Values below 256 ns are kept exactly; above, each power of two
// is cut into 128 buckets, so a percentile is at most 1/128 (0.8 %) above
// the true value, and never below it.
class SendAccount {
public:
    // one frame whose write started late_ns after its send time.
    void add_frame(uint64_t late_ns);

    // Time spent inside one write to the connection (copying into
    // the system's buffer, plus waiting for room when the path pushes back).
    void add_write(uint64_t write_ns) { write_ns_ += write_ns; }

    uint64_t frames() const { return frames_; }

    // Takes other's frames and writes in, as if they had been added here:
    // the account of several streams together.
    void add(const SendAccount& other);

    // The nearest-rank p-th percentile (0 < p <= 100) of
    // the frames' lateness: the bucket's largest value, but no more than the
    // largest lateness seen; 0 without frames.
    uint64_t late_percentile_ns(unsigned p) const;

    // "SUMMARY,frames=..,send_late_p50_ns=..,send_late_p99_ns=..,
    // send_late_max_ns=..,write_blocked_ns=..\n".
    std::string line() const;

    // Histogram layout, exposed for its tests.
    static constexpr unsigned EXACT_BELOW = 256;
    static constexpr unsigned BUCKETS_PER_OCTAVE = 128;
    static constexpr size_t BUCKET_COUNT = EXACT_BELOW + (64 - 8) * BUCKETS_PER_OCTAVE;
    static size_t bucket_of(uint64_t value_ns);
    static uint64_t bucket_top(size_t bucket);

private:
    uint64_t frames_ = 0;
    uint64_t late_max_ns_ = 0;
    uint64_t write_ns_ = 0;
    std::array<uint64_t, BUCKET_COUNT> late_counts_{};
};
