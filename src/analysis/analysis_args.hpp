// How a finished run is summed up and judged, by a headless receiver and by
// `yux analyze`. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Limits a finished run must keep, per stream; none set means none checked.
struct Thresholds {
    std::optional<uint64_t> max_delay_p99_ns;
    std::optional<uint64_t> max_delayed_ppm;  // DELAYED frames in millionths of the frames (0.5 % = 5000)
    std::optional<uint64_t> max_freezes;
    std::optional<uint64_t> max_lost_ppm = std::nullopt;  // LOST frames, as max_delayed_ppm
};

// How a finished run is summed up and judged: headless runs and analyze.
struct AnalysisArgs {
    std::optional<uint64_t> freeze_threshold_ns;  // none: the adaptive freeze rule
    Thresholds thresholds;
    std::optional<std::string> json_path;  // where the run's figures go as JSON
    std::optional<std::string> html_path;  // where the run's report with its plots goes
};
