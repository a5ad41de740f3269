#include "liveview/live_receiver.hpp"

#include "liveview/messages.hpp"
#include "common/output.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/receiver_state.hpp"
#include "receiver/stream_metrics.hpp"
#include "receiver/stream_listener.hpp"
#include "runtime/completion.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/task_group.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <vector>

namespace asio = boost::asio;

namespace {

// How often the run's frames are moved on to the pages' backlogs when no
// page asks sooner: well within the run's own backlog, however fast it plays.
constexpr auto PUMP_INTERVAL = std::chrono::milliseconds(20);

// One receiver run: `server` and its streams, stopped together.
struct Run {
    ReceiverArgs args;
    std::shared_ptr<TaskGroup> group;
    std::shared_ptr<TaskGroup::End> ended;
    std::shared_ptr<EventBacklog> events = std::make_shared<EventBacklog>();
    uint64_t lost_counted = 0;
    // What its pages' own backlogs drop of its frames, for the metrics.
    std::shared_ptr<PageMisses> page_misses;
    bool stopped = false;
    bool listened = false;
    std::string address;
};

}  // namespace

struct LiveReceiver::State : std::enable_shared_from_this<State> {
    explicit State(const asio::any_io_executor& pool_executor)
        : pool(pool_executor), strand(asio::make_strand(pool_executor)), pump_timer(strand)
    {
    }

    asio::any_io_executor pool;
    asio::any_io_executor strand;
    asio::steady_timer pump_timer;
    RunBroadcast broadcast;
    // The settings of the latest run asked for, and the run itself.
    ReceiverArgs args;
    std::shared_ptr<Run> run;
    std::optional<ReceiverArgs> wanted;
    bool restarting = false;
    std::vector<ReceiverEvent> scratch;
    uint64_t page_drops_counted = 0;

    // Moves what the run's clocks played on to every page and the history.
    void drain()
    {
        if (!run) {
            return;
        }
        run->events->drain_into(scratch);
        const uint64_t dropped = run->events->dropped();
        broadcast.played(scratch, dropped - run->lost_counted);
        run->lost_counted = dropped;
        // The run's own drops its clocks count; a page's, here.
        const uint64_t page_drops = broadcast.page_drops();
        if (run->page_misses) {
            run->page_misses->add(page_drops - page_drops_counted);
        }
        page_drops_counted = page_drops;
    }

    void told(const std::shared_ptr<Run>& of, const ReceiverState& state)
    {
        if (of->stopped) {
            return;
        }
        of->listened = state.state == ListenState::listening;
        of->address = state.address;
        broadcast.run_started(encode_receiver_state(state, of->args));
    }

    // The run ended without being stopped: every page, and the terminal,
    // hears that the port is closed and why.
    void ended_on_its_own(const std::shared_ptr<Run>& of, const std::expected<RunOutcome, UserEducationError>& outcome)
    {
        if (of->stopped) {
            return;
        }
        const bool had_listened = std::exchange(of->listened, false);
        drain();
        if (outcome) {
            const ReceiverState state = ended_state(of->address, outcome->streams, outcome->incomplete_streams);
            write_stderr("Stopped listening on " + of->address + ": " + state.report +
                         ", all the streams it was to take (streams " + std::to_string(of->args.streams) +
                         "); Apply in the live view's settings listens again.\n");
            broadcast.run_ended(encode_receiver_state(state, of->args));
            return;
        }
        write_stderr("Not listening for streams: " + outcome.error().what_happened + " " +
                     outcome.error().how_to_solve + "\n");
        if (had_listened) {
            // It failed after it had listened; before, its state said why.
            const ReceiverState state{ListenState::failed, of->address, report_text(outcome.error())};
            broadcast.run_ended(encode_receiver_state(state, of->args));
        }
    }

    void failed(const std::shared_ptr<Run>& of, const std::exception_ptr& failure)
    {
        const std::string description = describe_failure(failure);
        write_stderr(description + "\n");
        if (of->stopped) {
            return;
        }
        of->listened = false;
        write_stderr("Not listening for streams: the receiver failed; Apply in the live view's settings starts it "
                     "again.\n");
        drain();
        const ReceiverState state{ListenState::failed, of->address,
                                  report_text(UserEducationError{"The receiver failed: " + description + ".",
                                                                 "Apply in the settings starts it again."})};
        broadcast.run_ended(encode_receiver_state(state, of->args));
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Run> of, ServerHooks hooks)
    {
        auto outcome = co_await server(of->args, std::move(hooks));
        self->ended_on_its_own(of, outcome);
    }

