// The receiver's settings, built from the command line or from a live view
// settings message and moved into the receiver. Plain values: no behaviour,
// no Boost.
#pragma once

#include "analysis/report_columns.hpp"
#include "common/frame_rate.hpp"
#include "common/socket_address.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ReceiverMetrics;

// A playout clock's coarse timer wakes this long before a slot, so a late
// timer never makes the clock late. When it leaves more than a second sleep
// is worth, the clock's thread sleeps again to 50 µs before the slot and
// spins only that (common/second_sleep.hpp); otherwise it spins the rest.
// With the workers' timer slack at 1 ns, 200 µs covers the timer's wake-up
// (bench/README.md).
inline constexpr uint64_t COARSE_MARGIN_NS = 200'000;

// What a receiver takes on its port number: TCP connections, UDP
// datagrams, or both at once (the two share the stream numbers and --streams).
enum class ReceiverTransports { tcp, udp, tcp_and_udp };

// How long a UDP stream may be silent before it has ended (broken off),
// unless --stall-timeout says otherwise: a sender whose three end markers
// were all lost is not waited for as long as a TCP peer.
inline constexpr uint64_t UDP_STALL_TIMEOUT_NS = 3'000'000'000;

// How long a headless receiver waits for a silent stream before it counts
// it as broken off.
inline constexpr uint64_t HEADLESS_STALL_TIMEOUT_NS = 30'000'000'000;

// The most stream connections a receiver holds open at once; more are
// refused as they come (closed at once, and counted).
inline constexpr uint64_t MAX_OPEN_STREAMS = 4096;

struct ReceiverArgs {
    FrameRate fps;
    uint64_t initial_queue_depth = 0;
    uint64_t streams = 1;
    std::string tag;
    // Every IPv4 interface, the stream port. Kept across a page's restarts.
    SocketAddress listen{"0.0.0.0", STREAM_PORT};
    ArrivalsColumn arrivals_column = ArrivalsColumn::omitted;
    SendTimeColumns send_time_columns = SendTimeColumns::omitted;
    uint64_t coarse_margin_ns = COARSE_MARGIN_NS;
    ReceiverTransports transports = ReceiverTransports::tcp;
    // UDP: how long after the player reached a frame it gives the frame up
    // as LOST; none: a few frame periods.
    std::optional<uint64_t> loss_after_ns = std::nullopt;
    // A stream silent this long has broken off; 0: streams may be silent
    // for ever. Kept across a page's restarts.
    uint64_t stall_timeout_ns = 0;
    // The same for UDP streams, which send no end of connection; 0: for ever.
    uint64_t udp_stall_timeout_ns = UDP_STALL_TIMEOUT_NS;
    // Tests lower it to reach it with a few connections.
    uint64_t max_open_streams = MAX_OPEN_STREAMS;
    // Where every run of the process publishes its streams' figures for
    // scraping (--metrics); none without. Shared, not copied, by the live
    // view's restarts, so that the figures go on across them.
    std::shared_ptr<ReceiverMetrics> metrics = nullptr;
};
