#include "receiver/headless.hpp"

#include "receiver/stream_listener.hpp"
#include "runtime/stop_signals.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/worker_pool.hpp"
#include "stream_format/frame_format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace asio = boost::asio;

namespace {

using Outcome = std::expected<RunOutcome, UserEducationError>;

// Server until it returns; a signal stops it, streams and all. No page
// watches a headless run, so its clocks make no events.
asio::awaitable<Outcome> run(ReceiverArgs args, std::shared_ptr<StreamWorkers> workers,
                             std::shared_ptr<RunSummaries> summaries)
{
    const auto strand = co_await asio::this_coro::executor;
    // The run's streams: a signal stops them all, and the listener with them.
    auto streams = std::make_shared<TaskGroup>(strand);
    StopSignals signals(strand, [streams](int) { streams->stop_all(); });
    // Named, not a temporary in the co_await: g++ 12 destroys some of those twice.
    ServerHooks hooks{std::move(workers), nullptr, nullptr, std::move(summaries), streams, stdout_sink(), nullptr};
    Outcome outcome = co_await server(std::move(args), std::move(hooks));
    co_return outcome;
}

// The report for streams that broke off: the run measured less than was sent.
UserEducationError incomplete_streams_report(const RunOutcome& outcome)
{
    const std::string count = std::to_string(outcome.incomplete_streams) + " of " + std::to_string(outcome.streams);
    const std::string streams = count + (outcome.streams == 1 ? " stream" : " streams");
    if (outcome.udp_streams == outcome.streams) {
        return {
            streams + " ended without an end marker: the sender stopped, the run was stopped, or the path fell "
                      "silent for the stall timeout. The frames that arrived are reported above.",
            "Check that every sender ran to its last frame (its summary line), and that nothing between the "
            "devices drops its datagrams.",
        };
    }
    return {
        streams + " ended before the end-of-stream marker: the sender stopped, or the connection between the devices "
                  "broke. The frames that arrived are reported above; standard error says how each stream ended.",
        "Check that every sender ran to its last frame (its summary line), and that nothing between the devices "
        "cut the connection.",
    };
}

}  // namespace

std::expected<HeadlessRun, UserEducationError> run_headless(ReceiverArgs args, FreezeRule freezes, PlotSeries plots)
{
    const uint64_t period_ns = args.fps.period_ns();
    auto summaries = std::make_shared<RunSummaries>(args.tag, period_ns, freezes, nullptr, plots);
    // The run itself (its listener, its task group, its signals) on this
    // thread; its streams on workers of their own, which go first.
    asio::io_context io{1};
    auto workers = std::make_shared<StreamWorkers>();
    std::optional<Outcome> ended;
    std::exception_ptr failed;
    // The run and its signals share a strand: stopping never races the run.
    asio::co_spawn(asio::make_strand(io), run(std::move(args), workers, summaries),
                   [&](std::exception_ptr failure, Outcome result) {
                       if (failure) {
                           failed = failure;
                       } else {
                           ended = std::move(result);
                       }
                       io.stop();
                   });
    io.run();
    workers.reset();
    if (failed) {
        std::rethrow_exception(failed);
    }
    Outcome result = std::move(*ended);
    if (!result) {
        return pass_up(result);
    }
    HeadlessRun run;
    run.streams = summaries->finish();
    if (result->incomplete_streams > 0) {
        run.incomplete = incomplete_streams_report(*result);
    }
    return run;
}
