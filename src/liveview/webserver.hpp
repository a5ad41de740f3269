// The receiver role's entry: one receiver and the live view that pages watch it through.
#pragma once

#include "receiver/receiver_args.hpp"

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

// Binds 127.0.0.1 on a free port, starts the receiver with args, serves the
// live page at "/" and event sockets at "/events" (every page watches that
// one receiver) and opens the page in the browser; serves on the calling
// thread until a stop signal.
// Throws FatalError when start-up fails.
void webserver(ReceiverArgs args, LiveViewArgs live_view = {});
