#include "receiver/headless.hpp"

#include "receiver/stream_listener.hpp"
#include "receiver/tasks.hpp"
#include "receiver/worker_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <future>

namespace asio = boost::asio;

namespace {

using Outcome = std::expected<void, UserEducationError>;

// discard_events: takes every event, so no clock ever waits on a page.
asio::awaitable<void> discard_events(std::shared_ptr<EventChannel> events)
{
    for (;;) {
        auto [error, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
    }
}

// run: server until it returns; a signal stops it, streams and all.
asio::awaitable<Outcome> run(ReceiverArgs args, std::shared_ptr<EventChannel> events)
{
    auto control = std::make_shared<ServerControl>();
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    signals.async_wait([control](boost::system::error_code error, int) {
        if (!error) {
            control->stop();
        }
    });
    Outcome outcome = co_await server(std::move(args), std::move(events), control);
    signals.cancel();
    co_return outcome;
}

}  // namespace

std::expected<void, UserEducationError> run_headless(ReceiverArgs args)
{
    asio::io_context io;
    auto events = std::make_shared<EventChannel>(io, 1);
    ReceivingEnd<EventChannel> events_end(events);
    asio::co_spawn(io, discard_events(events), asio::detached);

    std::promise<Outcome> promise;
    std::future<Outcome> outcome = promise.get_future();
    // The run and its signals share a strand: stopping never races the run.
    asio::co_spawn(asio::make_strand(io), run(std::move(args), std::move(events)),
                   [&promise](std::exception_ptr failure, Outcome result) {
                       if (failure) {
                           promise.set_exception(failure);
                       } else {
                           promise.set_value(std::move(result));
                       }
                   });
    std::vector<std::jthread> workers = start_workers(io);
    Outcome result = outcome.get();
    io.stop();
    return result;
}
