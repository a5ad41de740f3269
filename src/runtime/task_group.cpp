#include "runtime/task_group.hpp"

#include "runtime/task_failure.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;

TaskGroup::TaskGroup(const asio::any_io_executor& executor)
    : stop_(std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(executor, 1))
{
}

std::shared_ptr<TaskGroup::End> TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                                 std::function<void(const std::exception_ptr&)> on_failure)
{
    auto end = std::make_shared<End>(executor, 1);
    // The handler keeps the signal alive: the task may outlive the group.
    auto signal = std::make_shared<asio::cancellation_signal>();
    tasks_.emplace_back(executor, signal);
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [end, signal, on_failure = std::move(on_failure)](
                                                                    std::exception_ptr failure) {
                       if (failure && is_cancellation(failure)) {
                           failure = nullptr;
                       }
                       if (failure && on_failure) {
                           on_failure(failure);
                       }
                       // Room for exactly this one value: the send completes at once.
                       end->async_send(boost::system::error_code{}, failure, asio::detached);
                   }));
    if (stopped_) {
        asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
    return end;
}

void TaskGroup::stop_all()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // cancel() wakes the receive that waits; close() fails every later one.
    stop_->cancel();
    stop_->close();
    for (auto& [executor, signal] : tasks_) {
        // A task's cancellation is emitted where the task runs.
        asio::post(executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
    }
}

asio::awaitable<void> TaskGroup::wait_stopped()
{
    // Nothing is ever sent: the receive ends only with the channel's close
    // (or when the waiter is cancelled).
    (void)co_await stop_->async_receive(use_tuple);
}
