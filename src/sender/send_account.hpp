// The sender's account of its own timing and of its frames' departures: how
// late each frame's write started against its send time, how long writes
// kept it waiting, and, from the kernel's transmit stamps, how late each
// frame's last byte left the host and was acknowledged. It lets a user tell
// a sender that could not keep its schedule from a network that delayed the
// frames, and see bytes that waited in this host's own buffers. Pure: no
// clock, no output.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// Lateness is kept in a fixed histogram, so an account costs the same
// memory for 30 frames as for a day of them and adding a frame never
// allocates. Values below 256 ns are kept exactly; above, each power of two
// is cut into 128 buckets, so a percentile is at most 1/128 (0.8 %) above
// the true value, and never below it.
class LateHistogram {
public:
    void add(uint64_t late_ns);
    uint64_t count() const { return count_; }
    uint64_t max_ns() const { return max_ns_; }

    // The nearest-rank p-th percentile (0 < p <= 100): the bucket's largest
    // value, but no more than the largest value seen; 0 when empty.
    uint64_t percentile_ns(unsigned p) const;

    // Takes other's values in, as if they had been added here.
    void merge(const LateHistogram& other);

    static constexpr unsigned EXACT_BELOW = 256;
    static constexpr unsigned BUCKETS_PER_OCTAVE = 128;
    static constexpr size_t BUCKET_COUNT = EXACT_BELOW + (64 - 8) * BUCKETS_PER_OCTAVE;
    static size_t bucket_of(uint64_t value_ns);
    static uint64_t bucket_top(size_t bucket);

private:
    uint64_t count_ = 0;
    uint64_t max_ns_ = 0;
    std::array<uint64_t, BUCKET_COUNT> counts_{};
};

class SendAccount {
public:
    // One frame whose write started late_ns after its send time.
    void add_frame(uint64_t late_ns) { send_late_.add(late_ns); }

    // Time spent inside one write to the connection (copying into
    // the system's buffer, plus waiting for room when the path pushes back).
    void add_write(uint64_t write_ns) { write_ns_ += write_ns; }

    // A frame's last byte left the host late_ns after its send time.
    void add_left(uint64_t late_ns) { left_late_.add(late_ns); }

    // A frame's last byte was acknowledged late_ns after its send time.
    void add_acked(uint64_t late_ns) { acked_.add(late_ns); }

    uint64_t frames() const { return send_late_.count(); }

    // Takes other's frames, writes and departures in, as if they had been
    // added here: the account of several streams together.
    void add(const SendAccount& other);

    uint64_t late_percentile_ns(unsigned p) const { return send_late_.percentile_ns(p); }
    const LateHistogram& left_late() const { return left_late_; }
    const LateHistogram& acked() const { return acked_; }

    // "SUMMARY,frames=..,send_late_p50_ns=..,send_late_p99_ns=..,
    // send_late_max_ns=..,write_blocked_ns=..,left_late_p50_ns=..,
    // left_late_p99_ns=..,left_late_max_ns=..,acked_p50_ns=..,acked_p99_ns=..,
    // unstamped_frames=..\n". The departure figures count the frames that had
    // a stamp; unstamped_frames are the frames written without one (no
    // stamps on this system, or a stream that stopped before they left).
    std::string line() const;

    // Histogram layout, exposed for its tests.
    static constexpr size_t BUCKET_COUNT = LateHistogram::BUCKET_COUNT;
    static size_t bucket_of(uint64_t value_ns) { return LateHistogram::bucket_of(value_ns); }
    static uint64_t bucket_top(size_t bucket) { return LateHistogram::bucket_top(bucket); }

private:
    LateHistogram send_late_;
    LateHistogram left_late_;
    LateHistogram acked_;
    uint64_t write_ns_ = 0;
};
