/*
 * Checks the datagram header codec from both sides: one header is compared with its literal bytes,
 * valid headers at the limits must survive encoding and decoding unchanged, and damaged or
 * contradictory datagrams must be refused for a stated reason. The cases pair a header with a
 * filler payload of chosen length, because the decoder weighs the payload's length against what
 * the header says. The refusal cases also fix part of the order of the decoder's tests, since some
 * datagrams are wrong in more than one way.
 */
#include "stream_format/datagram.hpp"
#include "stream_format/frame_format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The second of two packets of a 2000-byte frame cut into 1160-byte parts.
DatagramHeader second_packet()
{
    DatagramHeader h;
    h.packet_payload_bytes = 1160;
    h.stream_id = 0x01020304;
    h.packet_sequence = 7;
    h.frame_index = 3;
    h.packet_index = 1;
    h.packet_count = 2;
    h.frame_size_bytes = 2000;
    h.send_time_ns = 0x1122334455667788;
    return h;
}

std::vector<uint8_t> datagram(const DatagramHeader& h, size_t payload)
{
    std::vector<uint8_t> bytes(DATAGRAM_HEADER_SIZE + payload, 0xAB);
    encode_datagram_header(bytes.data(), h);
    return bytes;
}

}  // namespace

TEST(Datagram, EncodesTheWorkedExample)
{
    // Integers are little-endian: 1160 is 0x0488, written 88 04 at offset 6, and 2000 is 0x07D0,
    // written D0 07 00 00 at offset 24. The check fills the last four bytes, 36 to 39.
    const std::vector<uint8_t> expected = {
        0x59, 0x55, 0x58, 0x55, 0x01, 0x00, 0x88, 0x04, 0x04, 0x03, 0x02, 0x01, 0x07, 0x00,
        0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0xD0, 0x07, 0x00, 0x00,
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xFF, 0x88, 0x30, 0x65};
    const std::vector<uint8_t> bytes = datagram(second_packet(), 840);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + DATAGRAM_HEADER_SIZE), expected);
    EXPECT_EQ(decode_datagram(bytes), second_packet());
}

TEST(Datagram, RoundTripsTheEndsOfEveryField)
{
    struct Case {
        std::string name;
        DatagramHeader header;
        size_t payload;
    };
    // 65535 is the most packets a 16-bit count holds; parts of one byte make the frame size match
    // it, so the last packet, index 65534, carries 1 byte.
    DatagramHeader largest;
    largest.packet_payload_bytes = 1;
    largest.packet_count = 65535;
    largest.packet_index = 65534;
    largest.frame_size_bytes = 65535;
    largest.frame_index = 0xFFFFFFFF;
    largest.stream_id = 0xFFFFFFFF;
    largest.packet_sequence = 0xFFFFFFFF;
    largest.send_time_ns = ~uint64_t{0};
    DatagramHeader one_byte;
    one_byte.frame_index = 1;
    one_byte.packet_payload_bytes = 1160;
    one_byte.packet_count = 1;
    one_byte.frame_size_bytes = 1;
    DatagramHeader whole_frame_in_one;  // exactly one part's worth
    whole_frame_in_one.frame_index = 9;
    whole_frame_in_one.packet_payload_bytes = 1160;
    // An even division must not give a second, empty packet, and the last part's length is 1160,
    // not the remainder 0.
    whole_frame_in_one.packet_count = 1;
    whole_frame_in_one.frame_size_bytes = 1160;
    DatagramHeader largest_frame;  // MAX_FRAME_SIZE in parts of the largest UDP payload
    largest_frame.frame_index = 1;
    // An IPv4 UDP datagram carries at most 65507 bytes; less the 40 of this header, 65467 remain.
    // The first 183 parts hold 11,980,461 bytes, and packet 183 holds what is left.
    largest_frame.packet_payload_bytes = 65467;
    largest_frame.packet_count = 184;
    largest_frame.packet_index = 183;
    largest_frame.frame_size_bytes = MAX_FRAME_SIZE;
    DatagramHeader end;
    end.kind = DatagramKind::end_marker;
    end.stream_id = 42;
    end.packet_sequence = 12345;
    end.frame_index = 900;
    end.send_time_ns = 1;
    const std::vector<Case> cases = {
        {"largest fields", largest, 1},
        {"a one-byte frame", one_byte, 1},
        {"a frame of exactly one part", whole_frame_in_one, 1160},
        {"the largest frame's last part", largest_frame, MAX_FRAME_SIZE - 183u * 65467u},
        {"an end marker", end, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_datagram(datagram(c.header, c.payload)), c.header) << c.name;
    }
}

