// Tasks started together and stopped together, each waited for on its own:
// a receiver's stream tasks, or a page's receiver. Used from one strand.
#pragma once

#include "runtime/completion.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class TaskGroup {
public:
    // How a task ended: null for a normal end or a stop on request, else its
    // failure. It waits in the channel until it is received.
    using End = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

    explicit TaskGroup(const boost::asio::any_io_executor& executor);

    // Starts task on executor (usually a strand of its own). on_failure, when
    // set, hears a failure as the task ends, before anyone waits for it. In a
    // group already stopped the task is stopped at once.
    std::shared_ptr<End> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                               std::function<void(const std::exception_ptr&)> on_failure = nullptr);

    // Asks every task of the group to end, now and later ones at once; each
    // is cancelled where it runs. Whoever waits in wait_stopped wakes.
    void stop_all();

    // Completes once stop_all has been called: an accept loop waits for it
    // beside its accept.
    boost::asio::awaitable<void> wait_stopped();

private:
    bool stopped_ = false;
    std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> stop_;
    std::vector<std::pair<boost::asio::any_io_executor, std::shared_ptr<boost::asio::cancellation_signal>>> tasks_;
};
