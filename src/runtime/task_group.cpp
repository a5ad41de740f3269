/*
 * Runs coroutines as one group that can be cancelled together. start books a slot holding the
 * task's executor and cancellation signal, then spawns the task with a completion handler that
 * goes back to the group's executor, frees the slot and reports the end; spawn is start with a
 * one-value channel as the listener. stop_all walks the same slots and posts a cancellation to
 * each task's own executor. The slots, the free list, the count and the stopped flag have no lock,
 * so callers must be on the group's executor too.
 */
#include "runtime/task_group.hpp"

#include "runtime/task_failure.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;

struct TaskGroup::State {
    struct Slot {
        asio::any_io_executor executor;
        std::shared_ptr<asio::cancellation_signal> signal;
    };

    explicit State(const asio::any_io_executor& group_executor)
        : executor(group_executor),
          stop(std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
              group_executor, 1))
    {
    }

    // A slot for a new task, reusing one a finished task left.
    size_t take_slot(const asio::any_io_executor& task_executor, std::shared_ptr<asio::cancellation_signal> signal)
    {
        ++running;
        // Tasks are known by index, which stays valid when the vector grows. With slots 0, 1 and 2
        // taken and 1 released, the next task gets 1 and the vector stays at three entries.
        if (!free.empty()) {
            const size_t index = free.back();
            free.pop_back();
            slots[index] = Slot{task_executor, std::move(signal)};
            return index;
        }
        slots.push_back(Slot{task_executor, std::move(signal)});
        return slots.size() - 1;
    }

    void release_slot(size_t index)
    {
        // Drops the group's share of the signal; the null left behind is what stop_all skips.
        slots[index] = Slot{};
        free.push_back(index);
        --running;
    }

    asio::any_io_executor executor;
    bool stopped = false;
    std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>> stop;
    std::vector<Slot> slots;
    std::vector<size_t> free;
    size_t running = 0;
};

namespace {

std::exception_ptr failure_of(std::exception_ptr failure)
{
    // The null test must come first: is_cancellation rethrows its argument, and rethrowing a null
    // exception_ptr is undefined.
    return failure && is_cancellation(failure) ? nullptr : failure;
}

void cancel_where_it_runs(const asio::any_io_executor& executor, std::shared_ptr<asio::cancellation_signal> signal)
{
    // Emitting from another thread would race with the task, so the emit is posted to the task's
    // executor. The lambda's own share keeps the signal alive even if the slot is released first.
    asio::post(executor, [signal = std::move(signal)] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace

TaskGroup::TaskGroup(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

std::shared_ptr<TaskGroup::End> TaskGroup::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                                 std::function<void(const std::exception_ptr&)> on_failure)
{
    auto end = std::make_shared<End>(executor, 1);
    start(executor, std::move(task), [end, on_failure = std::move(on_failure)](std::exception_ptr failure) {
        if (failure && on_failure) {
            on_failure(failure);
        }
        // Room for exactly this one value: the send completes at once.
        end->async_send(boost::system::error_code{}, failure, asio::detached);
    });
    return end;
}

void TaskGroup::start(const asio::any_io_executor& executor, asio::awaitable<void> task, OnEnd on_end)
{
    // The handler keeps the signal alive while the task runs.
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Taken before the spawn because the completion handler has to carry the index.
    const size_t slot = state_->take_slot(executor, signal);
    std::weak_ptr<State> group = state_;
    asio::co_spawn(
        executor, std::move(task),
        asio::bind_cancellation_slot(
            signal->slot(), [signal, group, slot, group_executor = state_->executor,
                             on_end = std::move(on_end)](std::exception_ptr failure) mutable {
                asio::post(group_executor, [group, slot, on_end = std::move(on_end),
                                            failure = failure_of(failure)]() mutable {
                    // If the group is gone there is no slot to give back, but on_end still runs.
                    // The release comes first, so on_end sees a running() that no longer counts
                    // this task.
                    if (auto state = group.lock()) {
                        state->release_slot(slot);
                    }
                    if (on_end) {
                        on_end(failure);
                    }
                });
            }));
    // stop_all walks the slots only once, so a task that starts after it has to be cancelled here.
    if (state_->stopped) {
        cancel_where_it_runs(executor, std::move(signal));
    }
}

void TaskGroup::stop_all()
{
    if (state_->stopped) {
        return;
    }
    state_->stopped = true;
    // cancel() wakes the receive that waits; close() fails every later one.
    state_->stop->cancel();
    state_->stop->close();
    // The cancellations are posted, not run inside this loop, so no slot is released while the
    // vector is being walked.
    for (const State::Slot& slot : state_->slots) {
        if (slot.signal) {
            cancel_where_it_runs(slot.executor, slot.signal);
        }
    }
}

bool TaskGroup::stopped() const
{
    return state_->stopped;
}

size_t TaskGroup::running() const
{
    return state_->running;
}

asio::awaitable<void> TaskGroup::wait_stopped()
{
    // Nothing is ever sent: the receive ends only with the channel's close
    // (or when the waiter is cancelled).
    auto stop = state_->stop;
    (void)co_await stop->async_receive(use_tuple);
}
