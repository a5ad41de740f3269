// The end of a run that was summed up, live or recorded: its verdict on
// standard output, its figures in a JSON file and its plots in an HTML one.
#pragma once

#include "analysis/html_report.hpp"
#include "analysis/json_report.hpp"
#include "analysis/stream_figures.hpp"
#include "analysis/verdict.hpp"
#include "main/commands.hpp"
#include "common/errors.hpp"

#include <chrono>
#include <expected>
#include <span>
#include <string>

// A stream broke a threshold.
inline constexpr int EXIT_VERDICT_FAILED = 3;

// "2026-12-16T06:30:00Z": a moment in UTC, to the second.
std::string utc_text(std::chrono::system_clock::time_point at);

// Judges streams by analysis's thresholds, prints the verdict when any was
// set, and writes the JSON and HTML files that were asked for (the HTML
// report says it was written now, and draws the streams' series). Fails
// only when a file cannot be written.
std::expected<Verdict, UserEducationError> conclude_run(const RunSettings& settings,
                                                        std::span<const StreamFigures> streams,
                                                        const AnalysisArgs& analysis, ReportOrigin origin);
