/*
 * Checks through is_open() that a ReceivingEnd closes its channel when destroyed or given another,
 * and that a move hands this duty on.
 */
#include "receiver/channels.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

TEST(ReceivingEnd, ReleasesItsChannelWhenDestroyedOrReplaced)
{
    boost::asio::io_context io;
    auto first = std::make_shared<FrameChannel>(io, 1);
    auto second = std::make_shared<FrameChannel>(io, 1);
    auto third = std::make_shared<FrameChannel>(io, 1);
    {
        ReceivingEnd<FrameChannel> end(first);
        // Taking another channel releases the one held, as its destruction would.
        end = ReceivingEnd<FrameChannel>(second);
        EXPECT_FALSE(first->is_open());
        EXPECT_TRUE(second->is_open());
        ReceivingEnd<FrameChannel> moved(std::move(end));
        EXPECT_TRUE(second->is_open());
        ReceivingEnd<FrameChannel> other(third);
        other = std::move(moved);
        EXPECT_FALSE(third->is_open());
        EXPECT_TRUE(second->is_open());
    }
    // other was the last end to hold second; the shared_ptr keeps the channel object alive to be
    // asked.
    EXPECT_FALSE(second->is_open());
}
