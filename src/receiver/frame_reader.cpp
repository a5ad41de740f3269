#include "receiver/frame_reader.hpp"

#include "receiver/frame_reader_impl.hpp"

#include <new>

FrameBuffer allocate_frame_buffer()
{
    auto* bytes = static_cast<uint8_t*>(std::calloc(MAX_FRAME_SIZE, 1));
    if (bytes == nullptr) {
        throw std::bad_alloc();
    }
    return FrameBuffer(bytes);
}

boost::asio::awaitable<void> read_frames(boost::asio::ip::tcp::socket connection, FrameBuffer buffer,
                                         std::shared_ptr<FrameChannel> frames, std::string label)
{
    // The buffer lives in this frame for as long as the loop reads into it.
    co_await read_frames_from(std::move(connection), buffer.get(), std::move(frames), std::move(label));
}
