// The frame reader's loop over any byte stream Asio can read: the program
// runs it on a TCP socket, the fuzz tests on a stream they cut up themselves.
#pragma once

#include "main/errors.hpp"
#include "receiver/channels.hpp"
#include "stream_format/frame_format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace frame_reader_detail {

namespace asio = boost::asio;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A frame's rest is read through the buffer's first READ_CHUNK bytes: its
// content is never looked at, and so a stream keeps at most this much of its
// buffer resident, however large its frames (a peer opening many streams of
// 12 MB frames would otherwise pin 12 MB each).
inline constexpr size_t READ_CHUNK = 256 * 1024;

}  // namespace frame_reader_detail

// How a reader caps and reads frames: the program's limits, or far smaller
// ones that let a fuzz run reach the same paths with inputs of a few bytes.
struct FrameReadLimits {
    uint32_t max_frame_size = MAX_FRAME_SIZE;
    size_t read_chunk = frame_reader_detail::READ_CHUNK;
};

namespace frame_reader_detail {

// read_exactly: fills size bytes at data or throws, naming where the stream broke off.
template <typename Stream>
asio::awaitable<void> read_exactly(Stream& connection, uint8_t* data, size_t size, const std::string& label,
                                   const char* where)
{
    auto [error, got] = co_await asio::async_read(connection, asio::buffer(data, size), use_tuple);
    if (error) {
        throw FatalError(label + ": connection ended " + where + " (" + error.message() + ")");
    }
}

inline asio::awaitable<void> hand_over(FrameChannel& frames, uint64_t size, const std::string& label)
{
    auto [error] = co_await frames.async_send(boost::system::error_code{}, size, use_tuple);
    if (error) {
        throw FatalError(label + ": the playout clock is gone (" + error.message() + ")");
    }
}

template <typename Stream>
asio::awaitable<void> read_loop(Stream& connection, uint8_t* buffer, FrameChannel& frames, const std::string& label,
                                FrameReadLimits limits)
{
    for (;;) {
        co_await read_exactly(connection, buffer, 4, label, "before the end-of-stream marker");
        const uint32_t size = decode_length(buffer);
        if (size == 0) {
            co_await hand_over(frames, 0, label);
            co_return;
        }
        if (size < 4) {
            throw FatalError(label + ": Frame too small! Can not fit metadata!");
        }
        // The rest is read in pieces, all of it even past MAX_FRAME_SIZE, so
        // the stream keeps its framing; the clock gets the capped size.
        uint64_t rest = size - 4;
        while (rest > 0) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(rest, limits.read_chunk));
            co_await read_exactly(connection, buffer, piece, label, "inside a frame");
            rest -= piece;
        }
        co_await hand_over(frames, std::min(size, limits.max_frame_size), label);
    }
}

}  // namespace frame_reader_detail

// read_frames_from: read_frames over any stream with async_read_some and
// close; buffer holds at least max(4, limits.read_chunk) bytes.
template <typename Stream>
boost::asio::awaitable<void> read_frames_from(Stream connection, uint8_t* buffer, std::shared_ptr<FrameChannel> frames,
                                              std::string label, FrameReadLimits limits = {})
{
    namespace asio = boost::asio;
    std::exception_ptr failure;
    try {
        co_await frame_reader_detail::read_loop(connection, buffer, *frames, label, limits);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Asked to stop: that is no failure, and the clock is stopping too.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return;
    }
    // Sizes already handed over are still played; this only says no more come.
    connection.close();
    co_await frames->async_send(boost::system::error_code{}, FRAME_READER_GONE, frame_reader_detail::use_tuple);
    std::rethrow_exception(failure);
}
