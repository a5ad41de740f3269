// How a run stops on SIGINT, SIGTERM or SIGHUP, in both receiver modes: the
// first one stops the run, which then prints everything it owes (lines,
// summaries, verdict, JSON, HTML). Further ones are ignored while it does,
// for up to STOP_WRAP_UP_LIMIT; past that the process ends at once with what
// it has printed, status 128 + the first signal's number.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

inline constexpr std::chrono::seconds STOP_WRAP_UP_LIMIT{5};

class StopSignals {
public:
    // Listens on executor; on_first runs there at the first signal.
    StopSignals(const boost::asio::any_io_executor& executor, std::function<void(int)> on_first);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};
