#include "receiver/frame_reader.hpp"

#include "receiver/frame_reader_loop.hpp"

#include <memory>

boost::asio::awaitable<void> read_frames(boost::asio::ip::tcp::socket connection, std::shared_ptr<FrameChannel> frames,
                                         std::string label)
{
    // A wait that fails is seen again by the first read.
    (void)co_await connection.async_wait(boost::asio::ip::tcp::socket::wait_read, use_tuple);
    // Left uninitialised: every read fills what it reports, and nothing
    // else is ever looked at.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(frame_reader_detail::READ_CHUNK);
    co_await read_frames_from(std::move(connection), buffer.get(), std::move(frames), std::move(label));
}
