/*
 * Defines the bytes of a datagram's header and how a frame is divided among datagrams.
 * encode_datagram_header and decode_datagram use the same fixed offsets, so a change to one needs
 * the same change in the other. packets_for_frame and packet_payload_length serve both ends: the
 * sender cuts frames by them, and the decoder works them out again to check what a header claims.
 * A datagram is refused with the first rule it breaks.
 */
#include "stream_format/datagram.hpp"

#include "stream_format/frame_format.hpp"

#include <cstring>

namespace {

// Writes the lowest byte first whatever the host's byte order, and needs no alignment: 0x1234
// becomes 34 12.
template <typename T>
void put_le(uint8_t* out, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

template <typename T>
T get_le(const uint8_t* in)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to T before the shift, so that high bytes of a 64-bit value are not
        // lost. The outer cast undoes the promotion to int of 16-bit values.
        value |= static_cast<T>(T{in[i]} << (8 * i));
    }
    return value;
}

// The header's bytes 0 to 35; the check value follows at 36 and cannot cover itself. The frame's
// bytes are not covered either.
constexpr size_t CHECKED_BYTES = 36;

// The 32-bit FNV-1a hash: exclusive or first, then the multiplication, which wraps modulo 2^32 as
// intended.
uint32_t fnv1a(const uint8_t* bytes, size_t n)
{
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

}  // namespace

std::string_view refusal_text(DatagramRefusal refusal)
{
    switch (refusal) {
    case DatagramRefusal::too_short: return "shorter than a header";
    case DatagramRefusal::wrong_marker: return "not a yux datagram";
    case DatagramRefusal::unknown_version: return "a version this program does not know";
    case DatagramRefusal::bad_check: return "a header whose check value does not match";
    case DatagramRefusal::unknown_kind: return "a kind this program does not know";
    case DatagramRefusal::bad_end_marker: return "an end marker with packet fields or bytes";
    case DatagramRefusal::bad_frame_index: return "frame index 0";
    case DatagramRefusal::bad_frame_size: return "a frame size of 0 or above the largest frame";
    case DatagramRefusal::bad_packet_count: return "a packet count that does not fit the frame size";
    case DatagramRefusal::bad_packet_index: return "a packet index beyond the packet count";
    case DatagramRefusal::bad_payload_length: return "a length that does not fit the packet's place";
    }
    // Reached only by a value that is none of the cases above.
    return "refused";
}

uint16_t packets_for_frame(uint32_t frame_size_bytes, uint16_t packet_payload_bytes)
{
    // 0 stands for a frame that cannot be cut, so callers must test for it.
    if (packet_payload_bytes == 0) {
        return 0;
    }
    // Rounds up: 2500 bytes in parts of 1000 give 3499 / 1000 = 3. The sum is made in 64 bits, so
    // a frame size near the 32-bit limit cannot wrap.
    const uint64_t count = (uint64_t{frame_size_bytes} + packet_payload_bytes - 1) / packet_payload_bytes;
    return count > UINT16_MAX ? 0 : static_cast<uint16_t>(count);
}

uint32_t packet_payload_length(const DatagramHeader& header)
{
    // Every packet but the last is full, and the last takes the rest: 2500 bytes in parts of 1000
    // leave 2500 - 2 * 1000 = 500. The packet count must be the one packets_for_frame gives, or
    // the subtraction below can wrap.
    if (header.packet_index + 1u < header.packet_count) {
        return header.packet_payload_bytes;
    }
    return header.frame_size_bytes - uint32_t{header.packet_payload_bytes} * (header.packet_count - 1u);
}

