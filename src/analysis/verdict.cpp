/*
 * Reads the limits a user typed and judges a run's streams against them in whole numbers.
 * Durations and percentages are parsed to exact integers (nanoseconds and ppm), so the later
 * comparisons need no floating point. The judging step gathers one sentence per broken limit, and
 * the printing step turns the result into lines, relying on its checked flag to tell a run without
 * limits from one that passed. Text that cannot be parsed comes back as a refusal that quotes it.
 */
#include "analysis/verdict.hpp"

#include "common/duration_text.hpp"

#include <charconv>

namespace {

// ns must be a power of ten: parse_duration_ns divides it down to 1 to learn how many decimals the
// unit allows.
struct Unit {
    std::string_view name;
    uint64_t ns;
};

constexpr Unit DURATION_UNITS[] = {{"ns", 1}, {"us", 1'000}, {"µs", 1'000}, {"ms", 1'000'000}, {"s", 1'000'000'000}};

// Digits, a point and digits: value × 10^decimals, exact; none when the
// text is not such a number or has more decimals.
std::optional<uint64_t> parse_fixed(std::string_view text, unsigned decimals)
{
    // A second point stays in the fraction and fails the digit check below, so "1.2.3" is refused.
    const size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    // Both sides of a point need digits: ".5" and "5." are refused. Surplus decimals are refused
    // rather than rounded, even when they are zeros.
    if (whole.empty() || (point != std::string_view::npos && fraction.empty()) || fraction.size() > decimals) {
        return std::nullopt;
    }
    // This check must come first: from_chars would stop quietly at a stray character, and the
    // fraction loop subtracts '0' from each character unchecked.
    for (std::string_view part : {whole, fraction}) {
        if (part.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
    }
    uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    // Dividing the maximum by scale tests the later product without computing it, so value * scale
    // cannot wrap.
    if (error != std::errc() || value > UINT64_MAX / scale) {
        return std::nullopt;
    }
    uint64_t fraction_value = 0;
    uint64_t fraction_scale = scale;
    // Each digit weighs a tenth of the one before: with 4 decimals "0.5" gives 5 × 1000 = 5000,
    // and "0.05" gives 5 × 100 = 500.
    for (char digit : fraction) {
        fraction_scale /= 10;
        fraction_value += static_cast<uint64_t>(digit - '0') * fraction_scale;
    }
    // The sum can still overflow although the product fits: with 9 decimals, 18446744073.709551615
    // is the largest number accepted.
    if (value * scale > UINT64_MAX - fraction_value) {
        return std::nullopt;
    }
    return value * scale + fraction_value;
}

// value / 10^decimals with its trailing zeros dropped.
std::string fixed_text(uint64_t value, unsigned decimals)
{
    // Without this return the padding below would compute 0 - 1 in unsigned arithmetic and ask for
    // a huge number of zeros.
    if (decimals == 0) {
        return std::to_string(value);
    }
    uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    std::string text = std::to_string(value / scale);
    std::string fraction = std::to_string(value % scale);
    // The remainder loses its leading zeros as a number, so they are put back: with 4 decimals,
    // 500 becomes "0500" and ends as "0.05".
    fraction.insert(0, decimals - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    if (!fraction.empty()) {
        text += '.' + fraction;
    }
    return text;
}

std::string stream_name(const StreamFigures& stream)
{
    std::string name = "stream " + std::to_string(stream.stream_idx);
    if (!stream.source.empty()) {
        name += " from " + stream.source;
    }
    return name;
}

}  // namespace

std::expected<uint64_t, std::string> parse_duration_ns(std::string_view text)
{
    const std::string refusal =
        "invalid duration '" + std::string(text) + "': expected a number and a unit, such as 50ms, 800us or 1.5s";
    // The first character that is neither digit nor point starts the unit. No such character means
    // no unit (or empty text); one at position 0 means no number.
    const size_t unit_at = text.find_first_not_of("0123456789.");
    if (unit_at == std::string_view::npos || unit_at == 0) {
        return std::unexpected(refusal);
    }
    for (const Unit& unit : DURATION_UNITS) {
        // The whole rest must equal the unit's name, so "5 ms" and "5msec" match nothing and are
        // refused.
        if (text.substr(unit_at) != unit.name) {
            continue;
        }
        // Nanoseconds have no decimals; a second has 9.
        unsigned decimals = 0;
        for (uint64_t ns = unit.ns; ns > 1; ns /= 10) {
            ++decimals;
        }
        // For "1.5ms" the unit gives 6 decimals and the result is 1500000. An empty result here
        // means a malformed number, too many decimals or an overflow.
        if (auto ns = parse_fixed(text.substr(0, unit_at), decimals)) {
            return *ns;
        }
        return std::unexpected(refusal);
    }
    return std::unexpected(refusal);
}

std::expected<uint64_t, std::string> parse_percent_ppm(std::string_view text)
{
    std::string_view number = text;
    // "5" could mean 5 % or a share of 5 (500 %): the sign says which.
    if (!number.ends_with('%')) {
        return std::unexpected("invalid share '" + std::string(text) + "': a share ends in %, such as 5% or 0.5%");
    }
    number.remove_suffix(1);
    const auto ppm = parse_fixed(number, 4);
    // One percent is 10000 ppm, hence 4 decimals and 1000000 for 100%. A lone "%" leaves an empty
    // number, which parse_fixed refuses.
    if (!ppm || *ppm > 1'000'000) {
        return std::unexpected("invalid share '" + std::string(text) +
                               "': expected a percentage from 0% to 100% with at most 4 decimals, such as 0.5%");
    }
    return *ppm;
}

std::string duration_text(uint64_t ns)
{
    // Calls the two-argument overload, with the ASCII spelling "us" that the command line options
    // also accept.
    return duration_text(ns, MicroSign::ascii);
}

std::string percent_text(uint64_t ppm)
{
    return fixed_text(ppm, 4) + "%";
}

Verdict judge(std::span<const StreamFigures> streams, const Thresholds& thresholds)
{
    Verdict verdict;
    // Tests whether each limit is set, not its value: a limit of 0 counts as set.
    verdict.checked =
        thresholds.max_delay_p99_ns || thresholds.max_delayed_ppm || thresholds.max_freezes || thresholds.max_lost_ppm;
    if (!verdict.checked) {
        return verdict;
    }
    // A link that carried nothing has not shown that it carries video: a CI
    // job whose sender never connected must not pass.
    if (streams.empty()) {
        verdict.violations.push_back(std::string(NO_STREAM_MEASURED));
    }
    for (const StreamFigures& stream : streams) {
        // Leaving the stream here also keeps the divisions by stream.frames below from dividing by
        // zero.
        if (stream.frames == 0) {
            verdict.violations.push_back(stream_name(stream) + ": no frames were measured");
            continue;
        }
        // A value equal to its limit passes, here and for the other limits, so the subtraction in
        // the message cannot wrap.
        if (thresholds.max_delay_p99_ns && stream.delay_p99_ns > *thresholds.max_delay_p99_ns) {
            verdict.violations.push_back(stream_name(stream) + ": delay p99 " + duration_text(stream.delay_p99_ns) +
                                         " is " + duration_text(stream.delay_p99_ns - *thresholds.max_delay_p99_ns) +
                                         " above --max-delay-p99 " + duration_text(*thresholds.max_delay_p99_ns));
        }
        // delayed / frames > limit, compared without rounding.
        if (thresholds.max_delayed_ppm && stream.frames > 0 &&
            static_cast<unsigned __int128>(stream.delayed) * 1'000'000 >
                static_cast<unsigned __int128>(*thresholds.max_delayed_ppm) * stream.frames) {
            // Rounded half up to the 4 decimals of a percentage.
            const uint64_t observed_ppm = static_cast<uint64_t>(
                (static_cast<unsigned __int128>(stream.delayed) * 2'000'000 + stream.frames) / (2 * stream.frames));
            // With 3 of 200 frames delayed, observed_ppm is 15000; against a limit of 5000 the
            // excess is 10000, printed as "1 point".
            const uint64_t excess_ppm =
                observed_ppm > *thresholds.max_delayed_ppm ? observed_ppm - *thresholds.max_delayed_ppm : 0;
            // One whole percentage point is 10,000 ppm.
            verdict.violations.push_back(stream_name(stream) + ": " + std::to_string(stream.delayed) + " of " +
                                         std::to_string(stream.frames) +
                                         (stream.frames == 1 ? " frame DELAYED (" : " frames DELAYED (") +
                                         percent_text(observed_ppm) + ") is " + fixed_text(excess_ppm, 4) +
                                         (excess_ppm == 10'000 ? " point" : " points") + " above --max-delayed " +
                                         percent_text(*thresholds.max_delayed_ppm));
        }
        // Cross-multiplied in 128 bits, so neither side overflows or rounds: 1 lost of 1000
        // against a limit of 1000 ppm gives 1000000 on both sides and passes.
        if (thresholds.max_lost_ppm && static_cast<unsigned __int128>(stream.lost) * 1'000'000 >
                                            static_cast<unsigned __int128>(*thresholds.max_lost_ppm) * stream.frames) {
            // Adding half the divisor rounds half up: 2 of 3 gives 4000003 / 6 = 666667.
            const uint64_t observed_ppm = static_cast<uint64_t>(
                (static_cast<unsigned __int128>(stream.lost) * 2'000'000 + stream.frames) / (2 * stream.frames));
            // The excess can be 0 for a real violation: 1 of 3 exceeds a limit of 333333 ppm, yet
            // rounds to just that.
            const uint64_t excess_ppm =
                observed_ppm > *thresholds.max_lost_ppm ? observed_ppm - *thresholds.max_lost_ppm : 0;
            verdict.violations.push_back(stream_name(stream) + ": " + std::to_string(stream.lost) + " of " +
                                         std::to_string(stream.frames) + " frames LOST (" +
                                         percent_text(observed_ppm) + ") is " + fixed_text(excess_ppm, 4) +
                                         " points above --max-lost " + percent_text(*thresholds.max_lost_ppm));
        }
        // With a limit of 0 a single freeze is a violation.
        if (thresholds.max_freezes && stream.freezes.count > *thresholds.max_freezes) {
            verdict.violations.push_back(stream_name(stream) + ": " + std::to_string(stream.freezes.count) +
                                         (stream.freezes.count == 1 ? " freeze is " : " freezes are ") +
                                         std::to_string(stream.freezes.count - *thresholds.max_freezes) +
                                         " above --max-freezes " + std::to_string(*thresholds.max_freezes));
        }
    }
    return verdict;
}

std::string verdict_lines(const Verdict& verdict)
{
    // An unchecked verdict has no violations, so pass() is true for it; returning early keeps that
    // from being printed as a pass.
    if (!verdict.checked) {
        return {};
    }
    std::string text = verdict.pass() ? "VERDICT,pass\n" : "VERDICT,fail\n";
    for (const std::string& violation : verdict.violations) {
        text += "VIOLATION," + violation + "\n";
    }
    return text;
}
