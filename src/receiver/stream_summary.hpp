// What one stream came to, for a headless run's summary line.
#pragma once

#include "receiver/report_lines.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class StreamSummary {
public:
    // add: one played frame, as its report line shows it.
    void add(FrameStatus status, uint64_t size_bytes, uint64_t time_ns, uint64_t delay_ns);

    // line: "{tag}{stream},SUMMARY,frames=..,ontime=..,delayed=..,delay_p50_ns=..,delay_p99_ns=..,
    // delay_max_ns=..,throughput_bps=..,longest_stall_frames=..\n"; throughput counts every
    // frame as lasting period_ns.
    std::string line(std::string_view tag, uint64_t stream_idx, uint64_t period_ns) const;

private:
    uint64_t ontime_ = 0;
    uint64_t delayed_ = 0;
    uint64_t bytes_ = 0;
    uint64_t last_time_ns_ = 0;
    uint64_t stall_ = 0;
    uint64_t longest_stall_ = 0;
    std::vector<uint64_t> delays_ns_;
};
