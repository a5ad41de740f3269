/*
 * Builds the HTML report by putting a run's data, as JSON, where a page template holds its
 * placeholder. One writer produces the data piece by piece into a sink. The plain JSON, the
 * streamed page and the page as a string all come from it, so they carry the same data. On the way
 * into a page every piece is escaped for a script element, while the template's own markup passes
 * through untouched.
 */
#include "analysis/html_report.hpp"

#include "analysis/json_document.hpp"
#include "analysis/report_page_text.hpp"
#include "common/version.hpp"

namespace {

// Must match the marker in the page template character for character; without a match the page
// goes out with no data.
constexpr std::string_view PLACEHOLDER = "$$$REPORT_DATA$$$";

// Entry i of each of the four arrays describes the same point, so every point must add to all of
// them.
Json delay_points(const std::vector<DelayPoint>& points)
{
    Json frame = Json::array(), time = Json::array(), delay = Json::array(), delayed = Json::array();
    for (const DelayPoint& p : points) {
        frame.push_back(p.frame);
        time.push_back(p.time_ns);
        delay.push_back(p.delay_ns);
        // Any status but delayed becomes 0, so this column alone does not tell a lost frame from
        // one on time.
        delayed.push_back(p.status == FrameStatus::delayed ? 1 : 0);
    }
    // Column by column: a million frames' worth of names would double the file.
    return {{"frame", std::move(frame)}, {"time_ns", std::move(time)}, {"delay_ns", std::move(delay)},
            {"delayed", std::move(delayed)}};
}

// null when no frame carried send times.
Json owd_points(const std::vector<OwdPoint>& points)
{
    if (points.empty()) {
        return nullptr;
    }
    Json frame = Json::array(), time = Json::array(), owd = Json::array();
    for (const OwdPoint& p : points) {
        frame.push_back(p.frame);
        time.push_back(p.time_ns);
        owd.push_back(p.owd_ns);
    }
    return {{"frame", std::move(frame)}, {"time_ns", std::move(time)}, {"owd_ns", std::move(owd)}};
}

// Freezes become [start, end] pairs, while the other series become parallel arrays, one per
// quantity.
Json series_json(const StreamSeries& s)
{
    Json freezes = Json::array();
    for (const Interval& freeze : s.freezes) {
        freezes.push_back({freeze.start_ns, freeze.end_ns});
    }
    Json cdf_delay = Json::array(), cdf_frames = Json::array();
    for (const CdfStep& step : s.cdf) {
        cdf_delay.push_back(step.delay_ns);
        cdf_frames.push_back(step.frames_at_most);
    }
    Json seconds = Json::array(), bits = Json::array();
    for (const SecondBits& second : s.throughput) {
        seconds.push_back(second.second);
        bits.push_back(second.bits);
    }
    return {
        {"span_ns", s.span_ns},
        {"delays", delay_points(s.delays)},
        {"delayed", delay_points(s.delayed)},
        {"lost", delay_points(s.lost)},
        {"freezes", std::move(freezes)},
        {"cdf", {{"delay_ns", std::move(cdf_delay)}, {"frames_at_most", std::move(cdf_frames)}}},
        {"throughput", {{"second", std::move(seconds)}, {"bits", std::move(bits)}}},
        {"owd", owd_points(s.owd)},
    };
}

}  // namespace

std::string script_safe_json(std::string_view json)
{
    std::string safe;
    safe.reserve(json.size() + json.size() / 16);
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            safe += "\\u003c";
        } else if (c == '>') {
            safe += "\\u003e";
        } else if (c == '&') {
            safe += "\\u0026";
        } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
            // In UTF-8 these two separators are E2 80 A8 and E2 80 A9. The three bytes become one
            // escape, and i moves past the last two here, the loop taking the third step. Other
            // characters that begin with E2 are copied byte by byte.
            safe += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            safe += c;
        }
    }
    return safe;
}

