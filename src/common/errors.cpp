/*
 * Builds the wording of failure reports: a system error code becomes one phrase, that phrase
 * becomes a two-part error, and the error is laid out under fixed headings.
 */
#include "common/errors.hpp"

std::string report_text(const UserEducationError& error)
{
    std::string text;
    // The fixed headings and line feeds come to 78 bytes, so 80 plus both texts lets the appends
    // below run without growing the string.
    text.reserve(80 + error.what_happened.size() + error.how_to_solve.size());
    text += "Problems!\n\n";
    text += "What happened?\n==============\n";
    text += error.what_happened;
    text += "\n\nHow to solve it?\n================\n";
    text += error.how_to_solve;
    text += '\n';
    return text;
}

std::string io_error_text(const std::error_code& error)
{
    // Only codes of the operating system have a number worth showing; other
    // categories (end of file, resolver) speak for themselves.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        // On Linux, a missing file gives "No such file or directory (os error 2)".
        return error.message() + " (os error " + std::to_string(error.value()) + ")";
    }
    return error.message();
}

UserEducationError io_failure(const std::error_code& error)
{
    return {
        "The OS reported a network or filesystem operation failed: " + io_error_text(error),
        "Ensure network connectivity between DUTs, and any file (scripts, size tables) being loaded exist.",
    };
}

UserEducationError task_failure(const std::string& description)
{
    return {"Could not wait for a thread to finish " + description, "This is likely a bug, please report."};
}
