// What the live view page and the program say to each other: event batches
// out, settings messages in. Pure: no sockets.
#pragma once

#include "receiver/receiver_args.hpp"
#include "receiver/receiver_event.hpp"
#include "receiver/receiver_state.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// {"args":{"frames":[...]},"method":"frames_received"}, compact, members of
// every object in byte order of their names. A page that fell behind and
// missed events also gets "missed_events": how many of the run in all, beside
// "frames"; a page that opened late, "earlier_events": how many the run
// played before it opened that it will never get. Streams that ended since
// the previous batch are listed, after their last frames, in "ended_streams".
std::string encode_event_batch(const std::vector<ReceiverEvent>& events, uint64_t missed_events = 0,
                               uint64_t earlier_events = 0);

// {"args":{...},"method":"receiver_state"}, written
// like a batch: where (or why not) the page's receiver listens, and the
// settings it runs with.
std::string encode_receiver_state(const ReceiverState& state, const ReceiverArgs& args);

// {"args":{"reason":"..."},"method":"settings_refused"}: the answer to
// settings the page sent that were refused; its receiver runs on as it was.
std::string encode_settings_refused(std::string_view reason);

// The ReceiverArgs of a settings message (an object with
// fps, initial_queue_depth, streams and tag, or a four-element array of
// them), or the reason it is refused.
std::expected<ReceiverArgs, std::string> decode_settings(std::string_view text);

// Text(Utf8Bytes(b"...")) with the bytes escaped.
std::string render_text_message(std::string_view bytes);

// Binary(b"...") with the bytes escaped.
std::string render_binary_message(std::string_view bytes);

// Ping(b"...") and Pong(b"...") with the payload escaped.
std::string render_ping_message(std::string_view payload);
std::string render_pong_message(std::string_view payload);

// Close(code, b"reason").
std::string render_close_message(unsigned code, std::string_view reason);
