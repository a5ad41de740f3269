// The UDP streams a receiver plays at once, keyed by where their datagrams
// come from and the stream id the sender drew. Pure: the socket's edge
// passes each decoded datagram with its source and kernel receive time.
//
// At most MAX_UDP_STREAMS are open at a time; a datagram that would open
// another is refused (counted), so that datagrams forged with ever new ids
// or sources hold no more than that many streams' bounded state. Only a
// frame's packet opens a stream, and not one of the last RECENTLY_CLOSED
// streams: the repeated end markers and late packets of a stream that has
// ended must not start another.
#pragma once

#include "analysis/udp_playout.hpp"

#include <compare>
#include <deque>
#include <cstdint>
#include <map>
#include <string>

inline constexpr size_t MAX_UDP_STREAMS = 64;
inline constexpr size_t RECENTLY_CLOSED = 256;

struct UdpStreamKey {
    std::string source;  // "address:port" as the report names it
    uint32_t stream_id = 0;
    auto operator<=>(const UdpStreamKey&) const = default;
};

struct UdpStream {
    uint64_t number = 0;  // the report's stream number, shared with TCP streams
    UdpPlayout playout;
    int64_t last_datagram_ns = 0;
};

class UdpStreamTable {
public:
    explicit UdpStreamTable(UdpPlayoutArgs args) : args_(args) {}

    // The stream the datagram belongs to, opened with the next number from
    // next_number when it is new and there is room (opened says so);
    // nullptr when the table is full.
    UdpStream* find_or_open(const UdpStreamKey& key, DatagramKind kind, uint64_t& next_number, bool& opened);
    // Whether find_or_open would open a stream for a datagram of a key it
    // does not hold: a frame's packet, of no stream just closed, with room
    // (a datagram refused for want of room is counted).
    bool would_open(const UdpStreamKey& key, DatagramKind kind);
    void close(const UdpStreamKey& key);

    std::map<UdpStreamKey, UdpStream>& streams() { return streams_; }
    size_t size() const { return streams_.size(); }
    uint64_t datagrams_refused() const { return refused_; }

private:
    UdpPlayoutArgs args_;
    std::map<UdpStreamKey, UdpStream> streams_;
    std::deque<UdpStreamKey> closed_;
    uint64_t refused_ = 0;
};
