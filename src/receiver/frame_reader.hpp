// Takes frames off one stream connection and hands their sizes to the
// stream's playout clock.
#pragma once

#include "receiver/channels.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

struct FreeDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};

// A stream's frame buffer. calloc leaves pages that are never touched
// unbacked, so a stream of small frames costs little of its 12 MB.
using FrameBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// allocate_frame_buffer: a zero-filled buffer of MAX_FRAME_SIZE bytes.
FrameBuffer allocate_frame_buffer();

// read_frames: reads connection to its end-of-stream marker, handing every
// frame's size (capped at MAX_FRAME_SIZE) and finally 0 to frames; label
// names the stream in failure messages. Throws FatalError when the stream
// breaks or the clock is gone, after telling the clock that nothing more comes.
boost::asio::awaitable<void> read_frames(boost::asio::ip::tcp::socket connection, FrameBuffer buffer,
                                         std::shared_ptr<FrameChannel> frames, std::string label);
