/*
 * Turns a run's figures into JSON, either as one nlohmann tree or as text handed out in pieces.
 * json_document builds the whole tree, while write_json_document writes the outer object by hand
 * and converts one stream at a time, and json_report collects those pieces into a string. Both
 * paths share the helpers for settings, wall clock, streams and verdict, so a member added to a
 * helper shows up in both. The outer members and their order are spelled out twice and have to be
 * changed together.
 */
#include "analysis/json_report.hpp"

#include "analysis/json_document.hpp"

namespace {

// Gives an unset value as an explicit null, so that its key stays in the document. Both branches
// are made Json because the conditional operator needs one common type.
template <typename T>
Json or_null(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// null when no frame carried send times.
Json send_times_json(const SendTimeFigures& sent)
{
    // Without this the figures would go out as zeros, which read like measured delays.
    if (sent.frames == 0) {
        return nullptr;
    }
    Json delayed_by = Json::object();
    // Each cause gets its member even when its count is 0.
    for (size_t cause = 0; cause < DELAY_CAUSES; ++cause) {
        delayed_by[std::string(delay_cause_name(static_cast<DelayCause>(cause)))] = sent.delayed_by[cause];
    }
    // Nlohmann reads a braced list as an object only when each element is a pair beginning with a
    // string. One element of another shape would make the whole list an array.
    return {{"frames", sent.frames},
            {"owd_min_ns", sent.owd_min_ns},
            {"owd_p50_ns", sent.owd_p50_ns},
            {"owd_p99_ns", sent.owd_p99_ns},
            {"owd_max_ns", sent.owd_max_ns},
            {"owd_var_p50_ns", sent.owd_var_p50_ns},
            {"owd_var_p99_ns", sent.owd_var_p99_ns},
            {"owd_var_max_ns", sent.owd_var_max_ns},
            {"send_late_p50_ns", sent.send_late_p50_ns},
            {"send_late_p99_ns", sent.send_late_p99_ns},
            {"send_late_max_ns", sent.send_late_max_ns},
            {"sender_retransmissions", sent.retransmissions},
            {"sender_rtt_p50_us", sent.rtt_p50_us},
            {"sender_rtt_p99_us", sent.rtt_p99_us},
            {"delayed_by", std::move(delayed_by)}};
}

// Builds one stream's object, for the tree and for the text alike. Json is an ordered type, so the
// order of the entries and of the later assignments is the order of the members in the output.
Json stream_json(const StreamFigures& s)
{
    Json stream = {
        {"stream", s.stream_idx},
        {"source", s.source.empty() ? Json(nullptr) : Json(s.source)},
        {"frames", s.frames},
        {"ontime", s.ontime},
        {"delayed", s.delayed},
        {"delay_p50_ns", s.delay_p50_ns},
        {"delay_p99_ns", s.delay_p99_ns},
        {"delay_max_ns", s.delay_max_ns},
        {"throughput_bps", s.throughput_bps},
        {"longest_stall_frames", s.longest_stall_frames},
        {"freeze_count", s.freezes.count},
        {"freeze_total_ns", s.freezes.total_ns},
        {"longest_freeze_ns", s.freezes.longest_ns},
        {"stall_ratio", s.stall_ratio},
        {"ontime_goodput_bps", s.ontime_goodput_bps},
        {"clock_late_p50_ns", s.clock_late_p50_ns},
        {"clock_late_p99_ns", s.clock_late_p99_ns},
        {"clock_late_max_ns", s.clock_late_max_ns},
        {"process_clock_arrivals", s.process_clock_arrivals},
        // Whether the stream ended with its end-of-stream marker; a
        // recording does not say.
        {"complete", s.end == StreamEnd::unknown ? Json(nullptr) : Json(s.end == StreamEnd::marker)},
        // How long the frame waited for at the end was late, when the
        // stream ended during a stall; null otherwise.
        {"stall_at_end_ns", s.stall_at_end_ns ? Json(*s.stall_at_end_ns) : Json(nullptr)},
        {"unplayed_frames", s.unplayed_frames},
    };
    // A UDP stream's frames given up and its packets; absent for TCP. A
    // recording with LOST frames names no packets, but its frames are counted.
    if (s.packets || s.lost > 0) {
        stream["lost"] = s.lost;
    }
    if (s.packets) {
        const PacketFigures& p = *s.packets;
        stream["packets"] = {{"sent", p.packets_sent},
                             {"received", p.packets_received},
                             {"lost", p.packets_lost},
                             {"duplicated", p.packets_duplicated},
                             {"reordered", p.packets_reordered},
                             {"max_reorder_distance", p.max_reorder_distance},
                             {"refused", p.packets_refused},
                             {"jitter_ns", p.jitter_ns},
                             {"jitter_p99_ns", p.jitter_p99_ns}};
    }
    stream["sender_fps"] = or_null(s.sender_fps);
    stream["send_times"] = send_times_json(s.sent);
    if (s.buffer) {
        stream["depth_for_zero_delayed"] = s.buffer->depth_for_zero_delayed;
        stream["depth_for_half_percent_delayed"] = s.buffer->depth_for_half_percent_delayed;
        Json rows = Json::array();
        for (const BufferRow& row : s.buffer->rows) {
            rows.push_back({{"depth", row.depth},
                            {"delayed", row.delayed},
                            {"freeze_count", row.freeze_count},
                            {"added_latency_ns", row.added_latency_ns}});
        }
        stream["buffer"] = std::move(rows);
    } else {
        // The keys stay, as null, when there is no buffer table. This differs from "lost" and
        // "packets" above, which are left out altogether.
        stream["depth_for_zero_delayed"] = nullptr;
        stream["depth_for_half_percent_delayed"] = nullptr;
        stream["buffer"] = nullptr;
    }
    return stream;
}

}  // namespace

namespace {

Json settings_json(const RunSettings& settings)
{
    return {{"fps", or_null(settings.fps)},
            {"initial_queue_depth", or_null(settings.initial_queue_depth)},
            {"tag", settings.tag},
            {"freeze_threshold_ns", or_null(settings.freeze_threshold_ns)}};
}

Json wall_clock_json(const std::optional<WallClockSpan>& span)
{
    if (!span) {
        return nullptr;
    }
    // Each instant is given twice, as text for people and as the nanosecond count it was made
    // from.
    return {{"start", rfc3339_text(span->start_ns)},
            {"start_ns", span->start_ns},
            {"end", rfc3339_text(span->end_ns)},
            {"end_ns", span->end_ns}};
}

Json verdict_json(const Verdict& verdict)
{
    return {{"pass", verdict.pass()}, {"violations", verdict.violations}};
}

// value.dump(indent) placed at depth levels of indent: each of its line
// breaks is followed by the depth's indentation. JSON text holds no raw
// line break but those of the layout.
std::string dumped(const Json& value, int indent, int depth)
{
    // A tag is the user's text: bytes that are not UTF-8 are replaced, not refused.
    std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    // This test also guards the line below it: a negative indent converted to size_t would ask for
    // an enormous string. Compact text has no line breaks to pad anyway.
    if (indent < 0 || depth == 0) {
        return text;
    }
    // With indent 2 and depth 2 the pad is four spaces.
    const std::string pad(static_cast<size_t>(indent * depth), ' ');
    std::string placed;
    // The extra eighth is only a guess at the padding; the string still grows if it needs more.
    placed.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        placed += c;
        // The first line gets no pad, since the caller has already written the key or the
        // indentation before it. At indent 2 and depth 1, a member that dump put after 2 spaces
        // lands after 4, and the closing brace after 2.
        if (c == '\n') {
            placed += pad;
        }
    }
    return placed;
}

}  // namespace

