// The headless receiver over UDP: one socket on args.listen takes every
// stream's datagrams; each stream is played by its UdpPlayout and printed
// as a TCP stream is, with LOST frames beside ONTIME and DELAYED ones. It
// never sends a datagram: nothing a forged source sends is answered.
#pragma once

#include "receiver/headless.hpp"

// A stream that sends nothing for this long has ended (broken off).
inline constexpr uint64_t UDP_SILENCE_NS = 3'000'000'000;

// As run_headless, over UDP: returns when args.streams streams have ended
// (0: at a stop signal only), or at a stop signal once the streams in
// progress have been summed up.
std::expected<HeadlessRun, UserEducationError> run_headless_udp(ReceiverArgs args, FreezeRule freezes,
                                                                PlotSeries plots = PlotSeries::skipped);
