// Decimal numbers as the user writes them: in size files and on the
// command line. Pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// text, whole, as a decimal floating-point number (optional sign, digits
// with an optional point, optional exponent, or inf/infinity/nan in any
// case); nothing else, not even blanks.
std::expected<double, std::string> parse_decimal_number(std::string_view text);
