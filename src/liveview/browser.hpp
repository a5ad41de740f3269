// Opening the live view in the user's browser.
#pragma once

#include <expected>
#include <string>
#include <vector>

// Runs each command of the BROWSER variable (colon-separated;
// "%s" stands for url, else url is appended) until one exits with 0, then
// xdg-open; never through a shell. The reason when none succeeded.
std::expected<void, std::string> open_in_browser(const std::string& url);

// The argument vectors open_in_browser tries for url, given
// the value of BROWSER (null when unset).
std::vector<std::vector<std::string>> browser_commands(const char* browser_variable, const std::string& url);
