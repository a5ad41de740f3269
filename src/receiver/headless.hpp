// The receiver without a live view, for scripts and devices without a desktop.
#pragma once

#include "common/args.hpp"
#include "common/errors.hpp"

#include <expected>

// run_headless: one receiver run with args on a worker pool, a summary line
// per stream; returns when the last of args.streams streams has ended, or
// after SIGINT or SIGTERM once the streams in progress have been summed up.
std::expected<void, UserEducationError> run_headless(ReceiverArgs args);
