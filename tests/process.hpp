// Running the built yux (or any program) from a test: output goes to files,
// so a chatty child never blocks on a full pipe.
#pragma once

#include <chrono>
#include <thread>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Child {
public:
    // Starts argv[0] (searched in PATH) with argv and extra_env added
    // to the environment ("NAME=value").
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The child's end and output; kills it after timeout and fails the test.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Sends signal_number to the child.
    void signal(int signal_number);

    // what the child wrote on standard output until now.
    std::string out_so_far() const;

    // What the child wrote on standard error until now.
    std::string err_so_far() const;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::string out_path_;
    std::string err_path_;
};

// Starts argv and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The path of the built program.
std::string yux();

// The whole content of path ("" when missing).
std::string read_file(const std::string& path);

// A fresh path under the system's temporary folder.
std::string temp_path(const std::string& stem);

// text cut at line feeds (no empty last line).
std::vector<std::string> split_lines(const std::string& text);

// Polls condition until it holds or timeout has passed; whether it held.
template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
