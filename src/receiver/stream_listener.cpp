#include "receiver/stream_listener.hpp"

#include "common/output.hpp"
#include "receiver/frame_reader.hpp"
#include "receiver/playout_clock.hpp"
#include "receiver/report_lines.hpp"
#include "runtime/task_failure.hpp"
#include "receiver/stream_incomplete.hpp"
#include "runtime/completion.hpp"
#include "runtime/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How a stream task ended: null for a normal end, else its failure.
using TaskEnd = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

// start_task: runs task on strand; its failure (or how its stream broke
// off) is described on standard error at once, and its end is reported on
// the returned handle. A task stopped through control ends normally.
std::shared_ptr<TaskEnd> start_task(const asio::any_io_executor& strand, asio::awaitable<void> task,
                                    ServerControl* control)
{
    auto end = std::make_shared<TaskEnd>(strand, 1);
    auto signal = std::make_shared<asio::cancellation_signal>();
    if (control != nullptr) {
        control->add_task(strand, signal);
    }
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [end, signal](std::exception_ptr failure) {
                       if (failure && is_cancellation(failure)) {
                           failure = nullptr;
                       }
                       if (failure) {
                           write_stderr(describe_failure(failure) + "\n");
                       }
                       // Room for exactly this one value: the send completes at once.
                       end->async_send(boost::system::error_code{}, failure, asio::detached);
                   }));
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
    return socket_address_text(endpoint.address().to_string(), endpoint.port());
}

bool is_incomplete_stream(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const StreamIncomplete&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void ServerControl::stop()
{
    stopped_ = true;
    if (acceptor_ != nullptr) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    for (auto& [strand, signal] : tasks_) {
        // A task's cancellation is emitted where the task runs.
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
}

void ServerControl::add_task(asio::any_io_executor strand, std::shared_ptr<asio::cancellation_signal> signal)
{
    tasks_.emplace_back(std::move(strand), std::move(signal));
}

asio::awaitable<std::expected<RunOutcome, UserEducationError>> server(ReceiverArgs args,
                                                                     std::shared_ptr<EventBacklog> events,
                                                                     std::shared_ptr<ServerControl> control,
                                                                     ReceiverStateObserver observer)
{
    if (args.fps == 0) {
        UserEducationError failure{
            "--fps 0 cannot play a stream out: there is no frame period at 0 frames per second.",
            "Use --fps with a value of 1 or more.",
        };
        if (observer) {
            observer(ReceiverState{ListenState::failed, socket_address_text(args.listen), report_text(failure)});
        }
        co_return std::unexpected(std::move(failure));
    }
    const auto executor = co_await asio::this_coro::executor;
    const auto pool = pool_executor(executor);

    auto listener = bind_listener(executor, args.listen);
    if (!listener) {
        UserEducationError failure = io_failure(listener.error());
        write_stderr("Cannot listen on " + socket_address_text(args.listen) + ": " + io_error_text(listener.error()) +
                     "\n");
        if (observer) {
            const ListenState state =
                listener.error() == asio::error::address_in_use ? ListenState::port_busy : ListenState::failed;
            observer(ReceiverState{state, socket_address_text(args.listen), report_text(failure)});
        }
        co_return std::unexpected(std::move(failure));
    }
    tcp::acceptor acceptor = std::move(*listener);
    boost::system::error_code error;
    const std::string listening = address_text(acceptor.local_endpoint(error));
    // Said for every bind, so that a script can read the port it got.
    write_stderr("Listening on " + listening + "\n");
    if (observer) {
        observer(ReceiverState{ListenState::listening, listening, ""});
    }
    write_stdout(args.arrivals_column == ArrivalsColumn::written ? REPORT_HEADER_WITH_ARRIVALS : REPORT_HEADER);
    if (control) {
        if (control->stopped()) {
            co_return RunOutcome{};
        }
        control->attach(&acceptor);
    }

    std::vector<std::shared_ptr<TaskEnd>> tasks;
    RunOutcome outcome;
    for (; args.streams == 0 || outcome.streams < args.streams;) {
        // The peer's address as the accept saw it: asking the socket later
        // fails for a peer that has already reset.
        tcp::endpoint peer_endpoint;
        auto [accept_error, connection] = co_await acceptor.async_accept(peer_endpoint, use_tuple);
        if (accept_error || (control && control->stopped())) {
            break;
        }
        const uint64_t stream_idx = outcome.streams++;
        const std::string peer = address_text(peer_endpoint);
        write_stdout(stream_start_line(stream_idx, peer));

        auto frames = std::make_shared<FrameChannel>(pool, 1);
        PlayoutClockArgs clock_args{args.tag, peer, args.fps, args.initial_queue_depth, stream_idx,
                                    control ? control->summaries() : nullptr, args.arrivals_column};
        auto clock = start_task(asio::make_strand(pool), play_out(std::move(clock_args), frames, events), control.get());
        auto reader = start_task(
            asio::make_strand(pool),
            read_frames(std::move(connection), frames, "stream " + std::to_string(stream_idx) + " from " + peer),
            control.get());
        tasks.push_back(std::move(reader));
        tasks.push_back(std::move(clock));
    }
    // Later connections are refused at once rather than left in the backlog,
    // where a sender would stream into nowhere until this run ends.
    acceptor.close(error);
    if (control) {
        control->attach(nullptr);
    }
    // This run's own sending end goes now: only the clocks still hold one.
    events.reset();

    // The first failure ends the wait; a headless run still lets every
    // stream finish, since the process ends with it.
    std::optional<UserEducationError> first_failure;
    for (const auto& task : tasks) {
        auto [wait_error, failure] = co_await task->async_receive(use_tuple);
        if (failure && is_incomplete_stream(failure)) {
            ++outcome.incomplete_streams;
            continue;
        }
        if ((wait_error || failure) && !first_failure) {
            first_failure = task_failure("(" + (failure ? describe_failure(failure) : wait_error.message()) + ")");
        }
        if (first_failure && !control) {
            break;
        }
    }
    if (first_failure) {
        co_return std::unexpected(std::move(*first_failure));
    }
    co_return outcome;
}
