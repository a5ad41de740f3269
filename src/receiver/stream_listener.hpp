// The receiver: listens on the stream port and runs a frame reader and a
// playout clock for every stream it accepts.
#pragma once

#include "main/args.hpp"
#include "main/errors.hpp"
#include "receiver/channels.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>

inline constexpr uint16_t STREAM_PORT = 4462;

// server: binds 0.0.0.0:STREAM_PORT, prints the report header, accepts up to
// args.streams streams (0: without limit) and returns once every stream has
// ended. Every played frame goes to events. Cancelling it closes the port at
// once; streams already accepted play on until their hand-over fails.
boost::asio::awaitable<std::expected<void, UserEducationError>> server(ReceiverArgs args,
                                                                      std::shared_ptr<EventChannel> events);
