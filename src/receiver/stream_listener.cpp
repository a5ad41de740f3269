#include "receiver/stream_listener.hpp"

#include "main/output.hpp"
#include "receiver/frame_reader.hpp"
#include "receiver/playout_clock.hpp"
#include "receiver/report_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How a stream task ended: null for a normal end, else its failure.
using TaskEnd = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

// start_task: runs task on its own; its failure is described on standard
// error at once, and its end is reported on the returned handle.
std::shared_ptr<TaskEnd> start_task(const asio::any_io_executor& executor, asio::awaitable<void> task)
{
    auto end = std::make_shared<TaskEnd>(executor, 1);

    asio::co_spawn(executor, std::move(task), [end](std::exception_ptr failure) {
        if (failure) {
            write_stderr(describe(failure) + "\n");
        }
        // Room for exactly this one value: the send completes at once.
        end->async_send(boost::system::error_code{}, failure, asio::detached);
    });
    return end;
}

// pool_executor: the thread pool under executor. A caller that cancels this
// routine runs it on a strand (cancellation must not race the routine); its
// stream tasks must not be serialised on that strand, each gets its own.
asio::any_io_executor pool_executor(const asio::any_io_executor& executor)
{
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

std::string address_text(const tcp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

asio::awaitable<std::expected<void, UserEducationError>> server(ReceiverArgs args,
                                                               std::shared_ptr<EventChannel> events)
{
    if (args.fps == 0) {
        write_stderr("Cannot play streams at --fps 0: a playout clock needs at least 1 frame per second.\n");
        co_return std::unexpected(UserEducationError{
            "--fps 0 cannot play a stream out: there is no frame period at 0 frames per second.",
            "Use --fps with a value of 1 or more.",
        });
    }
    const auto executor = co_await asio::this_coro::executor;
    const auto pool = pool_executor(executor);

    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    const tcp::endpoint endpoint(tcp::v4(), STREAM_PORT);
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        // Lets a new run bind while connections of the last one linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        co_return std::unexpected(io_failure(error));
    }
    write_stdout(REPORT_HEADER);

    std::vector<std::shared_ptr<TaskEnd>> tasks;
    for (uint64_t accepted = 0; args.streams == 0 || accepted < args.streams;) {
        auto [accept_error, connection] = co_await acceptor.async_accept(use_tuple);
        if (accept_error) {
            break;
        }
        const uint64_t stream_idx = accepted++;
        boost::system::error_code peer_error;
        const std::string peer = address_text(connection.remote_endpoint(peer_error));
        write_stdout(stream_start_line(stream_idx, peer));

        auto frames = std::make_shared<FrameChannel>(pool, 1);
        PlayoutClockArgs clock_args{args.tag, peer, args.fps, args.initial_queue_depth, stream_idx};
        auto clock = start_task(asio::make_strand(pool), play_out(std::move(clock_args), frames, events));
        auto reader = start_task(asio::make_strand(pool), read_frames(std::move(connection), allocate_frame_buffer(), frames,
                                                       "stream " + std::to_string(stream_idx) + " from " + peer));
        tasks.push_back(std::move(reader));
        tasks.push_back(std::move(clock));
    }
    // Later connections are refused at once rather than left in the backlog,
    // where a sender would stream into nowhere until this run ends.
    acceptor.close(error);
    // This run's own sending end goes now: only the clocks still hold one.
    events.reset();

    for (const auto& task : tasks) {
        auto [wait_error, failure] = co_await task->async_receive(use_tuple);
        if (wait_error) {
            co_return std::unexpected(task_failure("(" + wait_error.message() + ")"));
        }
        if (failure) {
            co_return std::unexpected(task_failure("(" + describe(failure) + ")"));
        }
    }
    co_return std::expected<void, UserEducationError>{};
}
