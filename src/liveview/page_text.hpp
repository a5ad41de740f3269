// The live view page, built into the program from webui/index.html.
#pragma once

#include <string_view>

// The page with its two placeholders, $$$VERSION$$$ and
// $$$WEBSERVER_ADDRESS$$$, still in it.
extern const std::string_view PAGE_TEXT;
