/*
 * Turns the sender's frame table settings into a FrameTable. build_frame_table hands the work to
 * one of three builders, for a model, a size file or a script. Each gets its sizes, has them made
 * into a table with a text to show, writes that text to stdout and moves the table out. Failures
 * leave by two ways: a UserEducationError is returned for the caller to pass on, while a
 * FatalError is thrown past it. Nothing of the table is printed unless it was built.
 */
#include "sender/table_source.hpp"

#include "common/output.hpp"
#include "common/read_text_file.hpp"
#include "sender/script_frame_table.hpp"

#include <cstdlib>

namespace {

const char* const MUTUALLY_EXCLUSIVE = "Model, file, and script size tables are mutually exclusive.";

std::expected<FrameTable, UserEducationError> build_model(const ModelFrameTableArgs& model, double bitrate_bps,
                                                          uint64_t fps)
{
    // The model's index arithmetic is 32-bit and its modulo needs a period.
    if (model.i_period == 0 || model.i_period > 4294967295ULL) {
        return std::unexpected(UserEducationError{
            "--i-period " + std::to_string(model.i_period) +
                " is out of range: the period between I-frames must be 1 to 4294967295 frames.",
            "Use --i-period with a value from 1 to 4294967295, usually a multiple of --fps.",
        });
    }
    // The model gets no first frame index, unlike the file and script builders, which pass theirs
    // to normalise_sizes.
    BuiltFrameTable built = build_model_table(bitrate_bps, fps, model);
    write_stdout(built.printed);
    // The table is a member of a local, which a plain return would copy, so the move is written
    // out.
    return std::move(built.table);
}

// The report for a table file or script past the size limit.
UserEducationError too_large(const std::string& option, const std::string& path, const TextFileError& error)
{
    return UserEducationError{
        "\"" + path + "\" (" + option + ") cannot be used: " + text_file_failure_text(error) + ".",
        "Give " + option + " a smaller file; a frame size table repeats, so one stretch of sizes is enough.",
    };
}

std::expected<FrameTable, UserEducationError> build_file(const std::string& path, double bitrate_bps, uint64_t fps,
                                                         uint32_t first_frame_index)
{
    auto text = read_text_file(path);
    if (!text) {
        if (text.error().kind == TextFileError::Kind::too_large) {
            return std::unexpected(too_large("--frame-table", path, text.error()));
        }
        return std::unexpected(UserEducationError{
            "Could not open \"" + path + "\": " + text_file_failure_text(text.error()),
            "Make sure \"" + path + "\" exists in the directory yux is being run from.",
        });
    }
    // From here on the file was readable, so bad contents are thrown as a FatalError instead of
    // being returned with advice.
    auto numbers = parse_frame_size_file(*text);
    if (!numbers) {
        throw FatalError("Frame size table file contains non-numeric data: " + path + ", " + numbers.error());
    }
    BuiltFrameTable built = normalise_sizes(*numbers, bitrate_bps, fps, first_frame_index);
    write_stdout(built.printed);
    return std::move(built.table);
}

std::expected<FrameTable, UserEducationError> build_script(const std::string& path, double bitrate_bps, uint64_t fps,
                                                           uint32_t first_frame_index)
{
    auto text = read_text_file(path);
    if (!text) {
        if (text.error().kind == TextFileError::Kind::too_large) {
            return std::unexpected(too_large("--script-frame-table", path, text.error()));
        }
        // Unreadable like a size file: the same report, which names the file.
        return std::unexpected(UserEducationError{
            "Could not open the specified frame size script file: \"" + path + "\": " +
                text_file_failure_text(text.error()),
            "Make sure \"" + path + "\" exists in the directory yux is being run from.",
        });
    }
    // getenv gives a null pointer when the variable is unset, and that is handed on as it is.
    auto numbers =
        run_frame_size_script(*text, path, fps, sender_script_limits(std::getenv(SCRIPT_TIME_LIMIT_VARIABLE)));
    if (!numbers) {
        // A reference that is not const, so that the report's texts can be moved out below.
        ScriptError& error = numbers.error();
        // This line goes out before either kind of failure leaves the function, so it is seen in
        // both cases. The newline is added here.
        if (!error.printed_line.empty()) {
            write_stdout(error.printed_line + "\n");
        }
        // Only a report carries advice for the user and is returned; other kinds of script failure
        // are thrown.
        if (error.kind == ScriptError::Kind::report) {
            return std::unexpected(UserEducationError{std::move(error.message), std::move(error.how_to_solve)});
        }
        throw FatalError(error.message);
    }
    BuiltFrameTable built = normalise_sizes(*numbers, bitrate_bps, fps, first_frame_index);
    write_stdout(built.printed);
    return std::move(built.table);
}

}  // namespace

std::optional<std::string> table_choice_problem(const FrameTableArgs& args)
{
    // Counts the tables that are set: a model with a file gives 2 and is refused, while 0 passes
    // here and is reported by build_frame_table.
    const int chosen = (args.model ? 1 : 0) + (args.file ? 1 : 0) + (args.script ? 1 : 0);
    return chosen > 1 ? std::optional<std::string>(MUTUALLY_EXCLUSIVE) : std::nullopt;
}

std::expected<FrameTable, UserEducationError> build_frame_table(const FrameTableArgs& args, double bitrate_bps,
                                                                uint64_t fps)
{
    // The command line refuses two tables as a usage error; a record made
    // elsewhere with two is a bug.
    if (auto refused = table_choice_problem(args)) {
        throw FatalError(*refused);
    }
    // At most one table is set from here on, so the order of these tests decides nothing.
    if (args.model) {
        return build_model(*args.model, bitrate_bps, fps);
    }
    if (args.file) {
        return build_file(args.file->frame_table_source, bitrate_bps, fps, args.first_frame_index);
    }
    if (args.script) {
        return build_script(args.script->script_frame_table_source, bitrate_bps, fps, args.first_frame_index);
    }
    // Reached only when no table was set at all.
    return std::unexpected(UserEducationError{
        std::string("No size table was specified. For details on size tables see: ") + FRAME_SIZE_TABLES_DOC_URL,
        "Use --frame-table, or --script-frame-table, or specify --i-period and --i-size-multiplier together.",
    });
}
