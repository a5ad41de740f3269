// Datagrams of every shape into the receiver's UDP streams: raw bytes
// through the decoder, and headers with fuzz-chosen fields (checked, so
// that they pass it) from a few sources and stream ids, at fuzz-chosen
// times, with the player advanced and streams finished between them.
// The oracle: a decoded header encodes back to the bytes it came from; the
// table never holds more than its cap of streams, nor a stream more than
// its cap of partial frames; every packet a stream took is counted once as
// received, duplicated or refused; and each stream's player decides its
// frames one by one from 1.
#include "receiver/udp_stream_table.hpp"
#include "stream_format/datagram.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    template <typename T>
    T take()
    {
        T value = 0;
        for (size_t i = 0; i < sizeof(T) && at_ < size_; ++i) {
            value |= static_cast<T>(T{data_[at_++]} << (8 * i));
        }
        return value;
    }
    std::span<const uint8_t> bytes(size_t n)
    {
        n = std::min(n, size_ - at_);
        std::span<const uint8_t> out(data_ + at_, n);
        at_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Fed {
    uint64_t packets = 0;
    uint64_t decided = 0;
};

void check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

void check_decisions(const std::vector<UdpDecision>& decisions, Fed& fed)
{
    for (const UdpDecision& d : decisions) {
        check(d.playout.frame_number == ++fed.decided);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    UdpStreamTable table({1 + in.take<uint8_t>() * 1'000'000ull, in.take<uint8_t>() % 4u, 1 + in.take<uint16_t>() * 100'000ull});
    std::map<UdpStreamKey, Fed> fed;
    uint64_t next_number = 0;
    int64_t now_ns = 0;
    std::vector<uint8_t> datagram;
    while (!in.empty()) {
        const uint8_t op = in.take<uint8_t>();
        now_ns += in.take<uint16_t>() * 10'000;
        std::expected<DatagramHeader, DatagramRefusal> decoded = std::unexpected(DatagramRefusal::too_short);
        if (op < 32) {
            // Raw bytes.
            const auto raw = in.bytes(in.take<uint8_t>());
            datagram.assign(raw.begin(), raw.end());
            decoded = decode_datagram(datagram);
            if (decoded) {
                uint8_t again[DATAGRAM_HEADER_SIZE];
                encode_datagram_header(again, *decoded);
                check(std::memcmp(again, datagram.data(), DATAGRAM_HEADER_SIZE) == 0);
            }
        } else if (op < 224) {
            // A header whose fields the input chooses; mostly the few values
            // that make real streams, sometimes anything at all.
            DatagramHeader h;
            const uint8_t shape = in.take<uint8_t>();
            h.kind = shape & 1 && (shape & 0x0E) == 0 ? DatagramKind::end_marker : DatagramKind::frame_packet;
            h.stream_id = shape & 0x10 ? in.take<uint32_t>() : in.take<uint8_t>() % 4;
            h.packet_sequence = shape & 0x20 ? in.take<uint32_t>() : in.take<uint16_t>();
            h.frame_index = shape & 0x40 ? in.take<uint32_t>() : in.take<uint8_t>();
            h.send_time_ns = in.take<uint64_t>();
            size_t payload = 0;
            if (h.kind == DatagramKind::frame_packet) {
                h.packet_payload_bytes = shape & 0x80 ? in.take<uint16_t>() : 1 + in.take<uint8_t>() % 16;
                h.frame_size_bytes = shape & 0x80 ? in.take<uint32_t>() : 1 + in.take<uint16_t>() % 256;
                h.packet_count = packets_for_frame(h.frame_size_bytes, h.packet_payload_bytes);
                h.packet_index = h.packet_count ? in.take<uint16_t>() % h.packet_count : 0;
                payload = h.packet_count ? packet_payload_length(h) : 0;
            }
            datagram.assign(DATAGRAM_HEADER_SIZE + std::min<size_t>(payload, MAX_DATAGRAM_SIZE), 0);
            encode_datagram_header(datagram.data(), h);
            decoded = decode_datagram(datagram);
            check(!decoded || *decoded == h);
        } else if (op < 240) {
            for (auto& [key, stream] : table.streams()) {
                check_decisions(stream.playout.advance(now_ns), fed[key]);
            }
            continue;
        } else {
            // The stream of the next byte's choosing falls silent.
            auto& streams = table.streams();
            if (!streams.empty()) {
                auto it = std::next(streams.begin(), in.take<uint8_t>() % streams.size());
                Fed& f = fed[it->first];
                check_decisions(it->second.playout.finish(now_ns), f);
                check(it->second.playout.reassembly().partial_bytes() <= MAX_PARTIAL_BYTES);
                fed.erase(it->first);
                table.close(it->first);
            }
            continue;
        }
        if (!decoded) {
            continue;
        }
        const UdpStreamKey key{op & 1 ? "192.0.2.1:9" : "[2001:db8::1]:9", decoded->stream_id};
        bool opened = false;
        UdpStream* stream = table.find_or_open(key, decoded->kind, next_number, opened);
        check(table.size() <= MAX_UDP_STREAMS);
        if (!stream) {
            continue;
        }
        Fed& f = fed[key];
        stream->playout.take(*decoded, now_ns);
        f.packets += decoded->kind == DatagramKind::frame_packet;
        const StreamReassembly& r = stream->playout.reassembly();
        const PacketCounts& c = r.counts();
        check(c.packets_received + c.packets_duplicated + c.packets_refused == f.packets);
        check(r.partial_bytes() <= MAX_PARTIAL_BYTES);
        check(r.packets_lost() <= r.packets_sent());
        if (op & 2) {
            check_decisions(stream->playout.advance(now_ns), f);
        }
    }
    return 0;
}
