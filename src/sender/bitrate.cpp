#include "sender/bitrate.hpp"

#include <cstdlib>
#include <regex>

namespace {

const std::regex& bitrate_regex()
{
    // Compiled once, on first use; the search is unanchored on purpose, so
    // text around the rate ("rate=2M/s") is ignored.
    static const std::regex REGEX(R"(([0-9]*(?:\.[0-9]+)?)(K|M|G))");
    return REGEX;
}

// The regex engine recurses once per character of a run of digits: about
// 100,000 of them overflow the stack. No rate needs more than a few dozen
// characters, so longer texts are refused before the search.
constexpr size_t MAX_BITRATE_TEXT_BYTES = 256;

// What every refusal adds: the form a bitrate must have.
const char* const FORM_OF_A_BITRATE =
    " A bitrate is a number followed by one of the multipliers K, M or G, in upper case, such as 3.5M";

double multiplier(char letter, bool binary_units)
{
    switch (letter) {
    case 'K': return binary_units ? 1024.0 : 1e3;
    case 'M': return binary_units ? 1048576.0 : 1e6;
    default: return binary_units ? 1073741824.0 : 1e9;
    }
}

}  // namespace

std::expected<double, std::string> bitrate_spec_to_bps(std::string_view spec, bool binary_units)
{
    std::match_results<std::string_view::const_iterator> match;
    if (spec.size() > MAX_BITRATE_TEXT_BYTES || !std::regex_search(spec.begin(), spec.end(), match, bitrate_regex())) {
        return std::unexpected(std::string(spec) + " is not a valid bitrate!" + FORM_OF_A_BITRATE);
    }
    const std::string number = match[1].str();
    if (number.empty()) {
        return std::unexpected("Could not parse " + std::string(spec) + ": cannot parse float from empty string;" +
                               FORM_OF_A_BITRATE);
    }
    // The group's grammar (digits, optional point and digits) is a subset of
    // strtod's; a number too large for a double becomes infinity, as it would
    // in any float parser.
    const double value = std::strtod(number.c_str(), nullptr);
    return value * multiplier(*match[2].first, binary_units);
}
