#include "receiver/udp_stream_table.hpp"

#include <gtest/gtest.h>

TEST(UdpStreamTable, OpensStreamsUpToItsCapAndNumbersThem)
{
    UdpStreamTable table({20'000'000, 1, 60'000'000});
    uint64_t next_number = 5;  // TCP streams took 0 to 4
    bool opened = false;
    // One source, two stream ids, and one id from two sources: three streams.
    const UdpStreamKey a{"192.0.2.9:5000", 1}, b{"192.0.2.9:5000", 2}, c{"192.0.2.10:5000", 1};
    EXPECT_EQ(table.find_or_open(a, DatagramKind::frame_packet, next_number, opened)->number, 5u);
    EXPECT_TRUE(opened);
    EXPECT_EQ(table.find_or_open(b, DatagramKind::frame_packet, next_number, opened)->number, 6u);
    EXPECT_EQ(table.find_or_open(c, DatagramKind::frame_packet, next_number, opened)->number, 7u);
    EXPECT_EQ(table.find_or_open(a, DatagramKind::frame_packet, next_number, opened)->number, 5u);
    EXPECT_FALSE(opened);
    for (uint32_t id = 100; table.size() < MAX_UDP_STREAMS; ++id) {
        ASSERT_NE(table.find_or_open({"198.51.100.1:1", id}, DatagramKind::frame_packet, next_number, opened), nullptr);
    }
    EXPECT_EQ(table.find_or_open({"198.51.100.1:1", 99}, DatagramKind::frame_packet, next_number, opened), nullptr);
    EXPECT_EQ(table.datagrams_refused(), 1u);
    // A stream that ended makes room, and its successor takes a new number;
    // the ended one's late datagrams open nothing, nor does an end marker.
    table.close(b);
    EXPECT_EQ(table.find_or_open(b, DatagramKind::frame_packet, next_number, opened), nullptr);
    EXPECT_EQ(table.find_or_open({"198.51.100.1:1", 98}, DatagramKind::end_marker, next_number, opened), nullptr);
    EXPECT_EQ(table.find_or_open({"198.51.100.1:1", 99}, DatagramKind::frame_packet, next_number, opened)->number,
              5u + MAX_UDP_STREAMS);
    EXPECT_EQ(table.find_or_open(a, DatagramKind::frame_packet, next_number, opened)->number, 5u);
    // Closed by the table's own key (freed as the stream goes), it is still
    // remembered as closed.
    const UdpStreamKey first = table.streams().begin()->first;
    table.close(table.streams().begin()->first);
    EXPECT_EQ(table.find_or_open(first, DatagramKind::frame_packet, next_number, opened), nullptr);
}
