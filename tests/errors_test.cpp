/*
 * Pins the wording users see when something fails, from an error code or a task's message to the
 * two texts of a UserEducationError and the report laid out from them. The expected strings are
 * compared whole, so a change of wording must be made here too.
 */
#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

TEST(ReportText, LaysOutBothTextsUnchanged)
{
    // Each text is followed by one newline of its own, so two empty texts still leave their empty
    // lines under the rulers.
    struct Case {
        UserEducationError error;
        std::string report;
    } cases[] = {
        {{"", ""}, "Problems!\n\nWhat happened?\n==============\n\n\nHow to solve it?\n================\n\n"},
        {{"it broke", "fix it"},
         "Problems!\n\nWhat happened?\n==============\nit broke\n\nHow to solve it?\n================\nfix it\n"},
        {{"two\nlines", "  keep  "},
         "Problems!\n\nWhat happened?\n==============\ntwo\nlines\n\nHow to solve it?\n================\n  keep  \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_text(c.error), c.report);
    }
}

TEST(IoFailure, CarriesTheSystemMessageAndCode)
{
    const UserEducationError error = io_failure(std::error_code(ECONNRESET, std::system_category()));
    EXPECT_EQ(error.what_happened,
              "The OS reported a network or filesystem operation failed: Connection reset by peer (os error 104)");
    EXPECT_EQ(error.how_to_solve,
              "Ensure network connectivity between DUTs, and any file (scripts, size tables) being loaded exist.");
}

TEST(IoErrorText, ShowsACodeOnlyForSystemErrors)
{
    // ENOENT is 2 in Linux's system category. The future error below belongs to another category,
    // where the number is no OS code.
    EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_text(std::make_error_code(std::future_errc::no_state)).find("os error"), std::string::npos);
}

TEST(TaskFailure, NamesTheTask)
{
    const UserEducationError error = task_failure("frame reader: Frame too small!");
    EXPECT_EQ(error.what_happened, "Could not wait for a thread to finish frame reader: Frame too small!");
    EXPECT_EQ(error.how_to_solve, "This is likely a bug, please report.");
}
