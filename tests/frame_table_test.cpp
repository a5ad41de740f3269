/*
 * Checks how the sender's frame sizes come about, either from a model of large I-frames and small
 * P-frames or from a file with one number per line. File text is split and parsed into numbers,
 * which are then scaled so that their average meets the bitrate; both ways end in a FrameTable
 * that is read by a wrapping 32-bit index. Sizes are computed as doubles and turned into whole
 * bytes by sat32, so its treatment of NaN, negative and huge values decides the odd cases further
 * down.
 */
#include "sender/frame_table.hpp"
#include "common/decimal_number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The sizes at table indexes 0 to count - 1.
std::vector<uint32_t> first_sizes(const FrameTable& table, uint32_t count)
{
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; i < count; ++i) {
        sizes.push_back(table.frame_size(i));
    }
    return sizes;
}

}  // namespace

TEST(Sat32, SaturatesAndTruncates)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // Converting a double that is out of range to uint32_t is undefined in C++, so NaN and
        // both ends need a defined answer: NaN and negatives give 0, and anything from 4294967295
        // up gives 4294967295. In between the fraction is cut, never rounded.
        double x;
        uint32_t value;
    } cases[] = {{std::nan(""), 0}, {-inf, 0}, {-1.5, 0}, {0.0, 0}, {0.999, 0}, {12.9, 12},
                 {4294967294.9, 4294967294u}, {4294967295.0, 4294967295u}, {1e300, 4294967295u}, {inf, 4294967295u}};
    for (const auto& c : cases) {
        EXPECT_EQ(sat32(c.x), c.value) << c.x;
    }
}

TEST(FormatKb, ShortestRoundTripInPositionalNotation)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // Very large and very small values are written out in digits, without an exponent.
        double x;
        const char* text;
    } cases[] = {{12.566061580882353, "12.566061580882353"}, {3.0, "3"}, {0.0, "0"}, {0.1, "0.1"}, {1e21,
                 "1000000000000000000000"}, {1e-7, "0.0000001"}, {inf, "inf"}, {-inf, "-inf"}, {std::nan(""), "NaN"},
                 {-2.5, "-2.5"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_kb(c.x), c.text);
    }
}

TEST(ModelTable, WorkedExample)
{
    // Thirty frames at 3,500,000 bits per second and 30 fps are 437,500 bytes. One I-frame weighs
    // 5 and 29 P-frames weigh 1 each, 34 in all, so a P-frame gets 437,500 / 34 = 12867.6 bytes
    // and an I-frame 64338.2. The table cuts these to whole bytes, while the printed kB come from
    // the uncut values divided by 1024.
    const BuiltFrameTable built = build_model_table(3'500'000, 30, {30, 5.0, 0});
    EXPECT_EQ(built.printed, "p-frame size is 12.566061580882353kB\ni-frame size is 62.83030790441177kB\n");
    EXPECT_EQ(built.table.frame_size(0), 64338u);
    EXPECT_EQ(built.table.frame_size(1), 12867u);
    EXPECT_EQ(built.table.frame_size(29), 12867u);
    EXPECT_EQ(built.table.frame_size(30), 64338u);
    EXPECT_EQ(built.table.frame_size(60), 64338u);
    EXPECT_EQ(built.table.max_frame_size(), 64338u);
    EXPECT_EQ(built.table.min_frame_size(), 12867u);
    EXPECT_EQ(built.table.start_index(), 0u);
}

TEST(ModelTable, EdgeCases)
{
    // i_frame_index 3: the first I-frame is frame 27 (table index 30).
    const FrameTable shifted = build_model_table(3'500'000, 30, {30, 5.0, 3}).table;
    EXPECT_EQ(shifted.start_index(), 3u);
    EXPECT_EQ(shifted.frame_size(shifted.start_index() + 26), 12867u);
    EXPECT_EQ(shifted.frame_size(shifted.start_index() + 27), 64338u);

    // i_period 1: every frame is an I-frame of 3,500,000 / 30 bits, whole bytes.
    const FrameTable all_i = build_model_table(3'500'000, 30, {1, 5.0, 0}).table;
    EXPECT_EQ(all_i.frame_size(0), 14583u);
    EXPECT_EQ(all_i.frame_size(7), all_i.frame_size(0));
    // Its P-frame size (a fifth of that) is never used, so it is not the smallest.
    EXPECT_EQ(all_i.min_frame_size(), all_i.frame_size(0));

    // A multiplier below 1 makes P-frames the larger ones.
    const FrameTable small_i = build_model_table(3'500'000, 30, {30, 0.5, 0}).table;
    EXPECT_LT(small_i.frame_size(0), small_i.frame_size(1));
    EXPECT_EQ(small_i.max_frame_size(), small_i.frame_size(1));
    EXPECT_EQ(small_i.min_frame_size(), small_i.frame_size(0));

    // The table index wraps in 32 bits; 4294967295 % 5 == 0.
    const FrameTable wrap = build_model_table(3'500'000, 30, {5, 5.0, 0}).table;
    // Index 4294967295 is thus an I-frame, and so is index 0 right after the wrap: two in a row.
    EXPECT_EQ(wrap.frame_size(4294967295u), wrap.frame_size(0));
}

