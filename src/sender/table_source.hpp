// Choosing and building the sender's frame size table from its settings:
// reads the file or runs the script, prints the table's lines.
#pragma once

#include "sender/sender_args.hpp"
#include "common/errors.hpp"
#include "sender/frame_table.hpp"

#include <expected>
#include <optional>
#include <string>

// Where the size table documentation lives, shown when no table was chosen.
inline constexpr const char* FRAME_SIZE_TABLES_DOC_URL = "https://yux-docs.github.io/yux/main.html#frame-size-tables";

// "Model, file, and script size tables are mutually exclusive." when args
// name more than one table; the command line refuses such a line.
std::optional<std::string> table_choice_problem(const FrameTableArgs& args);

// The table chosen by args for bitrate_bps at fps, its
// lines printed; a UserEducationError for what the user can fix, FatalError
// for a broken file or script.
std::expected<FrameTable, UserEducationError> build_frame_table(const FrameTableArgs& args, double bitrate_bps,
                                                                uint64_t fps);
