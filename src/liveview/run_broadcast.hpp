// What each open page gets of the one live receiver: the state of its
// current run, the run's frames from the page's opening on (and, for a page
// that opens late, the latest frames the run played before), each page
// through a bounded backlog of its own. A page that falls behind loses its
// own frames, counted; it never holds the run or another page. Pure: called
// from one strand, no sockets.
#pragma once

#include "receiver/event_backlog.hpp"
#include "receiver/receiver_event.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The frames of a run a late page can still get: about a minute of nine
// streams at 120 fps, as much as a page's own backlog holds.
inline constexpr size_t RUN_HISTORY_EVENTS = MAX_PAGE_BACKLOG_EVENTS;

using PageId = uint64_t;

// One message's worth, in the order it is to be sent: a receiver state
// message, or frames.
struct PagePart {
    std::optional<std::string> state;
    std::vector<ReceiverEvent> frames;
};

struct PageUpdate {
    std::vector<PagePart> parts;
    // Of the current run, in all since it started: frames this page lost
    // by falling behind, and frames played before it opened that are no
    // longer held for it.
    uint64_t missed_events = 0;
    uint64_t earlier_events = 0;
};

class RunBroadcast {
public:
    explicit RunBroadcast(size_t page_backlog_events = MAX_PAGE_BACKLOG_EVENTS,
                          size_t history_events = RUN_HISTORY_EVENTS);

    // A run starts (listening or not), told by its state message: what the
    // pages have not taken of the run before is dropped, as the pages drop
    // what they show of it.
    void run_started(std::string state_message);

    // The run ended on its own; its state message follows the frames it
    // played.
    void run_ended(std::string state_message);

    // Frames the run played, in order; lost: frames it played that never
    // got here. events is left empty.
    void played(std::vector<ReceiverEvent>& events, uint64_t lost = 0);

    // A page opens. Its first update holds the run's state and the frames
    // still held of it.
    PageId attach();
    void detach(PageId page);

    // Everything page has not taken yet (no parts when there is nothing new).
    PageUpdate take(PageId page);

    size_t pages() const { return pages_.size(); }

    // Frames the pages' own backlogs had no room for since this was made,
    // each page's counted: a frame two pages missed counts twice. Those lost
    // before they got here are not among them.
    uint64_t page_drops() const { return page_drops_; }

private:
    struct Page {
        std::vector<PagePart> parts;
        size_t queued_frames = 0;  // live frames in parts; the history a page starts with is not counted
        uint64_t missed = 0;
        uint64_t earlier = 0;
    };

    static void append_frame(Page& page, const ReceiverEvent& event);

    size_t page_backlog_events_;
    size_t history_events_;
    std::optional<std::string> started_;
    std::optional<std::string> ended_;
    // The run's latest frames, at most history_events_ of them, and how
    // many it played before those.
    std::vector<ReceiverEvent> history_;
    size_t history_start_ = 0;  // history_ is a ring once full: its oldest frame
    uint64_t history_lost_ = 0;
    std::map<PageId, Page> pages_;
    PageId next_page_ = 1;
    uint64_t page_drops_ = 0;
};