TEST(ParseDecimalNumber, AcceptsExactlyTheNumberGrammar)
{
    // One sign at most, digits on at least one side of the point, and digits after an exponent's
    // e; inf, infinity and nan count in any case. Nothing is trimmed, so a blank, tab or carriage
    // return makes the text invalid.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"5", true},     {"-5", true},     {"+5", true},       {"5.", true},     {".5", true},     {"5.5", true},
        {"1e3", true},   {"1E-3", true},   {"1.e+3", true},    {"inf", true},    {"-Infinity", true}, {"NaN", true},
        {"+nAn", true},  {"", false},      {".", false},       {"e3", false},    {"1e", false},    {"1e+", false},
        {" 1", false},   {"1 ", false},    {"0x10", false},    {"1,5", false},   {"--1", false},   {"infinit", false},
        {"1..2", false}, {"1e3.5", false}, {"\t1", false},     {"1\r", false},   {"+", false},     {"i", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_decimal_number(c.text).has_value(), c.ok) << '"' << c.text << '"';
    }
    EXPECT_EQ(*parse_decimal_number("1.e+3"), 1000.0);
    EXPECT_EQ(*parse_decimal_number("-.25"), -0.25);
    // A number too large for a double is accepted as infinity, not refused.
    EXPECT_TRUE(std::isinf(*parse_decimal_number("1e999")));
}

TEST(FrameSizeFile, SplitsLines)
{
    // A final newline ends the last line and does not begin an empty one, so the texts with and
    // without it give the same list. An empty file is an empty list, not an error.
    struct Case {
        const char* text;
        std::vector<double> numbers;
    } cases[] = {
        {"", {}},
        {"5\n1\n1\n1\n", {5, 1, 1, 1}},
        {"5\n1\n1\n1", {5, 1, 1, 1}},
        {"5\r\n1\r\n", {5, 1}},
        {"-2\n1e1", {-2, 10}},
        // A byte order mark, as some Windows editors write it, begins the file, not its first number.
        {"\xEF\xBB\xBF" "5\r\n1\r\n", {5, 1}},
        {"\xEF\xBB\xBF", {}},
    };
    for (const auto& c : cases) {
        auto numbers = parse_frame_size_file(c.text);
        ASSERT_TRUE(numbers.has_value()) << c.text;
        EXPECT_EQ(*numbers, c.numbers);
    }
}

TEST(FrameSizeFile, RefusesLinesThatAreNotNumbers)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"5\n\n1\n", "line 2: cannot parse float from empty string"},
        {"5\n1\n\n", "line 3: cannot parse float from empty string"},
        {"\n", "line 1: cannot parse float from empty string"},
        {"5\n 1\n", "line 2: invalid float literal"},
        {"0x10\n", "line 1: invalid float literal"},
        {"1\r", "line 1: invalid float literal"},
        {"1\r\r\n", "line 1: invalid float literal"},
        // Only one mark, and only before the first line.
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "5\n", "line 1: invalid float literal"},
        {"5\n\xEF\xBB\xBF" "1\n", "line 2: invalid float literal"},
    };
    for (const auto& c : cases) {
        auto numbers = parse_frame_size_file(c.text);
        ASSERT_FALSE(numbers.has_value()) << c.text;
        EXPECT_EQ(numbers.error(), c.error);
    }
}

TEST(Normalise, ScalesToTheBitrate)
{
    // The average frame is 14583.3 bytes, so four frames share 58333.3. The numbers add up to 8: a
    // 1 gets 7291.7 bytes and the 5 gets 36458.3, both cut. The printed kB are cut as well, 36458
    // / 1024 = 35.6 giving 35.
    const BuiltFrameTable built = normalise_sizes({5, 1, 1, 1}, 3'500'000, 30, 0);
    EXPECT_EQ(first_sizes(built.table, 4), (std::vector<uint32_t>{36458, 7291, 7291, 7291}));
    EXPECT_EQ(built.printed, "Using frame sizes (kB): [35, 7, 7, 7]\n");
    EXPECT_EQ(built.table.max_frame_size(), 36458u);
    EXPECT_EQ(built.table.min_frame_size(), 7291u);

    // Negatives only: the same sizes as without the signs.
    EXPECT_EQ(first_sizes(normalise_sizes({-5, -1, -1, -1}, 3'500'000, 30, 0).table, 4), first_sizes(built.table, 4));
    // A negative share, and an all-zero list (0 / 0), give frames of 0 bytes.
    EXPECT_EQ(normalise_sizes({3, -1}, 3'500'000, 30, 0).table.frame_size(1), 0u);
    EXPECT_EQ(first_sizes(normalise_sizes({0, 0}, 3'500'000, 30, 0).table, 2), (std::vector<uint32_t>{0, 0}));
    // Equal lines: every frame the average.
    EXPECT_EQ(first_sizes(normalise_sizes({2, 2, 2}, 3'000'000, 30, 0).table, 3), (std::vector<uint32_t>(3, 12500)));
    // fps 0 saturates instead of dividing by zero in integers.
    EXPECT_EQ(first_sizes(normalise_sizes({1}, 3'000'000, 0, 0).table, 1), (std::vector<uint32_t>{4294967295u}));
}

TEST(Normalise, EmptyListAndWrappingStart)
{
    const BuiltFrameTable empty = normalise_sizes({}, 3'500'000, 30, 0);
    EXPECT_EQ(empty.printed, "Using frame sizes (kB): []\n");
    EXPECT_TRUE(empty.table.empty());
    EXPECT_EQ(empty.table.max_frame_size(), 0u);
    EXPECT_EQ(empty.table.min_frame_size(), 0u);

    // Four sizes, first_frame_index 6: the first frame has the size at position 2.
    const FrameTable table = normalise_sizes({1, 2, 3, 4}, 1'000'000, 10, 6).table;
    // Indexes wrap at the list's length: 6 % 4 is 2, and 4294967295 % 4 is 3.
    EXPECT_EQ(table.frame_size(table.start_index()), table.frame_size(2));
    EXPECT_EQ(table.frame_size(4294967295u), table.frame_size(3));
}