TEST(Datagram, RefusesWhatDoesNotHoldTogether)
{
    using Change = std::function<void(DatagramHeader&, std::vector<uint8_t>&)>;
    struct Case {
        std::string name;
        size_t payload;  // of the datagram before the change
        Change change;
        DatagramRefusal refusal;
    };
    // Wraps a header edit so that the bytes are encoded again with a matching check; without that
    // the decoder would stop at bad_check and not reach the rule under test. The edit is captured
    // by value because the returned function outlives this call.
    const auto header = [](std::function<void(DatagramHeader&)> f) -> Change {
        return [f](DatagramHeader& h, std::vector<uint8_t>& bytes) {
            f(h);
            encode_datagram_header(bytes.data(), h);
        };
    };
    // The edits that touch the bytes directly leave the old check in place, so the marker and
    // version cases also demand that those fields are tested before the check.
    const std::vector<Case> cases = {
        {"39 bytes", 840, [](DatagramHeader&, std::vector<uint8_t>& b) { b.resize(39); }, DatagramRefusal::too_short},
        {"marker YUXF", 840, [](DatagramHeader&, std::vector<uint8_t>& b) { b[3] = 'F'; }, DatagramRefusal::wrong_marker},
        {"version 2", 840, [](DatagramHeader&, std::vector<uint8_t>& b) { b[4] = 2; }, DatagramRefusal::unknown_version},
        // One bit of the frame index flipped after the check was written.
        {"a flipped bit", 840, [](DatagramHeader&, std::vector<uint8_t>& b) { b[16] ^= 0x10; }, DatagramRefusal::bad_check},
        {"a flipped check", 840, [](DatagramHeader&, std::vector<uint8_t>& b) { b[39] ^= 0x01; }, DatagramRefusal::bad_check},
        {"kind 2", 840, header([](DatagramHeader& h) { h.kind = static_cast<DatagramKind>(2); }),
         DatagramRefusal::unknown_kind},
        {"an end marker with a packet count", 0,
         header([](DatagramHeader& h) {
             h = DatagramHeader{};
             h.kind = DatagramKind::end_marker;
             h.packet_count = 1;
         }),
         DatagramRefusal::bad_end_marker},
        {"an end marker with bytes after it", 1,
         header([](DatagramHeader& h) {
             h = DatagramHeader{};
             h.kind = DatagramKind::end_marker;
         }),
         DatagramRefusal::bad_end_marker},
        {"frame 0", 840, header([](DatagramHeader& h) { h.frame_index = 0; }), DatagramRefusal::bad_frame_index},
        {"frame size 0", 0,
         header([](DatagramHeader& h) {
             // A count of 0 agrees with a size of 0, so the size itself has to be refused, and
             // before the index, which is not below that count.
             h.frame_size_bytes = 0;
             h.packet_count = 0;
             h.packet_index = 0;
         }),
         DatagramRefusal::bad_frame_size},
        {"a frame above the largest", 840,
         header([](DatagramHeader& h) {
             h.frame_size_bytes = MAX_FRAME_SIZE + 1;
             h.packet_payload_bytes = 65535;
             h.packet_count = 184;
         }),
         DatagramRefusal::bad_frame_size},
        // 2000 bytes in parts of 1160 are 2 packets, not 3 or 1.
        {"3 packets for 2", 840, header([](DatagramHeader& h) { h.packet_count = 3; }), DatagramRefusal::bad_packet_count},
        {"1 packet for 2", 840,
         header([](DatagramHeader& h) {
             h.packet_count = 1;
             h.packet_index = 0;
         }),
         DatagramRefusal::bad_packet_count},
        {"parts of 0 bytes", 840, header([](DatagramHeader& h) { h.packet_payload_bytes = 0; }),
         DatagramRefusal::bad_packet_count},
        // 12 MB in parts of one byte would need more packets than the count holds.
        {"too many packets to count", 1,
         header([](DatagramHeader& h) {
             h.packet_payload_bytes = 1;
             h.frame_size_bytes = 70'000;
             // The cast leaves 70000 - 65536 = 4464. A decoder that cut the computed number of
             // packets to 16 bits would get the same 4464 and accept the count, so the comparison
             // has to be made in a wider type.
             h.packet_count = static_cast<uint16_t>(70'000);
         }),
         DatagramRefusal::bad_packet_count},
        {"packet 2 of 2", 840, header([](DatagramHeader& h) { h.packet_index = 2; }), DatagramRefusal::bad_packet_index},
        // The last part is 2000 - 1160 = 840 bytes, the first a whole 1160.
        {"a last part of 841", 841, header([](DatagramHeader&) {}), DatagramRefusal::bad_payload_length},
        {"a last part of 839", 839, header([](DatagramHeader&) {}), DatagramRefusal::bad_payload_length},
        {"a first part of 840", 840, header([](DatagramHeader& h) { h.packet_index = 0; }),
         DatagramRefusal::bad_payload_length},
    };
    for (const Case& c : cases) {
        DatagramHeader h = second_packet();
        std::vector<uint8_t> bytes = datagram(h, c.payload);
        c.change(h, bytes);
        const auto decoded = decode_datagram(bytes);
        // An accepted datagram has no error to read, so the test stops here before decoded.error()
        // is called.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.refusal) << c.name << ": " << refusal_text(decoded.error());
    }
}
