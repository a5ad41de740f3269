// Byte layout of a stream over UDP: every frame is cut into datagrams of a
// header and a part of the frame's bytes, and a stream ends with an end
// marker, a header alone. All fields little-endian, as on TCP:
//
//   offset size  field
//        0    4  marker "YUXU"
//        4    1  version (DATAGRAM_VERSION)
//        5    1  kind: 0 a frame's packet, 1 the end marker
//        6    2  packet_payload_bytes: bytes of the frame in every packet but its last
//        8    4  stream_id, drawn at random by the sender for each stream
//       12    4  packet_sequence: the packet's number in its stream, from 0;
//                the end marker: the number of packets the stream sent
//       16    4  frame_index: from 1; the end marker: the number of frames sent
//       20    2  packet_index: the packet's place in its frame, from 0
//       22    2  packet_count: how many packets carry the frame
//       24    4  frame_size_bytes: the bytes of the whole frame
//       28    8  send_time_ns: the sender's wall clock (CLOCK_REALTIME) as the packet left
//       36    4  check: FNV-1a of bytes 0 to 35
//
// A packet's bytes of the frame follow the header: packet_payload_bytes of
// them, the last packet the rest. The fields of one packet must agree with
// each other (its count with the frame's size, its length with its place),
// so that a forged or damaged datagram is refused as a whole rather than
// sizing anything the receiver keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

inline constexpr uint8_t DATAGRAM_MARKER[4] = {'Y', 'U', 'X', 'U'};
inline constexpr uint8_t DATAGRAM_VERSION = 1;
inline constexpr size_t DATAGRAM_HEADER_SIZE = 40;
// The largest UDP payload over IPv4 (65535 − 8 − 20 bytes).
inline constexpr size_t MAX_DATAGRAM_SIZE = 65'507;
inline constexpr size_t DEFAULT_PACKET_SIZE = 1200;

enum class DatagramKind : uint8_t { frame_packet = 0, end_marker = 1 };

struct DatagramHeader {
    DatagramKind kind = DatagramKind::frame_packet;
    uint16_t packet_payload_bytes = 0;
    uint32_t stream_id = 0;
    uint32_t packet_sequence = 0;  // end marker: packets sent
    uint32_t frame_index = 0;      // end marker: frames sent
    uint16_t packet_index = 0;
    uint16_t packet_count = 0;
    uint32_t frame_size_bytes = 0;
    uint64_t send_time_ns = 0;
    bool operator==(const DatagramHeader&) const = default;
};

enum class DatagramRefusal : uint8_t {
    too_short,
    wrong_marker,
    unknown_version,
    bad_check,
    unknown_kind,
    bad_end_marker,       // an end marker with packet fields or bytes after its header
    bad_frame_index,      // frame 0
    bad_frame_size,       // 0 or above MAX_FRAME_SIZE
    bad_packet_count,     // not the frame's size over the packet payload, rounded up
    bad_packet_index,     // not below the count
    bad_payload_length,   // not what the packet's place in its frame says
};

std::string_view refusal_text(DatagramRefusal refusal);

// The header for a frame's packet_index-th packet, whose bytes (and
// packet_count) follow from frame_size_bytes cut into packet_payload_bytes.
uint16_t packets_for_frame(uint32_t frame_size_bytes, uint16_t packet_payload_bytes);
// Bytes of the frame that packet packet_index carries.
uint32_t packet_payload_length(const DatagramHeader& header);

// Writes the header, its check included, into the first
// DATAGRAM_HEADER_SIZE bytes at out.
void encode_datagram_header(uint8_t* out, const DatagramHeader& header);

// The header of a whole datagram, checked against the datagram's length.
std::expected<DatagramHeader, DatagramRefusal> decode_datagram(std::span<const uint8_t> datagram);
