// The HTML report's page, built into the program from webui/report.html and
// the modules of webui/src/ it imports, joined into one page.
#pragma once

#include <string_view>

// The page with its one placeholder, $$$REPORT_DATA$$$, still in it.
extern const std::string_view REPORT_PAGE_TEXT;
