// The sender socket's departure options: transmit stamps from the kernel and
// a bound on the bytes written but not yet sent. Plain POSIX, no waiting.
#pragma once

#include "sender/departure_ledger.hpp"

#include <cstddef>
#include <cstdint>

// Bytes the kernel may hold written but not yet sent. Past it a write waits
// for the network, as a real-time sender's does: a frame's lateness then
// shows where it arises (send_late_*) instead of as bytes that sit unseen in
// the socket buffer. 128 KiB is about ten frames of 6 Mbit/s at 60 fps, and
// at 4 Mbit/s a quarter of a second of the link: enough that a sender left
// unscheduled for a moment never leaves the link idle.
inline constexpr uint32_t UNSENT_LIMIT_BYTES = 128 * 1024;

// Sets TCP_NOTSENT_LOWAT; false where the system refuses it.
bool limit_unsent_bytes(int fd, uint32_t bytes);

// Asks for a software stamp when each write's last byte leaves the host and
// when it is acknowledged, named by its stream offset counted from this call
// (so call it on the connected socket before the first byte). False where
// the system refuses: the stream then goes out without departure figures.
bool request_transmit_stamps(int fd);

// Takes every stamp waiting on fd's error queue into ledger (and through it
// into account); never waits. Returns how many stamps it read.
size_t read_transmit_stamps(int fd, DepartureLedger& ledger, SendAccount& account);
