// Waiting for a send time on the monotonic clock: a sleep that ends
// margin_ns early, a second one when the first woke on time, then a spin on
// the clock, so that a timer's late wake-up never makes a frame (or a packet)
// late. Both senders pace with it.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns once now_ns() reads deadline_ns or later.
void wait_until_ns(uint64_t deadline_ns, uint64_t margin_ns);

// Reads the size_bytes at data a cache line at a time, until all are read or
// the monotonic clock reads deadline_ns, and returns how many were: the time
// a paced thread spins before a write, spent bringing back into the caches
// the bytes that write copies, which a frame period's sleep lets them leave.
// It looks at the clock every WARM_PIECE_BYTES, so it ends at most one
// piece's reads after the deadline.
inline constexpr size_t WARM_PIECE_BYTES = 1024;
size_t warm_until_ns(const uint8_t* data, size_t size_bytes, uint64_t deadline_ns);
