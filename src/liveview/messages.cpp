/*
 * Turns the receiver's events and state into the JSON text sent to the page, reads the page's
 * settings text back into ReceiverArgs, and renders received WebSocket messages as printable text
 * for the terminal. Outgoing messages share one shape, an object with "method" and "args".
 * Incoming settings go from decode_settings through read_fields to read_u64, and the first problem
 * found returns as a reason that the connection sends back through encode_settings_refused. The
 * functions share no mutable state, so no order of calls is needed between them.
 */
#include "liveview/messages.hpp"

#include "common/text_checks.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>

using nlohmann::json;

// Splits the events in two: frames become objects, while a stream_end leaves only its stream index
// in ended_streams. Two frames and the end of stream 3 give two entries in frames and
// ended_streams [3]. No events still gives a valid message with an empty frames array, which
// handle_websocket uses to send counts alone.
std::string encode_event_batch(const std::vector<ReceiverEvent>& events, uint64_t missed_events,
                               uint64_t earlier_events)
{
    json frames = json::array();
    json ended = json::array();
    // An upper bound, since stream ends are counted too; json has no reserve of its own, hence the
    // reach into its array.
    frames.get_ref<json::array_t&>().reserve(events.size());
    for (const ReceiverEvent& event : events) {
        if (event.kind == EventKind::stream_end) {
            ended.push_back(event.stream_idx);
            continue;
        }
        // json objects keep their members sorted by name, so dump() writes
        // (cause,) delay_ns, frame_idx, (owd_ns,) run_time_ns, size_bytes,
        // source, status, stream_idx, time_ns.
        frames.push_back(json{
            {"run_time_ns", event.run_time_ns},
            {"source", event.source},
            {"status", status_name(event.status)},
            {"stream_idx", event.stream_idx},
            {"frame_idx", event.frame_idx},
            {"size_bytes", event.size_bytes},
            {"time_ns", event.time_ns},
            {"delay_ns", event.delay_ns},
        });
        // Only frames that carried send times say them.
        if (event.owd_ns) {
            frames.back()["owd_ns"] = *event.owd_ns;
        }
        if (event.cause) {
            frames.back()["cause"] = delay_cause_name(*event.cause);
        }
    }
    json args{{"frames", std::move(frames)}};
    // Empty lists and zero counts are left out, so whoever reads the message must take a missing
    // member as none.
    if (!ended.empty()) {
        args["ended_streams"] = std::move(ended);
    }
    if (missed_events > 0) {
        args["missed_events"] = missed_events;
    }
    if (earlier_events > 0) {
        args["earlier_events"] = earlier_events;
    }
    json batch{{"method", "frames_received"}, {"args", std::move(args)}};
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw on them.
    return batch.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_receiver_state(const ReceiverState& state, const ReceiverArgs& args)
{
    // Whatever is not one of the three states tested reads as "failed", so a new ListenState needs
    // a branch here.
    const char* name = state.state == ListenState::listening   ? "listening"
                       : state.state == ListenState::port_busy ? "port_busy"
                       : state.state == ListenState::ended     ? "ended"
                                                               : "failed";
    // The four settings carry the same names that decode_settings requires in FIELDS; rename them
    // together.
    json fields{
        {"state", name},
        {"address", state.address},
        {"report", state.report},
        {"reachable", state.reachable},
        {"fps", args.fps},
        {"initial_queue_depth", args.initial_queue_depth},
        {"streams", args.streams},
        {"tag", args.tag},
    };
    json message{{"method", "receiver_state"}, {"args", std::move(fields)}};
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode_settings_refused(std::string_view reason)
{
    // The doubled braces make args an object; with a single pair it would become the array
    // ["reason", reason].
    json message{{"method", "settings_refused"}, {"args", {{"reason", reason}}}};
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The order matters: read_fields takes indices 0 to 2 as numbers and 3 as the tag, the array form
// of the settings follows it, and the first missing field in this order is the one reported.
constexpr std::array<const char*, 4> FIELDS = {"fps", "initial_queue_depth", "streams", "tag"};

// Numbers are quoted with their value, as in "integer `-1`"; other values give only their kind,
// such as "null" or "string".
std::string type_name(const json& value)
{
    if (value.is_number_integer()) {
        return "integer `" + value.dump() + "`";
    }
    if (value.is_number_float()) {
        return "floating point `" + value.dump() + "`";
    }
    return std::string(value.type_name());
}

std::expected<uint64_t, std::string> read_u64(const json& value)
{
    // Signed (-1, -0) and floating (30.0, 1e3, above 2^64-1) numbers are refused.
    if (!value.is_number_unsigned()) {
        return std::unexpected("invalid type: " + type_name(value) + ", expected u64");
    }
    return value.get<uint64_t>();
}

// The pointers must be non-null and their document must outlive the call. Members of ReceiverArgs
// other than these four keep their defaults, which is enough because LiveReceiver::apply copies
// only these four.
std::expected<ReceiverArgs, std::string> read_fields(const std::array<const json*, 4>& values)
{
    ReceiverArgs args;
    uint64_t* numbers[] = {&args.fps, &args.initial_queue_depth, &args.streams};
    for (size_t i = 0; i < 3; ++i) {
        auto number = read_u64(*values[i]);
        if (!number) {
            return std::unexpected(number.error());
        }
        *numbers[i] = *number;
    }
    if (!values[3]->is_string()) {
        return std::unexpected("invalid type: " + type_name(*values[3]) + ", expected a string");
    }
    args.tag = values[3]->get<std::string>();
    if (auto refused = tag_problem(args.tag)) {
        return std::unexpected(*refused);
    }
    return args;
}

}  // namespace

// Accepts an object with the four fields, or an array such as [60, 2, 1, "a"] in FIELDS order.
// Unknown members of an object are ignored.
std::expected<ReceiverArgs, std::string> decode_settings(std::string_view text)
{
    // The parser keeps the last of repeated members silently; note any
    // repeated field of the top-level object while it parses.
    std::optional<std::string> duplicate;
    std::array<bool, 4> seen{};
    // Depth 1 is a key of the outermost object, so a nested "fps" does not count. For
    // {"fps":30,"fps":60} the first key sets seen[0] and the second finds it set, which records
    // "fps" as the duplicate.
    json::parser_callback_t note_duplicates = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
            for (size_t i = 0; i < FIELDS.size(); ++i) {
                if (parsed.is_string() && parsed.get_ref<const std::string&>() == FIELDS[i]) {
                    if (seen[i]) {
                        duplicate = FIELDS[i];
                    }
                    seen[i] = true;
                }
            }
        }
        // False would drop the member from the parsed document.
        return true;
    };
    // The parser would skip a byte order mark; only white space may
    // surround the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("not a JSON document (a byte order mark before it)"));
    }
    // The last argument turns exceptions off: malformed text gives a discarded value instead.
    const json document = json::parse(text.begin(), text.end(), note_duplicates, false);
    if (document.is_discarded()) {
        return std::unexpected(std::string("not a JSON document"));
    }
    if (document.is_object()) {
        if (duplicate) {
            return std::unexpected("duplicate field `" + *duplicate + "`");
        }
        std::array<const json*, 4> values{};
        for (size_t i = 0; i < FIELDS.size(); ++i) {
            auto member = document.find(FIELDS[i]);
            if (member == document.end()) {
                return std::unexpected(std::string("missing field `") + FIELDS[i] + "`");
            }
            values[i] = &*member;
        }
        return read_fields(values);
    }
    if (document.is_array()) {
        // Checked before indexing, since operator[] on a const json array does no bounds check.
        if (document.size() != 4) {
            return std::unexpected("invalid length " + std::to_string(document.size()) + ", expected 4 elements");
        }
        return read_fields({&document[0], &document[1], &document[2], &document[3]});
    }
    return std::unexpected("invalid type: " + type_name(document) + ", expected a settings object");
}

