/*
 * Sums up ended streams on a single worker thread, so that whoever hands a record over waits only
 * for a short lock. Records queue under the mutex, and the worker takes them in order, prints each
 * one's lines and keeps its figures until finish() collects them.
 */
#include "receiver/stream_summary.hpp"

#include "common/output.hpp"

#include <algorithm>

// The thread starts last, once every member that work() reads is built.
RunSummaries::RunSummaries(std::string tag, uint64_t period_ns, FreezeRule rule, Print print, PlotSeries plots)
    : tag_(std::move(tag)),
      period_ns_(period_ns),
      rule_(rule),
      plots_(plots),
      print_(print ? std::move(print) : Print(write_stdout)),
      thread_([this] { work(); })
{
}

// Without finish(), the jthread member's own destructor joins, after the worker has emptied the
// queue.
RunSummaries::~RunSummaries()
{
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
}

void RunSummaries::stream_ended(StreamRecord record)
{
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(record));
    }
    changed_.notify_all();
}

void RunSummaries::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return finishing_ || !waiting_.empty(); });
        // Empty here means finishing: streams still queued are summed up first.
        if (waiting_.empty()) {
            return;
        }
        StreamRecord record = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        StreamConclusion conclusion =
            sum_up_stream(tag_, record, period_ns_, rule_, [this](const StreamFigures&) { return plots_; });
        StreamFigures& figures = conclusion.figures;
        record = StreamRecord{};
        std::exception_ptr failure;
        try {
            print_(conclusion.lines);
        } catch (...) {
            // An exception leaving the thread would terminate the process; the first is kept for
            // finish(), and later streams still print.
            failure = std::current_exception();
        }
        lock.lock();
        figures_.push_back(std::move(figures));
        if (failure && !failure_) {
            failure_ = failure;
        }
    }
}

std::vector<StreamFigures> RunSummaries::finish()
{
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // No lock needed: the worker has been joined.
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    std::vector<StreamFigures> figures = std::move(figures_);
    std::sort(figures.begin(), figures.end(),
              [](const StreamFigures& a, const StreamFigures& b) { return a.stream_idx < b.stream_idx; });
    return figures;
}
