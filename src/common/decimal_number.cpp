/*
 * Turns a whole text into a double in two steps: a hand-written grammar decides what is accepted,
 * then strtod does the conversion. Refusals come back as messages, with a separate one for empty
 * text.
 */
#include "common/decimal_number.hpp"

#include <cstdlib>
#include <string>

namespace {

// Compares plain characters, so neither the locale nor a negative char matters, as they would with
// std::isdigit.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Only text is folded, and only A to Z, so lower_word must already be in lower case. The length
// test keeps the index inside both.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word)
{
    if (text.size() != lower_word.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lower_word[i]) {
            return false;
        }
    }
    return true;
}

// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits]
// or [+-] (inf | infinity | nan), whole text.
bool matches_number_grammar(std::string_view text)
{
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const std::string_view rest = text.substr(i);
    // Infinity and NaN are accepted with or without a sign, so a caller that needs a finite number
    // has to check for it.
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
        equals_ignoring_case(rest, "nan")) {
        return true;
    }
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, "." and "+" do not.
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
            ++exponent_digits;
        }
        // strtod would read "1e+" as 1 and ignore the rest; here it is refused.
        if (exponent_digits == 0) {
            return false;
        }
    }
    // Leftover characters, such as the second point in "1.2.3", refuse the text.
    return i == text.size();
}

}  // namespace

std::expected<double, std::string> parse_decimal_number(std::string_view text)
{
    if (text.empty()) {
        return std::unexpected(std::string("cannot parse float from empty string"));
    }
    if (!matches_number_grammar(text)) {
        return std::unexpected(std::string("invalid float literal"));
    }
    // The grammar is a subset of strtod's (which also takes hex and blanks),
    // so strtod reads the whole text; huge values become infinity.
    const std::string copy(text);
    // The copy supplies the terminating zero that a string_view need not have. errno is not read,
    // so "1e999" is no error.
    return std::strtod(copy.c_str(), nullptr);
}
