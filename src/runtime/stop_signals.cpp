#include "runtime/stop_signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;

namespace {

// Keeps the signals caught for the life of the process: when a run's own
// signal set goes (the run has ended and is printing what it owes), a second
// Ctrl-C must not kill the process before that is out. Nothing waits on
// this set, so what it catches is dropped. It is never destroyed: its
// destructor would give the signals their default action back while the
// process exits, and a late Ctrl-C would turn a finished run's status into 130.
void catch_for_good()
{
    struct Absorber {
        asio::io_context io;
        asio::signal_set signals{io, SIGINT, SIGTERM, SIGHUP};
    };
    static Absorber* const absorber = new Absorber;
    (void)absorber;
}

}  // namespace

struct StopSignals::State {
    explicit State(const asio::any_io_executor& executor) : signals(executor, SIGINT, SIGTERM, SIGHUP) {}
    asio::signal_set signals;
};

StopSignals::StopSignals(const asio::any_io_executor& executor, std::function<void(int)> on_first)
    : state_(std::make_shared<State>(executor))
{
    catch_for_good();
    state_->signals.async_wait([on_first = std::move(on_first)](boost::system::error_code error, int signal_number) {
        if (error) {
            return;
        }
        // The wrap-up gets a bounded time: a standard output nobody reads
        // must not keep a stopped program alive.
        std::thread([signal_number] {
            std::this_thread::sleep_for(STOP_WRAP_UP_LIMIT);
            ::_exit(128 + signal_number);
        }).detach();
        if (on_first) {
            on_first(signal_number);
        }
    });
}

StopSignals::~StopSignals()
{
    boost::system::error_code ignored;
    state_->signals.cancel(ignored);
}
