// The end of a run that was summed up, live or recorded: its verdict on
// standard output and its figures in a JSON file.
#pragma once

#include "analysis/json_report.hpp"
#include "analysis/stream_figures.hpp"
#include "analysis/verdict.hpp"
#include "common/args.hpp"
#include "common/errors.hpp"

#include <expected>
#include <span>

// A stream broke a threshold.
inline constexpr int EXIT_VERDICT_FAILED = 3;

// Judges streams by analysis's thresholds, prints the verdict when any was
// set, and writes the JSON file when one was asked for. Fails only when the
// file cannot be written.
std::expected<Verdict, UserEducationError> conclude_run(const RunSettings& settings,
                                                        std::span<const StreamFigures> streams,
                                                        const AnalysisArgs& analysis);
