/*
 * Turns a target bitrate into a size in bytes for each frame of a stream. build_model_table
 * derives one I-frame and one P-frame size from a repeating period, while normalise_sizes scales a
 * list of relative numbers, such as parse_frame_size_file returns, to the average the bitrate
 * allows. Both return a FrameTable with a printable report of its sizes, and frame_size then
 * answers lookups, starting over when the index passes the end of the pattern.
 */
#include "sender/frame_table.hpp"

#include "common/decimal_number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

uint32_t sat32(double x)
{
    // Converting a NaN or an out-of-range double to an integer is undefined, so those cases are
    // settled before the cast. The cast itself drops the fraction: 1500.9 becomes 1500.
    if (std::isnan(x) || x <= 0.0) {
        return 0;
    }
    if (x >= 4294967295.0) {
        return 4294967295u;
    }
    return static_cast<uint32_t>(x);
}

std::string format_kb(double x)
{
    if (std::isnan(x)) {
        return "NaN";
    }
    if (std::isinf(x)) {
        return x > 0 ? "inf" : "-inf";
    }
    // Fixed notation of the shortest round trip: at most 309 integer digits
    // for the largest double, at most ~330 fraction digits for the smallest.
    char text[800];
    auto result = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

namespace {

std::string kb_list(const std::vector<uint32_t>& sizes)
{
    std::string text = "[";
    char number[16];
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i != 0) {
            text += ", ";
        }
        // Whole kB, rounded down, so 1500 bytes shows as 1. The largest value, 4194303, fits the
        // buffer easily.
        text.append(number, std::to_chars(number, number + sizeof number, sizes[i] / 1024).ptr);
    }
    text += ']';
    return text;
}

}  // namespace

FrameTable FrameTable::model(uint32_t i_frame_bytes, uint32_t p_frame_bytes, uint32_t i_period, uint32_t start_index)
{
    FrameTable table;
    table.is_model_ = true;
    table.i_frame_bytes_ = i_frame_bytes;
    table.p_frame_bytes_ = p_frame_bytes;
    table.i_period_ = i_period;
    table.start_index_ = start_index;
    table.max_frame_size_ = std::max(i_frame_bytes, p_frame_bytes);
    // With a period of 1 every frame is an I-frame.
    table.min_frame_size_ = i_period == 1 ? i_frame_bytes : std::min(i_frame_bytes, p_frame_bytes);
    return table;
}

FrameTable FrameTable::list(std::vector<uint32_t> sizes, uint32_t start_index)
{
    FrameTable table;
    // Both extremes are read before the move below takes the contents of sizes.
    table.max_frame_size_ = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
    table.min_frame_size_ = sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end());
    table.sizes_ = std::move(sizes);
    table.start_index_ = start_index;
    return table;
}

// table_index counts from the start of the table, so the caller adds start_index() itself. With a
// period of 30 and a start index of 28, the stream's third frame has index 30 and is its first
// I-frame.
uint32_t FrameTable::frame_size(uint32_t table_index) const
{
    if (is_model_) {
        // The period must be at least 1, or this divides by zero.
        return table_index % i_period_ == 0 ? i_frame_bytes_ : p_frame_bytes_;
    }
    if (sizes_.empty()) {
        return 0;
    }
    return sizes_[table_index % static_cast<uint32_t>(sizes_.size())];
}

BuiltFrameTable build_model_table(double bitrate_bps, uint64_t fps, const ModelFrameTableArgs& model)
{
    const double fps_d = static_cast<double>(fps);
    const double i_period_d = static_cast<double>(model.i_period);
    // One I-period lasts i_period / fps seconds and carries one I-frame worth
    // i_size_mult P-frames plus i_period - 1 P-frames.
    const double p_frame_bits = bitrate_bps / (fps_d / i_period_d) / (i_period_d + model.i_size_mult - 1.0);
    const double p_frame_kb = p_frame_bits * 0.125 * 0.0009765625;

    // At 3,100,000 bit/s, 30 fps, a period of 30 and a multiplier of 2, a period lasts one second
    // and holds 31 P-frames' worth of data: 100,000 bits each, so 12,500 bytes per P-frame and
    // 25,000 per I-frame. The report uses the unrounded values, the table whole bytes.
    BuiltFrameTable built{
        FrameTable::model(sat32(model.i_size_mult * p_frame_bits) / 8, sat32(p_frame_bits) / 8,
                          static_cast<uint32_t>(model.i_period), model.i_frame_index),
        "p-frame size is " + format_kb(p_frame_kb) + "kB\n" + "i-frame size is " +
            format_kb(p_frame_kb * model.i_size_mult) + "kB\n",
    };
    return built;
}

std::expected<std::vector<double>, std::string> parse_frame_size_file(std::string_view text)
{
    std::vector<double> numbers;
    size_t line_number = 0;
    // Editors on Windows may start a UTF-8 file with a byte order mark; it
    // belongs to the file, not to its first number (scripts skip it too).
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    // A newline at the very end adds no empty last line, because the loop stops once the text is
    // used up. A blank line elsewhere does reach the number parser, and an empty file gives an
    // empty list.
    while (!text.empty()) {
        ++line_number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos) {
            // Only a carriage return before a newline is removed; one at the end of an
            // unterminated last line stays for the parser to judge.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            text.remove_prefix(end + 1);
        } else {
            text = {};
        }
        auto number = parse_decimal_number(line);
        if (!number) {
            return std::unexpected("line " + std::to_string(line_number) + ": " + number.error());
        }
        numbers.push_back(*number);
    }
    return numbers;
}

BuiltFrameTable normalise_sizes(const std::vector<double>& relative_sizes, double bitrate_bps, uint64_t fps,
                                uint32_t first_frame_index)
{
    double sum = 0.0;
    // A list of zeros makes each share 0/0, a NaN, and a sum that overflows to infinity makes each
    // finite share 0; sat32 turns both into frames of 0 bytes.
    for (double x : relative_sizes) {
        sum += x;
    }
    const double count = static_cast<double>(relative_sizes.size());
    const double fps_d = static_cast<double>(fps);
    std::vector<uint32_t> sizes;
    sizes.reserve(relative_sizes.size());
    // Sizes 1 and 3 at 800,000 bit/s and 8 fps: the average frame is 12,500 bytes and the shares
    // of the mean are 0.5 and 1.5, giving 6,250 and 18,750 bytes.
    for (double x : relative_sizes) {
        // Share of the mean, times the average bits per frame, in bytes.
        sizes.push_back(sat32(((((x / sum) * count) / fps_d) * bitrate_bps) * 0.125));
    }
    // Built before the next line moves sizes into the table.
    std::string printed = "Using frame sizes (kB): " + kb_list(sizes) + "\n";
    return {FrameTable::list(std::move(sizes), first_frame_index), std::move(printed)};
}
