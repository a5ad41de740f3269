// How the program's coroutines await: failures come back as values to look
// at (an error code first), never as exceptions thrown at the await.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The timer instant of a reading of the program's clock (nanoseconds of
// steady_clock).
inline boost::asio::steady_timer::time_point time_point_of(uint64_t ns)
{
    return boost::asio::steady_timer::time_point(std::chrono::nanoseconds(ns));
}
