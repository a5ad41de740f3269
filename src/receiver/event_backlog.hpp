// The played frames of one receiver run, on their way to a page. A clock
// hands an event over without ever waiting: a page that falls behind loses
// its own events (counted, so it can say how many), never a report line,
// and never holds a clock.
#pragma once

#include "receiver/receiver_event.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// About a minute of nine streams at 120 fps: a page that is further behind
// than that is not coming back soon.
inline constexpr size_t MAX_PAGE_BACKLOG_EVENTS = 65'536;

enum class Handover { taken, dropped, closed };

class EventBacklog {
public:
    explicit EventBacklog(size_t max_events = MAX_PAGE_BACKLOG_EVENTS);
    ~EventBacklog();
    EventBacklog(const EventBacklog&) = delete;
    EventBacklog& operator=(const EventBacklog&) = delete;

    // Any number of clocks at once; never waits. dropped when max_events are
    // already waiting, closed once the consumer has gone.
    Handover offer(ReceiverEvent event);

    // The one consumer: moves every waiting event to the end of out.
    void drain_into(std::vector<ReceiverEvent>& out);

    // Events refused for want of room since the backlog was made.
    uint64_t dropped() const;

    // The consumer is gone: every later offer is refused as closed.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};
