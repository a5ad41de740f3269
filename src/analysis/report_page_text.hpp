// The HTML report's page, built into the program from webui/report.html.
#pragma once

#include <string_view>

// The page with its one placeholder, $$$REPORT_DATA$$$, still in it.
extern const std::string_view REPORT_PAGE_TEXT;
