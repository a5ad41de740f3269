// The receiver role's entry: the live view that starts a receiver per page.
#pragma once

#include "common/args.hpp"

#include <functional>
#include <string>

// How the live view's address reaches the user.
struct LiveViewArgs {
    bool open_browser = true;  // else the URL is printed on standard error
};

// webserver: binds 127.0.0.1 on a free port, serves the live page at "/" and
// event sockets at "/events" (each with its own receiver started from args)
// and opens the page in the browser; serves for ever on the calling thread.
// Throws FatalError when start-up fails.
void webserver(ReceiverArgs args, LiveViewArgs live_view = {});