std::string fill_report_page(std::string_view page_template, std::string_view data_json)
{
    // The search sees only the template, before any data is in it, so the same marker within a tag
    // or path stays plain text. Only the first marker is filled.
    const size_t at = page_template.find(PLACEHOLDER);
    if (at == std::string_view::npos) {
        return std::string(page_template);
    }
    std::string page;
    const std::string data = script_safe_json(data_json);
    page.reserve(page_template.size() + data.size());
    page.append(page_template.substr(0, at));
    page.append(data);
    page.append(page_template.substr(at + PLACEHOLDER.size()));
    return page;
}

namespace {

// The data of report_data_json, piece by piece.
void write_report_data(const ReportOrigin& origin, const RunSettings& settings, std::span<const StreamFigures> streams,
                       const Verdict& verdict, const TextSink& sink)
{
    // The tag and the path are the user's text: bytes that are not UTF-8 are replaced.
    auto text = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
    // The outer object is put together by hand so that its large parts can go to the sink one at a
    // time. Each value still passes through dump, which quotes and escapes it; an empty
    // recorded_at or a missing period becomes null.
    sink("{\"version\":" + text(YUX_VERSION) + ",\"written_at\":" + text(origin.written_at) +
         ",\"source\":" + text(origin.source) +
         ",\"recorded_at\":" + text(origin.recorded_at.empty() ? Json(nullptr) : Json(origin.recorded_at)) +
         ",\"period_ns\":" + text(origin.period_ns ? Json(*origin.period_ns) : Json(nullptr)) +
         ",\"thresholds_given\":" + text(verdict.checked) +
         ",\"plotted\":" + text(Json{{"first", PLOTTED_FIRST}, {"worst_by_p99", PLOTTED_WORST}}) + ",\"figures\":");
    write_json_document(settings, streams, verdict, -1, sink);
    // All streams are added before the first is asked about, so that the choice can weigh each p99
    // against the others.
    PlotChoice choice;
    for (size_t i = 0; i < streams.size(); ++i) {
        choice.add(i, streams[i].frames, streams[i].delay_p99_ns);
    }
    sink(",\"series\":[");
    for (size_t i = 0; i < streams.size(); ++i) {
        // A stream that is not drawn still gets a null, which keeps entry i of the series with
        // stream i. The pointer is tested first because a stream may have no series, and it is
        // dereferenced only when drawn.
        const bool drawn = streams[i].series && choice.plotted(i);
        if (i > 0) {
            sink(",");
        }
        sink(drawn ? text(series_json(*streams[i].series)) : std::string("null"));
    }
    sink("]}");
}

}  // namespace

// The text returned is not yet escaped for a script element; fill_report_page does that when it
// puts the data into a page.
std::string report_data_json(const ReportOrigin& origin, const RunSettings& settings,
                             std::span<const StreamFigures> streams, const Verdict& verdict)
{
    std::string data;
    write_report_data(origin, settings, streams, verdict, [&data](std::string_view piece) { data.append(piece); });
    return data;
}

// The sink gets the page in order: markup before the placeholder, escaped data, markup after it.
// The whole page is never held in memory here, only the piece in hand. A template without the
// placeholder is passed on whole, and no data is produced.
void write_html_report(const ReportOrigin& origin, const RunSettings& settings, std::span<const StreamFigures> streams,
                       const Verdict& verdict, const TextSink& sink)
{
    const std::string_view page(REPORT_PAGE_TEXT);
    const size_t at = page.find(PLACEHOLDER);
    if (at == std::string_view::npos) {
        sink(page);
        return;
    }
    sink(page.substr(0, at));
    // Each piece is whole JSON text (a character's bytes never straddle two).
    write_report_data(origin, settings, streams, verdict,
                      [&sink](std::string_view piece) { sink(script_safe_json(piece)); });
    sink(page.substr(at + PLACEHOLDER.size()));
}

std::string html_report(const ReportOrigin& origin, const RunSettings& settings,
                        std::span<const StreamFigures> streams, const Verdict& verdict)
{
    std::string page;
    write_html_report(origin, settings, streams, verdict, [&page](std::string_view piece) { page.append(piece); });
    return page;
}
