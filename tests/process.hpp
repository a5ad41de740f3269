// Running the built yux (or any program) from a test: output goes to files,
// so a chatty child never blocks on a full pipe.
#pragma once

#include <chrono>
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
    // Child: starts argv[0] (searched in PATH) with argv and extra_env added
    // to the environment ("NAME=value").
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // wait: the child's end and output; kills it after timeout and fails the test.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // signal: sends signal_number to the child.
    void signal(int signal_number);

    // out_so_far: what the child wrote on standard output until now.
    std::string out_so_far() const;

    // err_so_far: what the child wrote on standard error until now.
    std::string err_so_far() const;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    std::string out_path_;
    std::string err_path_;
};

// run_process: starts argv and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// yux: the path of the built program.
std::string yux();

// read_file: the whole content of path ("" when missing).
std::string read_file(const std::string& path);

// temp_path: a fresh path under the system's temporary folder.
std::string temp_path(const std::string& stem);

// split_lines: text cut at line feeds (no empty last line).
std::vector<std::string> split_lines(const std::string& text);
