#include "receiver/event_backlog.hpp"

#include "common/recycling_queue.hpp"

#include <algorithm>
#include <atomic>

struct EventBacklog::State {
    explicit State(size_t max) : max_events(max) {}
    size_t max_events;
    // Nodes are kept for reuse, a thousand at most: a clock's hand-over
    // then makes no node, and a page that once fell far behind leaves
    // little held.
    RecyclingQueue<ReceiverEvent> events{std::min<size_t>(max_events, 1024)};
    // Counted before the push, so the bound holds with many clocks at once.
    std::atomic<size_t> waiting{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> closed{false};
};

EventBacklog::EventBacklog(size_t max_events) : state_(std::make_unique<State>(max_events)) {}

EventBacklog::~EventBacklog() = default;

Handover EventBacklog::offer(ReceiverEvent event)
{
    State& state = *state_;
    if (state.closed.load(std::memory_order_acquire)) {
        return Handover::closed;
    }
    if (state.waiting.fetch_add(1, std::memory_order_acq_rel) >= state.max_events) {
        state.waiting.fetch_sub(1, std::memory_order_acq_rel);
        // Missed counts frames: a lost end notice only keeps the stream's
        // last second from the page until the run ends.
        if (event.kind == EventKind::frame) {
            state.dropped.fetch_add(1, std::memory_order_relaxed);
        }
        return Handover::dropped;
    }
    if (!state.events.push([&](ReceiverEvent& slot) { slot = std::move(event); })) {
        state.waiting.fetch_sub(1, std::memory_order_acq_rel);
        state.dropped.fetch_add(1, std::memory_order_relaxed);
        return Handover::dropped;
    }
    return Handover::taken;
}

void EventBacklog::drain_into(std::vector<ReceiverEvent>& out)
{
    State& state = *state_;
    while (state.events.pop([&](ReceiverEvent& event) { out.push_back(std::move(event)); })) {
        state.waiting.fetch_sub(1, std::memory_order_acq_rel);
    }
}

uint64_t EventBacklog::dropped() const
{
    return state_->dropped.load(std::memory_order_relaxed);
}

void EventBacklog::close()
{
    state_->closed.store(true, std::memory_order_release);
}
