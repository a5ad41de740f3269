// A run's lines past its sink's bound: the writing coroutine waits, its
// thread goes on serving the others.
#include "runtime/line_sink.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

// Room for bound bytes; the test empties it. One thread only.
class BufferSink final : public LineSink {
public:
    explicit BufferSink(size_t bound) : bound_(bound) {}
    bool try_write(std::string_view text) override
    {
        if (!text_.empty() && text_.size() + text.size() > bound_) {
            ++refusals;
            return false;
        }
        text_ += text;
        return true;
    }
    std::string take() { return std::exchange(text_, {}); }
    size_t refusals = 0;

private:
    size_t bound_;
    std::string text_;
};

asio::awaitable<void> sleep_ms(int ms)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(LineSink, AWriteOverTheBoundWaitsWithoutHoldingItsThread)
{
    // One thread: a write that blocked it would never let the reader run,
    // and run_for would return with the writer unfinished.
    asio::io_context io;
    BufferSink sink(15);
    std::vector<std::string> events;
    std::string read;
    bool writer_done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (const char* line : {"line 1 ...\n", "line 2 ...\n", "line 3 ...\n"}) {
                co_await write_when_room(sink, line);
                events.push_back(std::string("wrote ") + line[5]);
            }
            writer_done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                co_await sleep_ms(20);
                events.push_back("read");
                read += sink.take();
            }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(writer_done);
    EXPECT_EQ(events, (std::vector<std::string>{"wrote 1", "read", "wrote 2", "read", "wrote 3", "read"}));
    EXPECT_EQ(read, "line 1 ...\nline 2 ...\nline 3 ...\n");
    // It looked again while it waited, a few times (every millisecond), not once per read.
    EXPECT_GT(sink.refusals, 2u);
}

TEST(LineSink, AStopWhileWaitingKeepsTheLineAndEndsTheWriterAfterIt)
{
    asio::io_context io;
    BufferSink sink(4);
    ASSERT_TRUE(sink.try_write("full"));
    asio::cancellation_signal stop;
    bool written = false;
    std::exception_ptr ended_by;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await write_when_room(sink, "owed\n");
            written = true;
            // The stop shows at the writer's next wait, not an hour later.
            co_await sleep_ms(3'600'000);
        },
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr failure) {
            ended = true;
            ended_by = failure;
        }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleep_ms(10);
            stop.emit(asio::cancellation_type::terminal);
            co_await sleep_ms(10);
            EXPECT_FALSE(written);  // still no room
            EXPECT_EQ(sink.take(), "full");
        },
        asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(written);
    EXPECT_EQ(sink.take(), "owed\n");
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended_by);
    try {
        std::rethrow_exception(ended_by);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
}
