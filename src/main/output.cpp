/*
 * Loops on write(2) until the kernel has taken the whole text, with no buffer of its own. Both
 * entry points share that loop: standard output turns a returned errno into a FatalError, standard
 * error drops it.
 */
#include "main/output.hpp"

#include "main/errors.hpp"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace {

// write_all: writes text to fd, retrying short writes; returns 0 or errno.
int write_all(int fd, std::string_view text) noexcept
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                // The signal came before any byte was taken, so the same text is tried again.
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

}  // namespace

void write_stdout(std::string_view text)
{
    if (int error = write_all(STDOUT_FILENO, text); error != 0) {
        throw FatalError("failed printing to stdout: " + io_error_text(std::error_code(error, std::system_category())));
    }
}

void write_stderr(std::string_view text) noexcept
{
    (void)write_all(STDERR_FILENO, text);
}
