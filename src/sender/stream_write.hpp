// One whole write to the sender's connection that a stop signal or a
// stalled receiver can end: the socket is written without blocking and the
// waits for room are polls that also watch the stop signal's pipe and the
// error queue, whose transmit stamps are taken in while the write waits.
#pragma once

#include "sender/departure_ledger.hpp"

#include <cstddef>
#include <cstdint>
#include <system_error>

enum class WriteEnd {
    written,  // every byte is with the kernel
    failed,   // the system refused the write (error says why)
    stalled,  // no byte went for the whole stall timeout
    stopped,  // a stop signal came first
};

struct WriteOutcome {
    WriteEnd end = WriteEnd::written;
    std::error_code error;
};

// Whether the stamps of a write's last byte are kept apart from the next
// write's bytes (so that the next write cannot take over its stamp).
enum class WriteStamps { none, per_write };

struct WriteWaits {
    uint64_t stall_timeout_ns = 0;  // 0: wait for room for ever
    WriteStamps stamps = WriteStamps::none;
    DepartureLedger* ledger = nullptr;  // with stamps: where the stamps go
    SendAccount* account = nullptr;
};

WriteOutcome write_all(int fd, const uint8_t* data, size_t size, const WriteWaits& waits);

// After the last write: waits while frames await their acknowledgement, the
// stamps keep coming (none for idle_ns ends the wait), the peer is there and
// no stop signal came.
void await_acknowledgements(int fd, uint64_t idle_ns, const WriteWaits& waits);
