// The HTML report's data, with a run's user-given text (its tag, a
// recording's path) made of arbitrary bytes. The oracle: the text that goes
// inside the page's <script> element holds no "<", ">" or "&" (so nothing in
// it can end the element or open a comment), no raw U+2028 or U+2029, and
// reads back as the same JSON.
#include "analysis/html_report.hpp"
#include "analysis/report_page_text.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

// The page without its markup: only the data.
const std::string_view REPORT_PAGE_TEXT = "$$$REPORT_DATA$$$";

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t half = text.size() / 2;
    ReportOrigin origin;
    origin.written_at = "2026-12-16T06:30:00Z";
    origin.source = text.substr(half);
    const RunSettings settings{60, 2, text.substr(0, half), std::nullopt, std::nullopt};
    StreamFigures stream;
    stream.source = text;
    stream.series = std::make_shared<StreamSeries>();
    const std::string json = report_data_json(origin, settings, std::span(&stream, 1), Verdict{});
    const std::string page = html_report(origin, settings, std::span(&stream, 1), Verdict{});
    check(page.find_first_of("<>&") == std::string::npos);
    check(page.find("\xe2\x80\xa8") == std::string::npos && page.find("\xe2\x80\xa9") == std::string::npos);
    check(nlohmann::json::parse(page) == nlohmann::json::parse(json));
    return 0;
}
