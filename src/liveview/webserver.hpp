// The receiver role's entry: the live view that starts a receiver per page.
#pragma once

#include "common/args.hpp"

#include <functional>
#include <string>

// How the live view's address reaches the user.
// Where the page's address goes.
enum class PageOpening {
    in_browser,       // the default browser is asked to open it
    address_printed,  // printed on standard error, for a machine without a desktop or a tunnel
};

struct LiveViewArgs {
    PageOpening opening = PageOpening::in_browser;
};

// Binds 127.0.0.1 on a free port, serves the live page at "/" and
// event sockets at "/events" (each with its own receiver started from args)
// and opens the page in the browser; serves for ever on the calling thread.
// Throws FatalError when start-up fails.
void webserver(ReceiverArgs args, LiveViewArgs live_view = {});
