// Waiting for a send time on the monotonic clock: a sleep that ends
// margin_ns early, a second one when the first woke on time, then a spin on
// the clock, so that a timer's late wake-up never makes a frame (or a packet)
// late. Both senders pace with it.
#pragma once

#include <cstdint>

// Returns once now_ns() reads deadline_ns or later.
void wait_until_ns(uint64_t deadline_ns, uint64_t margin_ns);
