// The channel between a stream's reader and its clock. It holds one batch
// (the frames of one read): a full channel makes the reader wait, which is
// how back-pressure travels from a clock whose queue is full to its reader
// and, through TCP, to the sender.
#pragma once

#include "receiver/frame_splitter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

// The reader's last word when its stream broke off: no more frames will
// come. Sent like a batch, so that a batch still buffered in the channel is
// delivered first (a plain close() would discard it).
struct ReaderGone {
    bool operator==(const ReaderGone&) const = default;
};

// What the reader hands the clock: the frames of one read (a size of 0 is
// the end-of-stream marker), or its last word.
using FrameDelivery = std::variant<FrameBatch, ReaderGone>;

// Frames, reader -> clock, a delivery per read.
using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, FrameDelivery)>;

// Which side of a stream's channel a hand-over completed on.
enum class ChannelSide { reader, clock };

// Told on each side's own thread as each batch is handed over (the reader's
// send done) and taken (the clock's receive done); none in the program. A
// test sees with it on which threads a stream's hand-overs run.
using HandoverProbe = std::function<void(ChannelSide)>;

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
