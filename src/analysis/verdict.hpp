// Pass or fail for scripts and CI: a finished run's streams against the
// thresholds of the command line.
#pragma once

#include "analysis/stream_figures.hpp"
#include "analysis/analysis_args.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A duration of a number and a unit: "50ms", "800us" (or "800µs"), "1.5s",
// "250000ns"; whole nanoseconds.
std::expected<uint64_t, std::string> parse_duration_ns(std::string_view text);

// A share of frames from "0%" to "100%" with up to 4 decimals ("0.5%"), in
// millionths. The % sign is required.
std::expected<uint64_t, std::string> parse_percent_ppm(std::string_view text);

// "50ms", "1.5ms", "800us", "12ns": the largest unit of at least one.
std::string duration_text(uint64_t ns);

// "0.5%", "12.3456%".
std::string percent_text(uint64_t ppm);

struct Verdict {
    bool checked = false;                 // a threshold was set
    std::vector<std::string> violations;  // which stream broke which threshold, by how much
    bool pass() const { return violations.empty(); }
};

inline constexpr std::string_view NO_STREAM_MEASURED = "no stream arrived: no frames were measured";

// With a threshold set, a run without streams and a stream without a played
// frame break it too: nothing measured is never a pass.
Verdict judge(std::span<const StreamFigures> streams, const Thresholds& thresholds);

// Nothing when no threshold was set; else "VERDICT,pass\n", or "VERDICT,fail\n"
// and one "VIOLATION,{text}\n" per violation.
std::string verdict_lines(const Verdict& verdict);
