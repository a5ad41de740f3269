// A run's report as one HTML file that needs nothing else to open: the page
// of webui/report.html with the run's figures and plot series in it.
#pragma once

#include "analysis/json_report.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Where a report's run came from, and when, as far as the program knows.
struct ReportOrigin {
    std::string written_at;        // when the report was written, UTC ("2026-12-16T06:30:00Z")
    std::string source;            // "headless receiver", or the recording's path
    std::string recorded_at;       // the recording's last change, UTC; empty when unknown
    std::optional<uint64_t> period_ns;
};

// JSON text made safe as the content of a <script> element: every "<", ">"
// and "&" becomes a \u escape (they only occur inside strings in JSON), as do
// U+2028 and U+2029, so that no "</script" or "<!--" can end or bend the
// element. JSON.parse reads the text back unchanged.
std::string script_safe_json(std::string_view json);

// page_template with its one $$$REPORT_DATA$$$ replaced by data_json made
// script-safe; the template's own text is left as it is.
std::string fill_report_page(std::string_view page_template, std::string_view data_json);

// The data a report page draws: the JSON report's document whole, under
// "figures", and the series of the plotted streams (see PlotChoice; the
// others, and streams without a series, get none).
std::string report_data_json(const ReportOrigin& origin, const RunSettings& settings,
                             std::span<const StreamFigures> streams, const Verdict& verdict);

// The report page (webui/report.html, built into the program) filled in.
std::string html_report(const ReportOrigin& origin, const RunSettings& settings,
                        std::span<const StreamFigures> streams, const Verdict& verdict);

// html_report handed to sink piece by piece: a stream's figures and series
// at a time.
void write_html_report(const ReportOrigin& origin, const RunSettings& settings, std::span<const StreamFigures> streams,
                       const Verdict& verdict, const TextSink& sink);
