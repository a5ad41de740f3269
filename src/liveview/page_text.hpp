// The live view page, built into the program from webui/index.html and the
// modules of webui/src/ it imports, joined into one page.
#pragma once

#include <string_view>

// The page with its two placeholders, $$$VERSION$$$ and
// $$$WEBSERVER_ADDRESS$$$, still in it.
extern const std::string_view PAGE_TEXT;
