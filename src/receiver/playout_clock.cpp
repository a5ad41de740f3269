#include "receiver/playout_clock.hpp"

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "analysis/playout_rule.hpp"
#include "common/output.hpp"
#include "common/second_sleep.hpp"
#include "analysis/report_lines.hpp"
#include "receiver/queue_budget.hpp"
#include "receiver/stream_summary.hpp"
#include "runtime/task_failure.hpp"
#include "runtime/completion.hpp"
#include "stream_format/frame_format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <optional>
#include <random>

namespace asio = boost::asio;

namespace {

// The playout queue and what is known of the reader.
class Intake {
public:
    Intake(std::shared_ptr<FrameChannel> frames, QueueLimits limits)
        : frames_(std::move(frames)), account_(playout_queue_budget(), limits)
    {
    }

    // Files the frames of one read, or the reader's last word.
    void take(FrameDelivery delivery)
    {
        if (std::holds_alternative<ReaderGone>(delivery)) {
            reader_gone_ = true;
            return;
        }
        const FrameBatch& batch = std::get<FrameBatch>(delivery);
        for (const ArrivedFrame& frame : batch) {
            queue_.push_back(Queued{frame.size_bytes, frame.arrival_ns, frame.clock, frame.send.has_value()});
            if (frame.send) {
                sent_.push_back(SentOf{*frame.send, frame.arrival_wall_ns});
            }
        }
        account_.add(batch.size());
    }

    void mark_gone() { reader_gone_ = true; }

    // The queue holds as much as it may; more frames wait in the channel
    // and, behind it, in the connection.
    bool full() const { return account_.full(); }

    // Takes a batch already waiting in the channel; false when none.
    bool try_take()
    {
        if (reader_gone_ || full() || !frames_->ready()) {
            return false;
        }
        return frames_->try_receive([this](boost::system::error_code error, FrameDelivery delivery) {
            if (!error) {
                take(std::move(delivery));
            } else {
                reader_gone_ = true;
            }
        });
    }

    // A fair random choice between two ready alternatives.
    bool coin() { return (random_() & 1) != 0; }

    // The coarse wait: takes every batch that arrives before deadline_ns
    // into the queue and returns at the deadline.
    asio::awaitable<void> wait_until(uint64_t deadline_ns)
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            if (now_ns() >= deadline_ns) {
                // Deadline passed: a waiting batch and the deadline are both ready.
                if (coin() && try_take()) {
                    continue;
                }
                co_return;
            }
            if (reader_gone_ || full()) {
                timer.expires_at(time_point_of(deadline_ns));
                co_await timer.async_wait(use_tuple);
                co_return;
            }
            timer.expires_at(time_point_of(deadline_ns));
            // Both results are reported, so a batch received in the same turn
            // as the timer fired is never lost.
            auto [order, receive_error, delivery, timer_error] =
                co_await asio::experimental::make_parallel_group(frames_->async_receive(asio::deferred),
                                                                  timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (!receive_error) {
                take(std::move(delivery));
            } else if (receive_error != asio::error::operation_aborted &&
                       receive_error != asio::experimental::error::channel_cancelled) {
                reader_gone_ = true;
            }
            if (order[0] == 1 && !timer_error) {
                co_return;
            }
        }
    }

