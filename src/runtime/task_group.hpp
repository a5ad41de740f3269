// Tasks started together and stopped together: a receiver run's listener and
// stream tasks, or a page's receiver. Used from one strand (the group's
// executor); a task may run anywhere.
#pragma once

#include "runtime/completion.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class TaskGroup {
public:
    // How a task ended: null for a normal end or a stop on request, else its
    // failure. It waits in the channel until it is received.
    using End = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;
    // Told, on the group's executor, how a task ended (as End carries it).
    using OnEnd = std::function<void(std::exception_ptr)>;

    explicit TaskGroup(const boost::asio::any_io_executor& executor);
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts task on executor (usually a strand of its own). on_failure, when
    // set, hears a failure as the task ends, before anyone waits for it. In a
    // group already stopped the task is stopped at once.
    std::shared_ptr<End> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                               std::function<void(const std::exception_ptr&)> on_failure = nullptr);

    // Starts task on executor; on_end hears how it ended, on the group's
    // executor. Once it has ended the group keeps nothing of it, so a run
    // of any number of tasks holds only those still running.
    void start(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, OnEnd on_end);

    // Asks every task of the group to end, now and later ones at once; each
    // is cancelled where it runs. Whoever waits in wait_stopped wakes.
    void stop_all();
    bool stopped() const;

    // Completes once stop_all has been called: an accept loop waits for it
    // beside its accept.
    boost::asio::awaitable<void> wait_stopped();

    // Tasks started and not yet ended.
    size_t running() const;

private:
    struct State;
    // What ended tasks reach through a weak reference: a task may outlive
    // the group.
    std::shared_ptr<State> state_;
};