namespace {

// Leaves only printable ASCII, so a message cannot break the terminal line it is printed on.
std::string escape_bytes(std::string_view bytes)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 16);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index HEX out of range.
        // As unsigned, 0xC3 gives HEX[12] and HEX[3], written \xc3.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case 0: out += "\\0"; break;
        default:
            if (b >= 0x20 && b <= 0x7E) {
                out += c;
            } else {
                out += "\\x";
                out += HEX[b >> 4];
                out += HEX[b & 0xF];
            }
        }
    }
    return out;
}

}  // namespace

std::string render_text_message(std::string_view bytes)
{
    return "Text(Utf8Bytes(b\"" + escape_bytes(bytes) + "\"))";
}

std::string render_binary_message(std::string_view bytes)
{
    return "Binary(b\"" + escape_bytes(bytes) + "\")";
}

std::string render_ping_message(std::string_view payload)
{
    return "Ping(b\"" + escape_bytes(payload) + "\")";
}

std::string render_pong_message(std::string_view payload)
{
    return "Pong(b\"" + escape_bytes(payload) + "\")";
}

// Code 1001 with no reason gives Close(1001, b"").
std::string render_close_message(unsigned code, std::string_view reason)
{
    return "Close(" + std::to_string(code) + ", b\"" + escape_bytes(reason) + "\")";
}
