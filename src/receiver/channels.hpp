// The channel between a stream's reader and its clock. It holds one batch
// (the frames of one read): a full channel makes the reader wait, which is
// how back-pressure travels from a clock whose queue is full to its reader
// and, through TCP, to the sender.
#pragma once

#include "receiver/frame_splitter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>

// Frames, reader -> clock, a batch per read. A size of 0 is the
// end-of-stream marker.
using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, FrameBatch)>;

// The reader's last word when it fails: no more frames will come. Sizes are
// capped far below it, so it never collides with one. A plain close() would
// discard a batch still buffered in the channel.
inline constexpr uint64_t FRAME_READER_GONE = UINT64_MAX;

// The receiving end of a channel: releasing it tells every sender, waiting
// or not, that no one receives any more.
template <typename Channel>
class ReceivingEnd {
public:
    explicit ReceivingEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ReceivingEnd(ReceivingEnd&& other) noexcept = default;
    // The end it held is released as if it were destroyed.
    ReceivingEnd& operator=(ReceivingEnd&& other) noexcept
    {
        if (this != &other) {
            release();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~ReceivingEnd() { release(); }
    Channel& operator*() const { return *channel_; }
    Channel* operator->() const { return channel_.get(); }

private:
    void release() noexcept
    {
        if (channel_) {
            // cancel() wakes a sender that is already waiting; close() fails later sends.
            channel_->cancel();
            channel_->close();
        }
    }

    std::shared_ptr<Channel> channel_;
};
