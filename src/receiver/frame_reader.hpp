// Takes frames off one stream connection and hands them, with the time each
// arrived, to the stream's playout clock.
#pragma once

#include "receiver/channels.hpp"
#include "receiver/read_outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

// Asks the kernel to stamp every packet of a socket as it arrives; where it
// refuses, arrivals are the process's own times (and counted as such). Set
// on a listening socket too: its connections inherit it, and their first
// packets, which may come before the connection is accepted, are stamped.
void stamp_arrivals(int socket_fd);

// Reads connection to its end-of-stream marker, handing every frame's size
// (capped at MAX_FRAME_SIZE) and finally the marker to frames; label names
// the stream in messages. Ends with how the stream ended; one that broke off
// (the connection lost, a malformed length, nothing for stall_timeout_ns
// when that is not 0) has first told the clock that nothing more comes.
// Throws FatalError only when the clock is gone. The connection's peer is
// probed while it is quiet (TCP keepalive), so that a machine gone is found.
// Its read buffer is allocated once the first bytes are there, so a
// connection that never sends costs next to nothing. on_hand_over, when
// set, is told of each batch handed over.
boost::asio::awaitable<ReadOutcome> read_frames(boost::asio::ip::tcp::socket connection,
                                                std::shared_ptr<FrameChannel> frames, std::string label,
                                                uint64_t stall_timeout_ns, HandoverProbe on_hand_over = nullptr);
