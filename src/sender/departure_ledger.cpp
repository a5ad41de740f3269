#include "sender/departure_ledger.hpp"

#include <algorithm>

namespace {

// Keys wrap at 2^32; a ledger never holds frames 2 GiB apart, so the
// signed difference orders them.
int32_t key_order(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

uint64_t late_of(uint64_t stamp_ns, uint64_t due_ns)
{
    return stamp_ns > due_ns ? stamp_ns - due_ns : 0;
}

}  // namespace

DepartureLedger::DepartureLedger(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), entries_(std::make_unique_for_overwrite<Entry[]>(capacity_))
{
}

void DepartureLedger::add_frame(uint64_t last_byte_offset, uint64_t due_ns)
{
    if (next_ - acked_ == capacity_) {
        ++acked_;
        left_ = std::max(left_, acked_);
    }
    at(next_) = Entry{static_cast<uint32_t>(last_byte_offset), due_ns};
    ++next_;
}

void DepartureLedger::add_stamp(StampKind kind, uint32_t key, uint64_t stamp_ns, SendAccount& account)
{
    uint64_t& waiting = kind == StampKind::left_host ? left_ : acked_;
    while (waiting < next_ && key_order(at(waiting).key, key) < 0) {
        ++waiting;
    }
    if (waiting < next_ && at(waiting).key == key) {
        const uint64_t late_ns = late_of(stamp_ns, at(waiting).due_ns);
        if (kind == StampKind::left_host) {
            account.add_left(late_ns);
        } else {
            account.add_acked(late_ns);
        }
        ++waiting;
    }
    // What is acknowledged has left: its left_host stamp is not coming.
    left_ = std::max(left_, acked_);
}