    // The fine wait: sleeps this thread, when the coarse wait left room,
    // to a spin's length before deadline_ns (holding the stream's strand as
    // the spin does, but not the processor), then spins to deadline_ns,
    // taking batches as they come. The coarse wait's lateness is the event
    // loop's hand-over of its timer, most of 100 µs on two idle cores,
    // which this thread's own sleep does not have: it is not counted.
    void spin_until(uint64_t deadline_ns)
    {
        if (const auto again = second_sleep_until_ns(deadline_ns, now_ns(), 0)) {
            const timespec until{static_cast<time_t>(*again / 1'000'000'000),
                                 static_cast<long>(*again % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
        }
        while (now_ns() < deadline_ns) {
            if (coin()) {
                try_take();
            }
        }
    }

    // Waits as long as it takes for the next frame; none when the reader
    // is gone.
    asio::awaitable<std::optional<ArrivedFrame>> receive()
    {
        while (!reader_gone_ && queue_.empty()) {
            auto [error, delivery] = co_await frames_->async_receive(use_tuple);
            if (error) {
                reader_gone_ = true;
            } else {
                take(std::move(delivery));
            }
        }
        co_return pop();
    }

    std::optional<ArrivedFrame> pop()
    {
        if (queue_.empty()) {
            return std::nullopt;
        }
        const Queued queued = queue_.front();
        queue_.pop_front();
        account_.remove(1);
        ArrivedFrame frame{queued.size_bytes, queued.arrival_ns, queued.clock};
        if (queued.sent) {
            frame.send = sent_.front().block;
            frame.arrival_wall_ns = sent_.front().arrival_wall_ns;
            sent_.pop_front();
        }
        return frame;
    }

    size_t queued() const { return queue_.size(); }
    // Frames queued, the end-of-stream marker not counted.
    uint64_t queued_frames() const { return queue_.size() - (queue_ends_with_marker() ? 1 : 0); }
    uint64_t arrival_of(size_t index) const { return queue_[index].arrival_ns; }
    bool reader_gone() const { return reader_gone_; }
    bool queue_ends_with_marker() const { return !queue_.empty() && queue_.back().size_bytes == 0; }

private:
    // A queued frame keeps 24 bytes, as the queue's bound reckons; the send
    // times of those that carried them wait apart, since only frames with
    // room for a block (92 bytes or more) have any.
    struct Queued {
        uint64_t size_bytes = 0;
        uint64_t arrival_ns = 0;
        ArrivalClock clock = ArrivalClock::process;
        bool sent = false;
    };
    struct SentOf {
        SendBlock block;
        uint64_t arrival_wall_ns = 0;
    };

    std::shared_ptr<FrameChannel> frames_;
    std::deque<Queued> queue_;
    std::deque<SentOf> sent_;
    QueueAccount account_;
    bool reader_gone_ = false;
    std::minstd_rand random_{std::random_device{}()};
};

// Wall-clock differences as signed nanoseconds: two machines' clocks may
// put an arrival before its write start.
int64_t wall_difference_ns(uint64_t later, uint64_t earlier)
{
    return static_cast<int64_t>(later - earlier);
}

SentFacts sent_facts(const SendBlock& block, uint64_t arrival_wall_ns)
{
    return SentFacts{wall_difference_ns(arrival_wall_ns, block.write_start_wall_ns),
                     wall_difference_ns(block.write_start_wall_ns, block.due_wall_ns),
                     block.write_start_wall_ns,
                     block.tcp.total_retransmissions,
                     block.tcp.notsent_bytes,
                     block.tcp.rtt_us};
}

// Where a clock is, for what its record says when it ends before its
// marker: the frames still queued, and whether it was waiting for one.
struct ClockPosition {
    std::optional<PlayoutRule> rule;  // set once playout started
    uint64_t start_ns = 0;
};

void note_early_end(StreamRecord& record, const Intake& intake, const ClockPosition& position, StreamEnd end)
{
    record.end = end;
    record.unplayed_frames = intake.queued_frames();
    const uint64_t now = now_ns();
    if (position.rule && intake.queued() == 0 &&
        static_cast<int64_t>(now) > position.rule->next_reach_ns()) {
        const auto from_start = [&](int64_t ns) { return ns - static_cast<int64_t>(position.start_ns); };
        record.open_wait = OpenWait{from_start(position.rule->next_slot_ns()), from_start(static_cast<int64_t>(now))};
    }
}

asio::awaitable<void> play(const PlayoutClockArgs& args, Intake& intake, std::shared_ptr<FrameChannel> frames,
                           std::shared_ptr<EventBacklog> events, StreamRecord& record, ClockPosition& position)
{
    // The listener refuses --fps 0 before any clock starts.
    const uint64_t period_ns = frame_period_ns(args.fps).value_or(0);

    // Initial fill. A stream shorter than the depth starts playing with what
    // it has, so every frame it sent is reported. The queue's bounds hold
    // here too: a deeper fill starts playing once the queue is full.
    const uint64_t depth = args.initial_queue_depth;
    while (intake.queued() < depth && !intake.reader_gone() && !intake.queue_ends_with_marker() && !intake.full()) {
        auto [error, delivery] = co_await frames->async_receive(use_tuple);
        if (error) {
            intake.mark_gone();
        } else {
            intake.take(std::move(delivery));
        }
    }

    std::string line;
    line.reserve(args.tag.size() + 128);
    // Playout starts when the depth-th frame arrived (a stream shorter than
    // the depth, and depth 0, start now): the moment its bytes came, not the
    // moment this task got to them.
    const uint64_t start_ns = depth > 0 && intake.queued() >= depth ? intake.arrival_of(depth - 1) : now_ns();
    // Decisions are the rule's, on arrival times: a clock that reaches a
    // slot late changes no frame's class, and its own lateness shows only
    // in the ONTIME frames' delays.
    position.start_ns = start_ns;
    PlayoutRule& rule = position.rule.emplace(static_cast<int64_t>(start_ns), period_ns);
    bool sender_fps_told = false;
    SendTimeLine send_time_line;
    for (;;) {
        const uint64_t reach_ns = static_cast<uint64_t>(rule.next_reach_ns());
        if (reach_ns > args.coarse_margin_ns) {
            co_await intake.wait_until(reach_ns - args.coarse_margin_ns);
        }
        intake.spin_until(reach_ns);

        std::optional<ArrivedFrame> frame = intake.pop();
        if (!frame) {
            frame = co_await intake.receive();
        }
        if (!frame || frame->size_bytes == 0) {
            if (frame) {
                record.end = StreamEnd::marker;
            }
            // The page can then take this stream's last second as complete.
            if (events) {
                ReceiverEvent end{args.source, args.stream_idx};
                end.kind = EventKind::stream_end;
                end.run_time_ns = now_ns() - args.run_start_ns;
                events->offer(std::move(end));
            }
            co_return;
        }
        // Said once, as the first frame that tells the sender's rate plays.
        if (frame->send && !sender_fps_told) {
            sender_fps_told = true;
            if (frame->send->fps != args.fps) {
                const std::string told =
                    fps_disagreement_line(args.stream_idx, args.source, frame->send->fps, args.fps);
                if (!args.lines->try_write(told)) {
                    co_await write_when_room(*args.lines, told);
                }
            }
        }
        const PlayoutDecision decision = rule.play(static_cast<int64_t>(frame->arrival_ns));
        const uint32_t n = static_cast<uint32_t>(decision.frame_number);
        const uint64_t slot_ns = static_cast<uint64_t>(decision.slot_ns);
        const FrameStatus status = decision.status;
        const uint64_t size = frame->size_bytes;
        // A line's delay is how long after its slot the frame was shown,
        // as the report has always said; the link's part of it, the
        // arrival's lateness, is the rule's.
        const auto delay_at = [&](uint64_t when_ns) { return when_ns > slot_ns ? when_ns - slot_ns : 0; };
        std::optional<SentFacts> sent;
        SendTimeLine::Judged judged;
        if (frame->send) {
            sent = sent_facts(*frame->send, frame->arrival_wall_ns);
            judged = send_time_line.judge(*sent, status, decision.arrival_late_ns());
        }
        const uint64_t played_ns = now_ns();
        // Neither hand-over waits: the page's backlog drops what a page too
        // far behind cannot take, and the line goes to the run's sink. A
        // closed backlog (its page went) takes nothing more; the run that
        // owns this stream stops it.
        if (events) {
            ReceiverEvent event{args.source, args.stream_idx, n, size, played_ns - start_ns,
                                delay_at(played_ns), status, played_ns - args.run_start_ns};
            if (sent) {
                event.owd_ns = sent->owd_ns;
                event.cause = judged.cause;
            }
            const Handover handover = events->offer(std::move(event));
            if (handover == Handover::closed) {
                events.reset();
            } else if (handover == Handover::dropped && args.metrics) {
                args.metrics->page_event_missed();
            }
        }
        const uint64_t printed_ns = now_ns();
        const uint64_t printed_delay_ns = delay_at(printed_ns);
        // Queued before the playout start (during the fill) is negative.
        const int64_t arrival_ns = static_cast<int64_t>(frame->arrival_ns - start_ns);
        format_report_line(line, args.tag, status, args.stream_idx, n, size, printed_ns - start_ns, printed_delay_ns);
        if (args.arrivals_column == ArrivalsColumn::written) {
            append_arrival_column(line, arrival_ns);
        }
        if (args.send_time_columns == SendTimeColumns::written) {
            append_send_time_columns(line, sent ? &*sent : nullptr, judged);
        }
        if (!args.lines->try_write(line)) {
            co_await write_when_room(*args.lines, line);
        }
        // Atomics only: a scrape reads them and never holds the clock.
        if (args.metrics) {
            args.metrics->played(decision, size, printed_ns, sent);
        }
        if (args.summaries) {
            // Grown by doubling: 64 bytes a frame, no allocation on most frames.
            record.frames.push_back(PlayedFrame{printed_ns - start_ns, printed_delay_ns, arrival_ns,
                                                static_cast<uint32_t>(size), status, frame->clock});
            if (sent) {
                record.sender_fps = frame->send->fps;
                record.frames.back().send_times = SendTimes::carried;
                record.frames.back().sent = *sent;
            }
        }
    }
}

}  // namespace

asio::awaitable<void> play_out(PlayoutClockArgs args, std::shared_ptr<FrameChannel> frames,
                               std::shared_ptr<EventBacklog> events)
{
    StreamRecord record;
    record.stream_idx = args.stream_idx;
    record.source = args.source;
    record.arrivals = args.arrivals_column == ArrivalsColumn::written ? Arrivals::recorded : Arrivals::absent;
    const asio::cancellation_state stop = co_await asio::this_coro::cancellation_state;
    // Released however the clock ends, so a reader waiting to hand over fails.
    ReceivingEnd<FrameChannel> frames_end(frames);
    Intake intake(frames, args.queue_limits);
    ClockPosition position;
    std::exception_ptr failure;
    try {
        co_await play(args, intake, frames, std::move(events), record, position);
    } catch (...) {
        failure = std::current_exception();
    }
    // Until its marker is played, a stream has broken off, or was stopped
    // with its run: what was still queued, and a wait still open, are said.
    if (record.end != StreamEnd::marker) {
        const bool stopped = stop.cancelled() != asio::cancellation_type::none || (failure && is_cancellation(failure));
        note_early_end(record, intake, position, stopped ? StreamEnd::stopped : StreamEnd::broke_off);
    }
    if (args.metrics) {
        args.metrics->ended(record.end, now_ns());
    }
    if (args.summaries) {
        args.summaries->stream_ended(std::move(record));
    }
    if (failure && !is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
}
