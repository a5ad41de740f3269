// The threads that run a receiver's event loop.
#pragma once

#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

// One thread per processor running io, each with the finest
// timer slack, so playout timers wake on time.
std::vector<std::jthread> start_workers(boost::asio::io_context& io);
