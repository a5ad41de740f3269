// The frame reader's loop over any byte stream Asio can read: the program
// runs it on a TCP socket, the fuzz tests on a stream they cut up themselves.
#pragma once

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "receiver/channels.hpp"
#include "receiver/frame_splitter.hpp"
#include "runtime/task_failure.hpp"
#include "stream_format/frame_format.hpp"
#include "receiver/stream_incomplete.hpp"
#include "runtime/completion.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

namespace frame_reader_detail {

namespace asio = boost::asio;

// A stream is read in pieces of up to this many bytes, every complete frame
// taken out of each; it is all the memory a stream keeps for reading,
// however large its frames (their content is never looked at).
inline constexpr size_t READ_CHUNK = 256 * 1024;

}  // namespace frame_reader_detail

// How a reader caps and reads frames: the program's limits, or far smaller
// ones that let a fuzz run reach the same paths with inputs of a few bytes.
struct FrameReadLimits {
    uint32_t max_frame_size = MAX_FRAME_SIZE;
    size_t read_chunk = frame_reader_detail::READ_CHUNK;
};

namespace frame_reader_detail {

// How far a stream came before it broke off, for the one line that says so.
inline std::string incomplete_text(const std::string& label, const FrameSplitter& splitter, const std::string& why)
{
    return label + " ended after " + std::to_string(splitter.frames()) +
           (splitter.frames() == 1 ? " frame: " : " frames: ") + why;
}

inline std::string read_failure_text(const FrameSplitter& splitter, const boost::system::error_code& error)
{
    const char* where = splitter.inside_frame() ? "connection ended inside a frame"
                                                : "connection ended before the end-of-stream marker";
    return std::string(where) + " (" + error.message() + ")";
}

inline asio::awaitable<void> hand_over(FrameChannel& frames, FrameBatch batch, const std::string& label)
{
    auto [error] = co_await frames.async_send(boost::system::error_code{}, std::move(batch), use_tuple);
    if (error) {
        throw FatalError(label + ": the playout clock is gone (" + error.message() + ")");
    }
}

template <typename Stream>
asio::awaitable<void> read_loop(Stream& connection, uint8_t* buffer, FrameChannel& frames, const std::string& label,
                                FrameReadLimits limits)
{
    FrameSplitter splitter(limits.max_frame_size);
    for (;;) {
        auto [error, got] = co_await connection.async_read_some(asio::buffer(buffer, limits.read_chunk), use_tuple);
        if (error) {
            if (error == asio::error::operation_aborted) {
                throw boost::system::system_error(error);
            }
            throw StreamIncomplete(incomplete_text(label, splitter, read_failure_text(splitter, error)));
        }
        FrameBatch batch;
        const SplitStatus status = splitter.feed(std::span<const uint8_t>(buffer, got), now_ns(), batch);
        // Frames before a broken one are still played.
        if (!batch.empty()) {
            co_await hand_over(frames, std::move(batch), label);
        }
        if (status == SplitStatus::ended) {
            co_return;
        }
        if (status == SplitStatus::too_small) {
            throw StreamIncomplete(incomplete_text(
                label, splitter, "Frame too small! Can not fit metadata! (a length field below 4 bytes)"));
        }
    }
}

}  // namespace frame_reader_detail

// Reads connection to its end-of-stream marker, handing every frame (its size
// capped at limits.max_frame_size) and finally the marker to frames, through
// buffer, which holds limits.read_chunk bytes; label names the stream in
// messages. A stream that breaks off throws StreamIncomplete, a clock that is
// gone FatalError, each after telling the clock that nothing more comes.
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
    // Frames already handed over are still played; this only says no more come.
    connection.close();
    // (Built step by step: g++ 12 cannot keep a braced list across co_await.)
    FrameBatch last;
    last.push_back(ArrivedFrame{FRAME_READER_GONE, 0});
    co_await frames->async_send(boost::system::error_code{}, std::move(last), use_tuple);
    std::rethrow_exception(failure);
}