void encode_datagram_header(uint8_t* out, const DatagramHeader& header)
{
    std::memcpy(out, DATAGRAM_MARKER, 4);
    out[4] = DATAGRAM_VERSION;
    out[5] = static_cast<uint8_t>(header.kind);
    put_le(out + 6, header.packet_payload_bytes);
    put_le(out + 8, header.stream_id);
    put_le(out + 12, header.packet_sequence);
    put_le(out + 16, header.frame_index);
    put_le(out + 20, header.packet_index);
    put_le(out + 22, header.packet_count);
    put_le(out + 24, header.frame_size_bytes);
    put_le(out + 28, header.send_time_ns);
    // Must come last, since it hashes the bytes written above.
    put_le(out + 36, fnv1a(out, CHECKED_BYTES));
}

std::expected<DatagramHeader, DatagramRefusal> decode_datagram(std::span<const uint8_t> datagram)
{
    // The length comes first: the reads below rely on a whole header being there.
    if (datagram.size() < DATAGRAM_HEADER_SIZE) {
        return std::unexpected(DatagramRefusal::too_short);
    }
    const uint8_t* in = datagram.data();
    if (std::memcmp(in, DATAGRAM_MARKER, 4) != 0) {
        return std::unexpected(DatagramRefusal::wrong_marker);
    }
    // Tested before the check value and the fields, whose places are known only for this version.
    if (in[4] != DATAGRAM_VERSION) {
        return std::unexpected(DatagramRefusal::unknown_version);
    }
    if (get_le<uint32_t>(in + 36) != fnv1a(in, CHECKED_BYTES)) {
        return std::unexpected(DatagramRefusal::bad_check);
    }
    // The raw byte is tested before it becomes a DatagramKind. This relies on end_marker being the
    // highest kind.
    if (in[5] > static_cast<uint8_t>(DatagramKind::end_marker)) {
        return std::unexpected(DatagramRefusal::unknown_kind);
    }
    DatagramHeader header;
    header.kind = static_cast<DatagramKind>(in[5]);
    header.packet_payload_bytes = get_le<uint16_t>(in + 6);
    header.stream_id = get_le<uint32_t>(in + 8);
    header.packet_sequence = get_le<uint32_t>(in + 12);
    header.frame_index = get_le<uint32_t>(in + 16);
    header.packet_index = get_le<uint16_t>(in + 20);
    header.packet_count = get_le<uint16_t>(in + 22);
    header.frame_size_bytes = get_le<uint32_t>(in + 24);
    header.send_time_ns = get_le<uint64_t>(in + 28);
    const size_t payload = datagram.size() - DATAGRAM_HEADER_SIZE;
    // An end marker leaves here, before the rules for frames. Its frame index is not tested, so 0
    // is allowed for a stream without frames.
    if (header.kind == DatagramKind::end_marker) {
        if (header.packet_payload_bytes != 0 || header.packet_index != 0 || header.packet_count != 0 ||
            header.frame_size_bytes != 0 || payload != 0) {
            return std::unexpected(DatagramRefusal::bad_end_marker);
        }
        return header;
    }
    if (header.frame_index == 0) {
        return std::unexpected(DatagramRefusal::bad_frame_index);
    }
    if (header.frame_size_bytes == 0 || header.frame_size_bytes > MAX_FRAME_SIZE) {
        return std::unexpected(DatagramRefusal::bad_frame_size);
    }
    // The test for 0 is needed by itself: packets_for_frame gives 0 for a frame it cannot cut, and
    // a header that claims 0 packets would match that.
    if (header.packet_count == 0 ||
        header.packet_count != packets_for_frame(header.frame_size_bytes, header.packet_payload_bytes)) {
        return std::unexpected(DatagramRefusal::bad_packet_count);
    }
    // Must precede the length test, because packet_payload_length treats an index past the end as
    // the last packet.
    if (header.packet_index >= header.packet_count) {
        return std::unexpected(DatagramRefusal::bad_packet_index);
    }
    // The length must match exactly, so both a cut datagram and one with extra bytes are refused.
    if (payload != packet_payload_length(header)) {
        return std::unexpected(DatagramRefusal::bad_payload_length);
    }
    return header;
}
