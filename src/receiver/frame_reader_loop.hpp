// The frame reader's loop over any byte stream Asio can read: the program
// runs it on a TCP socket, the fuzz tests on a stream they cut up themselves.
#pragma once

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/wall_clock.hpp"
#include "receiver/channels.hpp"
#include "receiver/frame_splitter.hpp"
#include "runtime/task_failure.hpp"
#include "stream_format/frame_format.hpp"
#include "receiver/read_outcome.hpp"
#include "runtime/completion.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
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
    // A stream from which nothing arrives for this long has broken off (a
    // peer gone silent with its socket open); 0: it may wait for ever.
    uint64_t stall_timeout_ns = 0;
    // Why such a stream ended, as the line about it says.
    std::string stall_why;
    // Since when the stream has been silent as the reader starts (none: from
    // its start), so that a wait before it counts too.
    std::optional<uint64_t> silent_since_ns;
    // Told after each batch is handed over.
    HandoverProbe on_hand_over;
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

// One read of a stream: the bytes it got and, where the kernel told, when
// the last of them arrived (steady_clock nanoseconds). stalled: nothing
// came within the stall timeout.
struct StampedRead {
    boost::system::error_code error;
    size_t bytes = 0;
    std::optional<uint64_t> arrival_ns;
    bool stalled = false;
};

// Any stream Asio can read (the fuzzer's): what a read_some gives, with no
// time of the kernel's and no stall timeout.
template <typename Stream>
asio::awaitable<StampedRead> read_stamped(Stream& stream, uint8_t* buffer, size_t size,
                                          std::optional<uint64_t> /*silent_until_ns*/)
{
    auto [error, got] = co_await stream.async_read_some(asio::buffer(buffer, size), use_tuple);
    co_return StampedRead{error, got, std::nullopt};
}

template <typename Stream>
size_t next_read_size(Stream&, const FrameSplitter&, size_t chunk)
{
    return chunk;
}

// A TCP connection (frame_reader.cpp): each read carries the kernel's
// receive time of its last packet, and reads end where frames end, so that
// a frame never takes the time of a later packet. A wait for bytes past
// silent_until_ns (none: no limit) ends as stalled.
asio::awaitable<StampedRead> read_stamped(asio::ip::tcp::socket& socket, uint8_t* buffer, size_t size,
                                          std::optional<uint64_t> silent_until_ns);
size_t next_read_size(asio::ip::tcp::socket& socket, const FrameSplitter& splitter, size_t chunk);

inline asio::awaitable<void> hand_over(FrameChannel& frames, FrameDelivery delivery, const std::string& label)
{
    auto [error] = co_await frames.async_send(boost::system::error_code{}, std::move(delivery), use_tuple);
    if (error) {
        throw FatalError(label + ": the playout clock is gone (" + error.message() + ")");
    }
}

template <typename Stream>
asio::awaitable<ReadOutcome> read_loop(Stream& connection, uint8_t* buffer, FrameChannel& frames,
                                       const std::string& label, FrameReadLimits limits)
{
    FrameSplitter splitter(limits.max_frame_size);
    uint64_t last_arrival_ns = 0;
    // The first wait counts from when the stream started to be silent; each
    // later one from when the reader starts waiting for more, so that a
    // reader held back by its clock never takes that for silence.
    std::optional<uint64_t> silent_since_ns = limits.silent_since_ns;
    const auto broke_off = [&](const std::string& why) {
        return ReadOutcome{ReadEnd::broke_off, incomplete_text(label, splitter, why)};
    };
    for (;;) {
        const size_t want = next_read_size(connection, splitter, limits.read_chunk);
        const std::optional<uint64_t> silent_until_ns =
            limits.stall_timeout_ns == 0
                ? std::nullopt
                : std::optional<uint64_t>(silent_since_ns.value_or(now_ns()) + limits.stall_timeout_ns);
        silent_since_ns.reset();
        auto [error, got, kernel_arrival_ns, stalled] = co_await read_stamped(connection, buffer, want, silent_until_ns);
        if (stalled) {
            co_return broke_off(limits.stall_why);
        }
        if (error) {
            if (error == asio::error::operation_aborted) {
                co_return ReadOutcome{ReadEnd::cancelled, {}};
            }
            co_return broke_off(read_failure_text(splitter, error));
        }
        FrameBatch batch;
        // A stream's bytes arrive in order: so do its frames, whatever noise
        // the conversion of the kernel's time carries.
        const uint64_t arrival_ns = std::max(last_arrival_ns, kernel_arrival_ns.value_or(now_ns()));
        last_arrival_ns = arrival_ns;
        const SplitStatus status =
            splitter.feed(std::span<const uint8_t>(buffer, got), arrival_ns, batch,
                          kernel_arrival_ns ? ArrivalClock::kernel : ArrivalClock::process);
        // The sender's times are on its wall clock: a frame that carries them
        // gets its arrival there too (the kernel's time, mapped back through
        // the two clocks read together).
        if (std::any_of(batch.begin(), batch.end(), [](const ArrivedFrame& frame) { return frame.send.has_value(); })) {
            const int64_t wall_minus_steady = read_clock_pair().wall_minus_steady_ns;
            for (ArrivedFrame& frame : batch) {
                frame.arrival_wall_ns = frame.arrival_ns + static_cast<uint64_t>(wall_minus_steady);
            }
        }
        // Frames before a broken one are still played.
        if (!batch.empty()) {
            co_await hand_over(frames, FrameDelivery(std::move(batch)), label);
            if (limits.on_hand_over) {
                limits.on_hand_over(ChannelSide::reader);
            }
        }
        if (status == SplitStatus::ended) {
            co_return ReadOutcome{ReadEnd::complete, {}};
        }
        if (status == SplitStatus::too_small) {
            co_return broke_off("Frame too small! Can not fit metadata! (a length field below 4 bytes)");
        }
    }
}

}  // namespace frame_reader_detail

// Reads connection to its end-of-stream marker, handing every frame (its size
// capped at limits.max_frame_size) and finally the marker to frames, through
// buffer, which holds limits.read_chunk bytes; label names the stream in
// messages. Ends with how the stream ended: complete, broken off (after
// telling the clock that nothing more comes, and closing the connection) or
// cancelled. Throws FatalError only when the clock is gone.
template <typename Stream>
boost::asio::awaitable<ReadOutcome> read_frames_from(Stream connection, uint8_t* buffer,
                                                     std::shared_ptr<FrameChannel> frames, std::string label,
                                                     FrameReadLimits limits = {})
{
    namespace asio = boost::asio;
    ReadOutcome outcome = co_await frame_reader_detail::read_loop(connection, buffer, *frames, label, limits);
    // Asked to stop: that is no failure, and the clock is stopping too.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (outcome.end == ReadEnd::broke_off && state.cancelled() != asio::cancellation_type::none) {
        co_return ReadOutcome{ReadEnd::cancelled, {}};
    }
    if (outcome.end == ReadEnd::broke_off) {
        // Frames already handed over are still played; this only says no more come.
        connection.close();
        (void)co_await frames->async_send(boost::system::error_code{}, FrameDelivery(ReaderGone{}), use_tuple);
    }
    co_return outcome;
}
