// The wall clock, for the one thing it is good for here: saying in a report
// when a run happened. Every measurement uses the monotonic clock instead,
// since the wall clock can step (NTP, a user) in the middle of a run.
#pragma once

#include <cstdint>
#include <string>

// Nanoseconds since the Unix epoch (UTC, leap seconds not counted).
uint64_t wall_clock_ns();

// The wall clock's lead over the monotonic one, read with the two clocks
// together, and the monotonic reading it belongs to. Kernel stamps are on
// the wall clock, measurements on the monotonic one: a stamp less the lead
// is a monotonic time. Read anew for each conversion, so that a step of
// the wall clock (NTP) moves no stamp for longer than one batch.
struct ClockPair {
    int64_t wall_minus_steady_ns = 0;
    int64_t steady_ns = 0;
};
ClockPair read_clock_pair();

// RFC 3339 in UTC with nanoseconds: "2027-01-03T00:06:20.123456789Z".
std::string rfc3339_text(uint64_t ns_since_epoch);

// A run's start and end on the wall clock.
struct WallClockSpan {
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
};
