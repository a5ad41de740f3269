#include "runtime/line_sink.hpp"

#include "common/output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace {

class StdoutSink final : public LineSink {
public:
    bool try_write(std::string_view text) override { return try_write_stdout(text); }
};

}  // namespace

std::shared_ptr<LineSink> stdout_sink()
{
    static const std::shared_ptr<LineSink> sink = std::make_shared<StdoutSink>();
    return sink;
}

asio::awaitable<void> write_when_room(LineSink& sink, std::string_view text)
{
    if (sink.try_write(text)) {
        co_return;
    }
    // The setting belongs to the whole coroutine chain (the caller's too):
    // restored once the line is out, so that a stop shows at its next wait.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer retry(co_await asio::this_coro::executor);
    while (!sink.try_write(text)) {
        retry.expires_after(SINK_RETRY);
        (void)co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
}
