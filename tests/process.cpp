/*
 * Starts programs for tests and collects their exit status and output. A Child sends its output to
 * two temporary files, wait reaps the process and then reads them, and the destructor removes
 * them. The flag waited_ ties these together: once the process is reaped its pid may belong to
 * another one, so nothing is sent to it any more.
 */
#include "process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

std::string yux()
{
    return YUX_BINARY;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    // A file that could not be opened yields no characters; that only sets a fail bit on content,
    // and str() still returns "".
    content << file.rdbuf();
    return content.str();
}

std::string temp_path(const std::string& stem)
{
    // The pid keeps test programs running side by side apart, and the atomic counter does so for
    // calls within one of them, from several threads too.
    static std::atomic<int> counter{0};
    return "/tmp/yux-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + stem;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\nb" and "a\nb\n" both give a and b, while an empty line in the middle is kept.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
    : out_path_(temp_path("out")), err_path_(temp_path("err"))
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sockets of an in-process receiver must not live on in the child: an
    // inherited listening socket would keep accepting after it was closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The pointers lead into the strings of argv and extra_env, which outlive the spawn call. Both
    // lists must end with a null pointer.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.push_back(*e);
    }
    for (const auto& e : extra_env) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);

    const int status = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        // posix_spawnp returns the error number itself and need not set errno. With pid_ at -1,
        // wait, signal and the destructor leave the process alone.
        ADD_FAILURE() << "could not start " << argv[0] << ": " << strerror(status);
        pid_ = -1;
    }
}

Child::~Child()
{
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

void Child::signal(int signal_number)
{
    if (pid_ > 0 && !waited_) {
        ::kill(pid_, signal_number);
    }
}

std::string Child::out_so_far() const
{
    return read_file(out_path_);
}

std::string Child::err_so_far() const
{
    return read_file(err_path_);
}

ProcessResult Child::wait(std::chrono::milliseconds timeout)
{
    ProcessResult result;
    // A second wait, or one after a failed start, returns at once with status -1 and empty output.
    if (pid_ <= 0 || waited_) {
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Returns 0 while the child still runs. It is asked before the deadline is checked, so a
        // child that has just ended is not reported as late.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "process " << pid_ << " still running after " << timeout.count() << " ms; killed";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    // A child ended by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    Child child(argv);
    return child.wait(timeout);
}
