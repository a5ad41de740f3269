// The threads that run a receiver's event loop.
#pragma once

#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

// The processors this process may run on (its affinity mask), at least 1.
unsigned usable_processors();

// One thread per usable processor running io, each with the finest
// timer slack, so playout timers wake on time.
std::vector<std::jthread> start_workers(boost::asio::io_context& io);
