// Whole-line writes to standard output and standard error. Each call is one
// write(2) (repeated only if the kernel takes part of it), so lines written by
// concurrent tasks never mix.
#pragma once

#include <string_view>

// write_stdout: writes text to standard output; throws FatalError on failure.
void write_stdout(std::string_view text);

// write_stderr: writes text to standard error; failures are ignored, since
// there is nowhere left to report them.
void write_stderr(std::string_view text) noexcept;