Json json_document(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict)
{
    Json document = {
        {"schema_version", 1},
        {"settings", settings_json(settings)},
        {"wall_clock", wall_clock_json(settings.wall_clock)},
    };
    // Starts as an array rather than a default null, so that a run without streams gives [].
    Json list = Json::array();
    for (const StreamFigures& stream : streams) {
        list.push_back(stream_json(stream));
    }
    document["streams"] = std::move(list);
    document["verdict"] = verdict_json(verdict);
    return document;
}

// Each piece is a view of a temporary string that is gone once the sink call returns, so a sink
// that keeps the text has to copy it.
void write_json_document(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict,
                         int indent, const TextSink& sink)
{
    // Indent 0 counts as laid out: line breaks without indentation, as dump(0) writes them.
    const bool laid_out = indent >= 0;
    const std::string line_break = laid_out ? "\n" : "";
    const std::string pad1 = laid_out ? std::string(static_cast<size_t>(indent), ' ') : "";
    const std::string pad2 = pad1 + pad1;
    const std::string colon = laid_out ? ": " : ":";
    sink("{" + line_break + pad1 + "\"schema_version\"" + colon + "1," + line_break + pad1 + "\"settings\"" + colon +
         dumped(settings_json(settings), indent, 1) + "," + line_break + pad1 + "\"wall_clock\"" + colon +
         dumped(wall_clock_json(settings.wall_clock), indent, 1) + "," + line_break + pad1 + "\"streams\"" + colon);
    // An empty array is written as [] even in indented output, as dump does; the branch below
    // would put line breaks between the brackets.
    if (streams.empty()) {
        sink("[]");
    } else {
        sink("[" + line_break);
        for (size_t i = 0; i < streams.size(); ++i) {
            // The separator goes before each stream but the first, so none trails the last one.
            if (i > 0) {
                sink("," + line_break);
            }
            // pad2 indents only the stream's first line, and dumped indents the rest. The stream's
            // tree and text are released before the next one is built.
            sink(pad2 + dumped(stream_json(streams[i]), indent, 2));
        }
        sink(line_break + pad1 + "]");
    }
    sink("," + line_break + pad1 + "\"verdict\"" + colon + dumped(verdict_json(verdict), indent, 1) + line_break +
         "}");
}

std::string json_report(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict)
{
    std::string text;
    write_json_document(settings, streams, verdict, 2, [&text](std::string_view piece) { text.append(piece); });
    // write_json_document ends at the closing brace, so the final newline is added here.
    return text + "\n";
}
