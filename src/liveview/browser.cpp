/*
 * Opens a URL by trying commands one after another until one exits with 0. The BROWSER value is
 * turned into argument vectors, each is spawned and waited for in turn, and failures are gathered
 * into one error text. The calling thread blocks for as long as a command runs, so whatever serves
 * the URL must already be running on other threads.
 */
#include "liveview/browser.hpp"

#include "common/errors.hpp"

#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <system_error>

extern char** environ;

// With url U, "a -n:b %s" gives {a, -n, U}, {b, U} and {xdg-open, U}. There is no quoting, so a
// word of a command can hold neither a colon nor white space.
std::vector<std::vector<std::string>> browser_commands(const char* browser_variable, const std::string& url)
{
    std::vector<std::vector<std::string>> commands;
    std::istringstream entries(browser_variable != nullptr ? browser_variable : "");
    for (std::string command; std::getline(entries, command, ':');) {
        std::vector<std::string> argv;
        std::istringstream words(command);
        bool has_placeholder = false;
        for (std::string word; words >> word;) {
            // The search resumes after the inserted url; a "%s" inside the url would otherwise be
            // replaced again without end.
            for (size_t at = word.find("%s"); at != std::string::npos; at = word.find("%s", at + url.size())) {
                word.replace(at, 2, url);
                has_placeholder = true;
            }
            argv.push_back(word);
        }
        // "a::b" has an empty entry; run needs an argv[0], so it is skipped.
        if (argv.empty()) {
            continue;
        }
        if (!has_placeholder) {
            argv.push_back(url);
        }
        commands.push_back(std::move(argv));
    }
    commands.push_back({"xdg-open", url});
    return commands;
}

namespace {

// Starts argv without a shell and waits for it; the reason it failed.
std::expected<void, std::string> run(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser must not inherit the stream or live view sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number, while waitpid below sets errno.
    if (error != 0) {
        return std::unexpected(argv[0] + ": " + io_error_text(std::error_code(error, std::system_category())));
    }
    int status = 0;
    // A signal can interrupt the wait; repeating it still reaps the child.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(argv[0] + ": " + io_error_text(std::error_code(errno, std::system_category())));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    if (WIFEXITED(status)) {
        return std::unexpected(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
    }
    return std::unexpected(argv[0] + " was killed by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

std::expected<void, std::string> open_in_browser(const std::string& url)
{
    std::string reasons;
    for (const auto& argv : browser_commands(std::getenv("BROWSER"), url)) {
        auto opened = run(argv);
        if (opened) {
            return {};
        }
        reasons += (reasons.empty() ? "" : "; ") + opened.error();
    }
    return std::unexpected("could not open " + url + " in a browser: " + reasons);
}
