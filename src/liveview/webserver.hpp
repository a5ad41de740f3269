// The receiver role's entry: the live view that starts receivers for pages.
#pragma once

#include "main/args.hpp"

// webserver: serves the live view and everything it starts, on the calling
// thread; returns only on failure, by throwing.
void webserver(ReceiverArgs args);
