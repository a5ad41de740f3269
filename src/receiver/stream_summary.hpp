// What a headless run's streams came to. Each stream's summary line (and,
// when arrival times are written, its buffer table) is printed as the
// stream ends; the figures are kept for the run's verdict and JSON.
#pragma once

#include "analysis/freezes.hpp"
#include "analysis/played_frame.hpp"
#include "analysis/stream_figures.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RunSummaries {
public:
    // Lines go to print: each stream's lines whole, in one call, from the
    // summing thread (standard output when none is given).
    using Print = std::function<void(std::string_view)>;

    // period_ns is the run's frame period; tag: the prefix of the lines.
    RunSummaries(std::string tag, uint64_t period_ns, FreezeRule rule, Print print = nullptr,
                 PlotSeries plots = PlotSeries::skipped);
    ~RunSummaries();
    RunSummaries(const RunSummaries&) = delete;
    RunSummaries& operator=(const RunSummaries&) = delete;

    // Hands over an ended stream's frames; returns at once. The figures are
    // worked out on a thread of their own, so a long stream's buffer table
    // never holds a playout clock on the workers' threads.
    void stream_ended(StreamRecord record);

    // Every handed-over stream's figures, by stream number, once its lines
    // are printed. Rethrows a failure to print them.
    std::vector<StreamFigures> finish();

private:
    void work();

    const std::string tag_;
    const uint64_t period_ns_;
    const FreezeRule rule_;
    const PlotSeries plots_;
    const Print print_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<StreamRecord> waiting_;
    bool finishing_ = false;
    std::vector<StreamFigures> figures_;
    std::exception_ptr failure_;
    std::jthread thread_;
};
