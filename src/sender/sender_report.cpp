/*
 * Builds the JSON document of a run from a SenderReport. Settings, wall clock and frame table are
 * each turned into an object by a helper, while the timing figures are parsed back out of the
 * printed summary lines, so a member added to such a line reaches the JSON with no change here.
 * Members keep the order in which they are inserted, since the JSON type is the ordered one.
 * Nothing is kept between calls.
 */
#include "sender/sender_report.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string_view>

namespace {

using Json = nlohmann::ordered_json;

// "SUMMARY,frames=3,send_late_p50_ns=10\n" as {"frames": 3, ...}: numbers
// (whole, or with a decimal point) as numbers, anything else as its text.
Json summary_members(std::string_view line)
{
    Json members = Json::object();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    size_t at = 0;
    // A last field ends at line.size(), which sets at to one past it and ends the loop; an empty
    // line makes one pass and adds nothing.
    while (at <= line.size()) {
        size_t end = line.find(',', at);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        const std::string_view field = line.substr(at, end - at);
        const size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            const std::string name(field.substr(0, equals));
            const std::string_view text = field.substr(equals + 1);
            uint64_t number = 0;
            const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
            double decimal = 0;
            const auto [decimal_stop, decimal_error] =
                std::from_chars(text.data(), text.data() + text.size(), decimal, std::chars_format::fixed);
            // A parse counts only when it consumes the whole text. For 12.5 the integer parse
            // stops at the point, so the decimal one decides; 1e5 stays text, because the fixed
            // format leaves the exponent unread. A whole number too large for 64 bits fails the
            // first test and is stored as a double.
            if (!text.empty() && error == std::errc() && stop == text.data() + text.size()) {
                members[name] = number;
            } else if (!text.empty() && decimal_error == std::errc() && decimal_stop == text.data() + text.size()) {
                members[name] = decimal;
            } else {
                members[name] = std::string(text);
            }
        }
        at = end + 1;
    }
    return members;
}

// An empty optional becomes an explicit null, so the key stays in the document.
template <typename T>
Json or_null(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// The frame count and bitrate come from the report, not from args: args.frames does not hold the
// count when a duration was given, and args has the bitrate only as its unparsed text.
Json settings_json(const SenderReport& report)
{
    const SenderArgs& args = report.args;
    const ConnectionArgs& connection = args.connection;
    return {
        {"receiver_address", args.receiver_address},
        {"fps", args.fps.per_second()},
        {"bitrate_spec", args.bitrate_spec},
        {"binary_units", args.binary_units},
        {"bitrate_bps", report.bitrate_bps},
        {"frames", report.frames},
        {"duration_ns", or_null(args.duration_ns)},
        {"parallel", args.parallel},
        {"stagger_ns", args.stagger_ns},
        {"dscp", connection.dscp ? Json(int{*connection.dscp}) : Json(nullptr)},
        {"congestion", connection.congestion.empty() ? Json(nullptr) : Json(connection.congestion)},
        {"bind", connection.bind ? Json(socket_address_text(*connection.bind)) : Json(nullptr)},
    };
}

Json wall_clock_json(const WallClockSpan& span)
{
    return {
        {"start", rfc3339_text(span.start_ns)},
        {"start_ns", span.start_ns},
        {"end", rfc3339_text(span.end_ns)},
        {"end_ns", span.end_ns},
    };
}

// The table itself decides whether the model form is written; the arguments only name the source
// of a list of sizes. A script takes precedence over a file, and with neither the kind is "file"
// and the source empty.
Json frame_table_json(const SenderReport& report)
{
    const FrameTableArgs& source = report.args.frame_table;
    const FrameTable& table = report.table;
    if (table.is_model()) {
        return {
            {"kind", "model"},
            {"i_frame_bytes", table.i_frame_bytes()},
            {"p_frame_bytes", table.p_frame_bytes()},
            {"i_period", table.i_period()},
            {"start_index", table.start_index()},
        };
    }
    return {
        {"kind", source.script ? "script" : "file"},
        {"source", source.script ? source.script->script_frame_table_source
                                 : (source.file ? source.file->frame_table_source : std::string())},
        {"sizes_bytes", table.sizes()},
        {"start_index", table.start_index()},
    };
}

}  // namespace

std::string summary_members_json(std::string_view line)
{
    return summary_members(line).dump();
}

std::string sender_json(const SenderReport& report)
{
    Json streams = Json::array();
    for (const StreamReport& stream : report.streams) {
        Json entry = {
            {"stream", stream.stream},
            {"local_address", stream.local_address.empty() ? Json(nullptr) : Json(stream.local_address)},
        };
        // update overwrites members of the same name, so complete and failure are set after it and
        // hold whatever the summary line carries.
        entry.update(summary_members(stream.summary_line));
        entry["complete"] = !stream.failure.has_value();
        entry["failure"] = or_null(stream.failure);
        streams.push_back(std::move(entry));
    }
    const Json document = {
        {"schema_version", SENDER_JSON_SCHEMA_VERSION},
        {"settings", settings_json(report)},
        {"wall_clock", wall_clock_json(report.wall_clock)},
        {"frame_table", frame_table_json(report)},
        {"streams", std::move(streams)},
        {"total", summary_members(report.total_summary_line)},
    };
    // With the replace handler, bytes that are not valid UTF-8, as a path or an address typed by
    // the user may hold, become U+FFFD; the default handler would throw and lose the whole
    // document.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
