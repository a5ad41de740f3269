// The channels between a receiver's tasks. Each holds one element: a full
// channel makes its sender wait, which is how back-pressure travels from the
// live view to the playout clocks, their readers and, through TCP, the senders.
#pragma once

#include "receiver/receiver_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>

// Frame sizes, reader -> clock. 0 is the end-of-stream marker.
using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, uint64_t)>;

// The reader's last word when it fails: no more sizes will come. Sizes are
// capped far below it, so it never collides with one. A plain close() would
// discard a size still buffered in the channel.
inline constexpr uint64_t FRAME_READER_GONE = UINT64_MAX;

// Played frames, every clock of a run -> the one consumer of the run.
using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ReceiverEvent)>;

// The receiving end of a channel: releasing it tells every sender, waiting
// or not, that no one receives any more.
template <typename Channel>
class ReceivingEnd {
public:
    explicit ReceivingEnd(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ReceivingEnd(ReceivingEnd&&) noexcept = default;
    ReceivingEnd& operator=(ReceivingEnd&&) noexcept = default;
    ~ReceivingEnd()
    {
        if (channel_) {
            // cancel() wakes a sender that is already waiting; close() fails later sends.
            channel_->cancel();
            channel_->close();
        }
    }
    Channel& operator*() const { return *channel_; }
    Channel* operator->() const { return channel_.get(); }

private:
    std::shared_ptr<Channel> channel_;
};
