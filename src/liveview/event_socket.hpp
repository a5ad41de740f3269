// One open page: the receiver's state and frames out, its settings messages in.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Batches go out on this grid, counted from the connection's start: three
// frames of a 60 Hz display. The page draws at most twice a second, and
// each message costs the browser beside the receiver the same whatever it
// carries (at a third of this, the browser's processes took 12 % of a core
// for 9 streams at 60 fps instead of 7 %).
inline constexpr uint64_t BATCH_TICK_NS = 51'000'000;

class LiveReceiver;

// Attaches the page to receiver: sends it the receiver's state and frames in
// batches, and passes its settings messages on, until the page goes. Must run
// on the socket's strand.
boost::asio::awaitable<void> handle_websocket(WebSocket socket, std::shared_ptr<LiveReceiver> receiver);
