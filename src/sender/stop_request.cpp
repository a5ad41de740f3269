#include "sender/stop_request.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::atomic<int> first_signal{0};
int pipe_ends[2] = {-1, -1};

void on_stop_signal(int signal_number)
{
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signal_number)) {
        const char byte = 1;
        // Non-blocking: a full pipe already says what this byte would.
        (void)!::write(pipe_ends[1], &byte, 1);
        ::alarm(STOP_WRAP_UP_SECONDS);
    }
}

void on_wrap_up_limit(int)
{
    ::_exit(128 + first_signal.load());
}

}  // namespace

void catch_stop_signals()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_ends[0] = pipe_ends[1] = -1;
        }
        struct sigaction action{};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a sleep or a write in progress returns EINTR, so
        // that the loop looks at the request at once.
        action.sa_flags = 0;
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            ::sigaction(signal_number, &action, nullptr);
        }
        struct sigaction limit{};
        limit.sa_handler = on_wrap_up_limit;
        sigemptyset(&limit.sa_mask);
        ::sigaction(SIGALRM, &limit, nullptr);
    });
}

int stop_signal()
{
    return first_signal.load(std::memory_order_relaxed);
}

int stop_signal_fd()
{
    return pipe_ends[0];
}

const char* stop_signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a stop signal";
    }
}
