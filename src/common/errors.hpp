// The program's two kinds of failure: a UserEducationError the user can fix
// (returned, printed once as a "Problems!" report) and a FatalError for
// everything else (thrown, ends its thread or task).
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <system_error>

// How the program ends for each kind of failure, named by what it does: a
// report printed (UserEducationError), a command line refused, a run
// aborted (FatalError).
inline constexpr int EXIT_REPORT = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_ABORT = 101;

struct UserEducationError {
    std::string what_happened;
    std::string how_to_solve;
};

// The failure of result, passed up unchanged: `return pass_up(result);`.
template <typename T>
std::unexpected<UserEducationError> pass_up(std::expected<T, UserEducationError>& result)
{
    return std::unexpected(std::move(result.error()));
}

// A failure that is not the user's to fix: its message goes to standard
// error and it ends the thread or task on which it is thrown.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The nine-line "Problems!" report of error, each line ending in
// a line feed (the caller adds the final empty line).
std::string report_text(const UserEducationError& error);

// The system's message for error, followed by " (os error N)"
// when error carries an operating-system code.
std::string io_error_text(const std::error_code& error);

// The report for a failed network or file operation.
UserEducationError io_failure(const std::error_code& error);

// The report for a task that ended by failure; description is
// the task's own account of it.
UserEducationError task_failure(const std::string& description);
