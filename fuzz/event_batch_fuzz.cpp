// The event batch writer, fed events made from fuzz bytes: the batch is
// compact JSON that reads back as the same frames, in order, and the same
// stream ends, in order, apart from them.
#include "liveview/messages.hpp"
#include "common/text_checks.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Decodes the input into up to 64 events, encodes them with encode_event_batch, parses the result
// and aborts on a mismatch, which the fuzzer records as a crash. The events stay the reference
// throughout: they are split by kind into frames and ended streams, and each group is compared
// with its own part of the parsed arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<ReceiverEvent> events;
    size_t at = 0;
    // Near the end of the input the bytes that are left fill the start of the value and the rest
    // stays zero; once the input is used up it returns 0, so a cut-off event is still complete.
    auto take_u64 = [&]() {
        uint64_t value = 0;
        const size_t n = std::min<size_t>(8, size - at);
        std::memcpy(&value, data + at, n);
        at += n;
        return value;
    };
    while (at < size && events.size() < 64) {
        ReceiverEvent event;
        // One length byte limits a source to 255 bytes. Consuming it also guarantees that each
        // pass advances, even when the source is empty.
        const size_t wanted = data[at++];
        const size_t length = std::min<size_t>(wanted, size - at);
        event.source.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        event.stream_idx = take_u64();
        event.frame_idx = take_u64();
        event.size_bytes = take_u64();
        event.time_ns = take_u64();
        event.delay_ns = take_u64();
        event.run_time_ns = take_u64();
        // The low bits of delay_ns double as selectors, so the choices need no further input. For
        // example, 25 (binary 11001) gives a delayed frame with a one-way delay and cause 1 %
        // DELAY_CAUSES, while 7 gives a stream end.
        event.status = (event.delay_ns & 1) ? FrameStatus::delayed : FrameStatus::ontime;
        event.kind = (event.delay_ns & 6) == 6 ? EventKind::stream_end : EventKind::frame;
        // Some frames carried send times: a one-way delay of any sign and,
        // when DELAYED, a cause.
        if (event.delay_ns & 8) {
            // A time_ns with its top bit set becomes a negative delay here.
            event.owd_ns = static_cast<int64_t>(event.time_ns);
            if (event.status == FrameStatus::delayed) {
                event.cause = static_cast<DelayCause>((event.delay_ns >> 4) % DELAY_CAUSES);
            }
        }
        events.push_back(std::move(event));
    }
    if (events.empty()) {
        return 0;
    }
    const std::string batch = encode_event_batch(events);
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // check turns into an abort.
    const auto parsed = nlohmann::json::parse(batch, nullptr, false);
    if (parsed.is_discarded() || parsed["method"] != "frames_received" || parsed.size() != 2) {
        std::abort();
    }
    std::vector<ReceiverEvent> played;
    nlohmann::json ended = nlohmann::json::array();
    for (const ReceiverEvent& e : events) {
        if (e.kind == EventKind::frame) {
            played.push_back(e);
        } else {
            ended.push_back(e.stream_idx);
        }
    }
    const auto& args = parsed["args"];
    // Without stream ends, the frames must be the sole argument, so even an empty ended_streams
    // list would fail.
    if (ended.empty() ? args.size() != 1 : args.size() != 2 || args["ended_streams"] != ended) {
        std::abort();
    }
    const auto& frames = args["frames"];
    if (frames.size() != played.size()) {
        std::abort();
    }
    for (size_t i = 0; i < played.size(); ++i) {
        const auto& e = played[i];
        const auto& f = frames[i];
        const char* status = e.status == FrameStatus::delayed ? "DELAYED" : "ONTIME";
        // Eight members are always present. The exact count also catches an owd_ns or cause
        // written for a frame that has none, which the value comparisons below would not notice.
        const size_t members = 8 + (e.owd_ns ? 1 : 0) + (e.cause ? 1 : 0);
        if ((e.owd_ns && f["owd_ns"] != *e.owd_ns) ||
            (e.cause && f["cause"] != std::string(delay_cause_name(*e.cause)))) {
            std::abort();
        }
        if (f.size() != members || f["status"] != status || f["stream_idx"] != e.stream_idx || f["frame_idx"] != e.frame_idx ||
            f["size_bytes"] != e.size_bytes || f["time_ns"] != e.time_ns || f["delay_ns"] != e.delay_ns ||
            f["run_time_ns"] != e.run_time_ns) {
            std::abort();
        }
        // A valid UTF-8 source comes back unchanged (others are replaced, not dropped).
        if (is_valid_utf8(e.source) && f["source"] != e.source) {
            std::abort();
        }
    }
    return 0;
}
