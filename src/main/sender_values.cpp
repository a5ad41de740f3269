/*
 * Turns option texts into values, or into refusals that quote the text and say what was expected.
 * Durations and DSCP classes are matched against fixed tables, source addresses are tried form by
 * form, and a congestion control name is looked up in a list the caller passes in. The functions
 * share no changing state and can be called in any order. The parsers return an expected value,
 * while congestion_problem returns nullopt when all is well.
 */
#include "main/sender_values.hpp"

#include "analysis/verdict.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>

namespace {

struct DurationUnit {
    std::string_view name;
    uint64_t ns;
};

// A unit is the whole text after the number: "ms" is milliseconds, never
// minutes and a stray "s".
constexpr std::array<DurationUnit, 6> RUN_DURATION_UNITS{{
    {"ns", 1},
    {"us", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

struct DscpName {
    // In upper case, because parse_dscp raises the user's text before comparing.
    std::string_view name;
    uint8_t value;
};

// RFC 2474 (class selectors), 2597 (assured forwarding), 3246 (expedited
// forwarding), 5865 (voice admit) and 8622 (lower effort).
constexpr std::array<DscpName, 24> DSCP_NAMES{{
    {"CS0", 0},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},
    {"CS6", 48},  {"CS7", 56},  {"AF11", 10}, {"AF12", 12}, {"AF13", 14}, {"AF21", 18},
    {"AF22", 20}, {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30}, {"AF41", 34},
    {"AF42", 36}, {"AF43", 38}, {"EF", 46},   {"VA", 44},   {"LE", 1},    {"DF", 0},
}};

// The parsed bytes are thrown away, since only validity counts; 16 bytes hold the longer of the
// two, an IPv6 address.
bool is_ip(int family, const std::string& ip)
{
    unsigned char bytes[16];
    return inet_pton(family, ip.c_str(), bytes) == 1;
}

}  // namespace

// Splits text at the first character that is neither digit nor dot, then lets parse_duration_ns
// read the number. "1.5m" splits into "1.5" and "m", is read as "1.5s" (1'500'000'000 ns) and
// multiplied by 60 to give 90'000'000'000 ns.
std::expected<uint64_t, std::string> parse_run_duration_ns(std::string_view text)
{
    const std::string refusal =
        "invalid duration '" + std::string(text) + "': expected a number and a unit, such as 30s, 5m or 2h";
    const size_t unit_at = text.find_first_not_of("0123456789.");
    // npos means no unit follows, as in "30" or an empty text; 0 means no number comes first, as
    // in "-5s".
    if (unit_at == std::string_view::npos || unit_at == 0) {
        return std::unexpected(refusal);
    }
    const auto unit = std::find_if(RUN_DURATION_UNITS.begin(), RUN_DURATION_UNITS.end(),
                                   [&](const DurationUnit& u) { return text.substr(unit_at) == u.name; });
    if (unit == RUN_DURATION_UNITS.end()) {
        return std::unexpected(refusal);
    }
    // Minutes and hours are whole multiples of seconds: read as seconds, then scaled.
    const uint64_t scale = unit->ns > 1'000'000'000 ? unit->ns / 1'000'000'000 : 1;
    const std::string as_known = std::string(text.substr(0, unit_at)) + (scale > 1 ? "s" : std::string(unit->name));
    auto ns = parse_duration_ns(as_known);
    if (!ns) {
        return std::unexpected(refusal);
    }
    // Dividing the limit avoids an overflow in the test itself. For hours the scale is 3600 and
    // the limit 5'124'095'576'030'431 ns, so 5124095h passes and 5124096h is refused.
    if (*ns > std::numeric_limits<uint64_t>::max() / scale) {
        return std::unexpected("invalid duration '" + std::string(text) + "': longer than 584 years");
    }
    return *ns * scale;
}

// Text made only of digits is read as a number, anything else as a name; an empty text takes the
// name path and matches none.
std::expected<uint8_t, std::string> parse_dscp(std::string_view text)
{
    const std::string refusal = "invalid DSCP class '" + std::string(text) +
                                "': expected a name such as EF, AF41 or CS5, or a number from 0 to 63";
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars reports a number too large for unsigned as an error, so a long run of digits
        // is refused rather than wrapped.
        if (error != std::errc() || end != text.data() + text.size() || value > 63) {
            return std::unexpected(refusal);
        }
        return static_cast<uint8_t>(value);
    }
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const DscpName& known : DSCP_NAMES) {
        if (upper == known.name) {
            return known.value;
        }
    }
    return std::unexpected(refusal);
}

// Walks the blank-separated words and stops at an exact, case-sensitive match. Words passed on the
// way are gathered for the refusal: "reno cubic" without a match is listed as "reno, cubic".
std::optional<std::string> congestion_problem(std::string_view name, std::string_view allowed)
{
    std::string listed;
    size_t at = 0;
    while (at < allowed.size()) {
        const size_t start = allowed.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) {
            break;
        }
        // The last word may have no blank after it; min then turns npos into the end of the text.
        const size_t end = std::min(allowed.find_first_of(" \t\r\n", start), allowed.size());
        const std::string_view word = allowed.substr(start, end - start);
        if (word == name) {
            return std::nullopt;
        }
        listed += (listed.empty() ? "" : ", ") + std::string(word);
        at = end;
    }
    return "the kernel does not allow the congestion control '" + std::string(name) +
           "'; it allows: " + (listed.empty() ? "none" : listed);
}

// Bare addresses are tried before address and port, because the colons of an IPv6 address such as
// 2001:db8::9 could be mistaken for the one before a port.
std::expected<SocketAddress, std::string> parse_bind_address(std::string_view text)
{
    const std::string whole(text);
    if (is_ip(AF_INET, whole) || is_ip(AF_INET6, whole)) {
        return SocketAddress{whole, 0};
    }
    // The size test leaves at least one character between the brackets: "[::1]" is checked and
    // returned as "::1".
    if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
        is_ip(AF_INET6, std::string(text.substr(1, text.size() - 2)))) {
        return SocketAddress{std::string(text.substr(1, text.size() - 2)), 0};
    }
    if (auto address = parse_socket_address(text)) {
        return address;
    }
    return std::unexpected("invalid source address '" + whole +
                           "': expected an IP address of this machine, optionally with a port, such as 192.0.2.9, "
                           "192.0.2.9:5000, 2001:db8::9 or [2001:db8::9]:5000");
}