    void start_run(ReceiverArgs settings)
    {
        auto next = std::make_shared<Run>();
        next->args = std::move(settings);
        next->address = socket_address_text(next->args.listen);
        next->group = std::make_shared<TaskGroup>(strand);
        if (next->args.metrics) {
            next->page_misses = next->args.metrics->page_misses(next->args.tag);
        }
        auto self = shared_from_this();
        ServerHooks hooks{pool, next->events,
                          [self, next](const ReceiverState& state) { self->told(next, state); }, nullptr,
                          next->group, stdout_sink()};
        run = next;
        next->ended = next->group->spawn(strand, serve(self, next, std::move(hooks)),
                                         [self, next](const std::exception_ptr& failure) { self->failed(next, failure); });
    }

    // Runs the settings asked for, one run after another: the old run stops
    // with its streams and is waited for before the next binds its port.
    static asio::awaitable<void> restart(std::shared_ptr<State> self)
    {
        while (self->wanted) {
            ReceiverArgs next = std::move(*self->wanted);
            self->wanted.reset();
            if (auto old = std::exchange(self->run, nullptr)) {
                // A sender in the moment between the two runs is refused:
                // that too is said.
                if (old->listened && !old->stopped) {
                    write_stderr("Restarting with a page's settings: not listening on " + old->address +
                                 " until the new run does.\n");
                }
                old->stopped = true;
                // What its clocks still hand over goes nowhere.
                old->events->close();
                old->group->stop_all();
                // A failure was told as it happened.
                (void)co_await old->ended->async_receive(use_tuple);
            }
            self->args = next;
            self->start_run(std::move(next));
        }
        self->restarting = false;
    }

    void want(ReceiverArgs settings)
    {
        wanted = std::move(settings);
        if (!restarting) {
            restarting = true;
            asio::co_spawn(strand, restart(shared_from_this()), asio::detached);
        }
    }

    static asio::awaitable<PageId> attach(std::shared_ptr<State> self)
    {
        self->drain();
        co_return self->broadcast.attach();
    }

    static asio::awaitable<PageUpdate> take(std::shared_ptr<State> self, PageId page)
    {
        self->drain();
        co_return self->broadcast.take(page);
    }

    static asio::awaitable<void> pump(std::shared_ptr<State> self)
    {
        for (;;) {
            self->pump_timer.expires_after(PUMP_INTERVAL);
            auto [error] = co_await self->pump_timer.async_wait(use_tuple);
            if (error) {
                co_return;
            }
            self->drain();
        }
    }
};

LiveReceiver::LiveReceiver(const asio::any_io_executor& pool) : state_(std::make_shared<State>(pool)) {}

LiveReceiver::~LiveReceiver()
{
    asio::post(state_->strand, [state = state_] { state->pump_timer.cancel(); });
}

void LiveReceiver::start(ReceiverArgs args)
{
    asio::post(state_->strand, [state = state_, args = std::move(args)]() mutable {
        state->args = args;
        state->want(std::move(args));
        asio::co_spawn(state->strand, State::pump(state), asio::detached);
    });
}

void LiveReceiver::apply(ReceiverArgs settings)
{
    asio::post(state_->strand, [state = state_, settings = std::move(settings)]() mutable {
        ReceiverArgs next = state->args;
        next.fps = settings.fps;
        next.initial_queue_depth = settings.initial_queue_depth;
        next.streams = settings.streams;
        next.tag = std::move(settings.tag);
        state->want(std::move(next));
    });
}

// The work is a coroutine of its own, made before the await: g++ 12 destroys
// a lambda made inside a co_await expression twice.
asio::awaitable<PageId> LiveReceiver::attach()
{
    auto on_strand = State::attach(state_);
    co_return co_await asio::co_spawn(state_->strand, std::move(on_strand), asio::use_awaitable);
}

void LiveReceiver::detach(PageId page)
{
    asio::post(state_->strand, [state = state_, page] { state->broadcast.detach(page); });
}

asio::awaitable<PageUpdate> LiveReceiver::take(PageId page)
{
    auto on_strand = State::take(state_, page);
    co_return co_await asio::co_spawn(state_->strand, std::move(on_strand), asio::use_awaitable);
}
