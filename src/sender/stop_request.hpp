// How the sender hears SIGINT, SIGTERM and SIGHUP: the first one is kept and
// makes a byte readable on a pipe, so that a wait for the network (a poll
// that also watches the pipe) ends at once, even when the signal came just
// before the wait began. Later signals change nothing. The handlers stay for
// the life of the process: a late Ctrl-C while the summary goes out must not
// kill the program before it is written. The wrap-up after the first signal
// gets STOP_WRAP_UP_SECONDS, as a receiver's does: past that (a standard
// output nobody reads) the process ends at once with status 128 + the
// signal's number.
#pragma once

inline constexpr unsigned STOP_WRAP_UP_SECONDS = 5;

// Installs the handlers (once per process).
void catch_stop_signals();

// The first stop signal's number, 0 while none came.
int stop_signal();

// Readable once a stop signal came; -1 before catch_stop_signals.
int stop_signal_fd();

// "SIGINT", "SIGTERM" or "SIGHUP" ("a stop signal" for any other number).
const char* stop_signal_name(int signal_number);
