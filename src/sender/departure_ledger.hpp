// Frames on their way out, matched with the kernel's transmit stamps. The
// kernel names a stamp by the stream offset of the last byte of the write
// it belongs to (32 bits, wrapping), so a frame is known by the offset of
// its own last byte; stamps of writes that ended inside a frame (a write
// the network let through only in part) name no frame and are passed over.
// Pure: no socket, no clock; memory is reserved once, never per frame. The
// system maps its pages as the first frames reach them: a stream then starts
// without first zeroing a megabyte it may never fill, which on a machine
// starting many senders at once takes the processor from those streaming.
#pragma once

#include "sender/send_account.hpp"

#include <cstdint>
#include <memory>

enum class StampKind {
    left_host,     // the last byte was handed to the network device
    acknowledged,  // the peer acknowledged the last byte
};

class DepartureLedger {
public:
    // Room for capacity frames awaiting their stamps; past it, the oldest
    // frame is given up (it counts as unstamped).
    explicit DepartureLedger(size_t capacity);

    // A frame due at due_ns whose last byte is at stream offset
    // last_byte_offset (counted from 0 since stamps were enabled).
    void add_frame(uint64_t last_byte_offset, uint64_t due_ns);

    // One stamp of kind for the write whose last byte has the key key,
    // taken at stamp_ns (the frames' clock). Stamps of one kind come in the
    // order of their keys; a repeated one (a retransmission) and one before
    // the oldest frame waiting change nothing. A frame passed over by a
    // later key never gets that stamp. An acknowledgement also ends the wait
    // for the left_host stamps of the frames it covers.
    void add_stamp(StampKind kind, uint32_t key, uint64_t stamp_ns, SendAccount& account);

    // Frames not yet acknowledged (nor given up).
    uint64_t awaiting() const { return next_ - acked_; }

private:
    // Left unset until added: only entries added are read.
    struct Entry {
        uint32_t key;
        uint64_t due_ns;
    };
    Entry& at(uint64_t sequence) { return entries_[sequence % capacity_]; }

    size_t capacity_;
    std::unique_ptr<Entry[]> entries_;
    // Frame sequence numbers: the next to be added, and the first still
    // waiting for each kind of stamp (left_ >= acked_ is not required: a
    // frame may be acknowledged with no left_host stamp).
    uint64_t next_ = 0;
    uint64_t left_ = 0;
    uint64_t acked_ = 0;
};
