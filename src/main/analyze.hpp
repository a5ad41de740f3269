// `yux analyze`: a recorded receiver output summed up again, with the same
// summary lines, buffer tables and verdict as the live run printed.
#pragma once

#include "main/commands.hpp"
#include "common/errors.hpp"

#include <expected>

// The exit status (0, or EXIT_VERDICT_FAILED), or the report of an input
// that cannot be read.
std::expected<int, UserEducationError> run_analyze(const AnalyzeCommand& command);
