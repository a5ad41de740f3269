/*
 * Fans the events of one run out to the open pages and keeps the latest of them for pages that
 * open later. run_started resets everything kept of the run, played adds events to each page's
 * queue and then to the history, and take empties one page's queue. State messages and frames
 * share that queue, so a page gets them in the order they happened.
 */
#include "liveview/run_broadcast.hpp"

RunBroadcast::RunBroadcast(size_t page_backlog_events, size_t history_events)
    : page_backlog_events_(page_backlog_events), history_events_(history_events)
{
}

void RunBroadcast::run_started(std::string state_message)
{
    history_.clear();
    history_start_ = 0;
    history_lost_ = 0;
    ended_.reset();
    for (auto& [id, page] : pages_) {
        // A fresh Page also zeroes the missed and earlier counts, which belong to a single run.
        page = Page{};
        page.parts.push_back(PagePart{state_message, {}});
    }
    started_ = std::move(state_message);
}

void RunBroadcast::run_ended(std::string state_message)
{
    for (auto& [id, page] : pages_) {
        page.parts.push_back(PagePart{state_message, {}});
    }
    ended_ = std::move(state_message);
}

void RunBroadcast::append_frame(Page& page, const ReceiverEvent& event)
{
    // Frames join the last part unless that is a state message, so frames played after a state
    // never end up ahead of it.
    if (page.parts.empty() || page.parts.back().state) {
        page.parts.emplace_back();
    }
    page.parts.back().frames.push_back(event);
}

void RunBroadcast::played(std::vector<ReceiverEvent>& events, uint64_t lost)
{
    // Loss before this point counts for pages yet to open as earlier events, and for the open ones
    // as missed.
    history_lost_ += lost;
    for (auto& [id, page] : pages_) {
        page.missed += lost;
        for (const ReceiverEvent& event : events) {
            // A stream's end is no frame: it is never missed, and a page
            // whose backlog is full still hears of it (one per stream).
            if (event.kind == EventKind::stream_end) {
                append_frame(page, event);
                continue;
            }
            if (page.queued_frames >= page_backlog_events_) {
                ++page.missed;
                ++page_drops_;
                continue;
            }
            append_frame(page, event);
            ++page.queued_frames;
        }
    }
    const auto frame_count = [](const ReceiverEvent& event) -> uint64_t {
        return event.kind == EventKind::stream_end ? 0 : 1;
    };
    // Runs after the pages have copied the events, as it moves them out.
    for (ReceiverEvent& event : events) {
        if (history_events_ == 0) {
            history_lost_ += frame_count(event);
        } else if (history_.size() < history_events_) {
            history_.push_back(std::move(event));
        } else {
            // Overwrites the oldest. With room for 3 holding a, b, c, event d replaces a and the
            // start moves to 1, so reading from there gives b, c, d.
            history_lost_ += frame_count(history_[history_start_]);
            history_[history_start_] = std::move(event);
            history_start_ = (history_start_ + 1) % history_events_;
        }
    }
    events.clear();
}

PageId RunBroadcast::attach()
{
    const PageId id = next_page_++;
    Page page;
    if (started_) {
        page.parts.push_back(PagePart{*started_, {}});
        if (!history_.empty()) {
            PagePart frames;
            frames.frames.reserve(history_.size());
            for (size_t i = 0; i < history_.size(); ++i) {
                // Until the ring is full the start is 0, so this reads in order in both cases.
                frames.frames.push_back(history_[(history_start_ + i) % history_.size()]);
            }
            page.parts.push_back(std::move(frames));
        }
        if (ended_) {
            page.parts.push_back(PagePart{*ended_, {}});
        }
    }
    page.earlier = history_lost_;
    pages_.emplace(id, std::move(page));
    return id;
}

void RunBroadcast::detach(PageId page)
{
    pages_.erase(page);
}

PageUpdate RunBroadcast::take(PageId id)
{
    PageUpdate update;
    const auto found = pages_.find(id);
    if (found == pages_.end()) {
        return update;
    }
    Page& page = found->second;
    update.parts = std::move(page.parts);
    // A moved-from vector has no promised content, so it is cleared before reuse.
    page.parts.clear();
    page.queued_frames = 0;
    // The counts are copied and not reset, as they are totals for the run.
    update.missed_events = page.missed;
    update.earlier_events = page.earlier;
    return update;
}
