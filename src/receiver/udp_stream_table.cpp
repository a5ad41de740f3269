/*
 * Finds the open stream for a datagram or decides whether it may start one. Closing moves a key
 * from the map to a bounded queue of ended streams, which both opening checks search.
 */
#include "receiver/udp_stream_table.hpp"

#include <algorithm>

UdpStream* UdpStreamTable::find_or_open(const UdpStreamKey& key, DatagramKind kind, uint64_t& next_number,
                                        bool& opened)
{
    opened = false;
    // An open stream takes every kind of datagram; map nodes do not move, so the pointer holds
    // until close erases it.
    if (const auto found = streams_.find(key); found != streams_.end()) {
        return &found->second;
    }
    if (kind != DatagramKind::frame_packet || std::find(closed_.begin(), closed_.end(), key) != closed_.end()) {
        return nullptr;
    }
    if (streams_.size() >= MAX_UDP_STREAMS) {
        ++refused_;
        return nullptr;
    }
    opened = true;
    return &streams_.emplace(key, UdpStream{next_number++, UdpPlayout(args_), 0}).first->second;
}

// Does not search streams_: the caller must already know the key is not held.
bool UdpStreamTable::would_open(const UdpStreamKey& key, DatagramKind kind)
{
    if (kind != DatagramKind::frame_packet || std::find(closed_.begin(), closed_.end(), key) != closed_.end()) {
        return false;
    }
    if (streams_.size() >= MAX_UDP_STREAMS) {
        ++refused_;
        return false;
    }
    return true;
}

void UdpStreamTable::close(const UdpStreamKey& key)
{
    // A copy first: key may be the stream's own, which erasing frees.
    UdpStreamKey closed = key;
    if (streams_.erase(closed) == 0) {
        return;
    }
    closed_.push_back(std::move(closed));
    // The 257th close forgets the oldest key, which may then open a stream again.
    if (closed_.size() > RECENTLY_CLOSED) {
        closed_.pop_front();
    }
}
