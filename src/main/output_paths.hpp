// An output written over the recording it comes from, or over another
// output, destroys a file the user meant to keep: such a command line is
// refused before anything is read or written.
#pragma once

#include "main/commands.hpp"

#include <optional>
#include <string>

// Why analysis's outputs cannot be written: one of them is the same file as
// input_path (a path, or "-" for standard input) or as the other output.
// Files are told apart by identity, not by the text of their paths: the
// device and inode of a file that exists, and the path with ".", "..",
// repeated slashes and symbolic links resolved either way.
std::optional<std::string> output_path_clash(const std::optional<std::string>& input_path,
                                             const AnalysisArgs& analysis);

// Why an output of analysis cannot be written, found before the run so that
// a long measurement is not lost at its end: its folder is missing or not a
// folder, the path is a folder, or the user may not write there. Nothing is
// created.
std::optional<std::string> output_path_unwritable(const AnalysisArgs& analysis);
