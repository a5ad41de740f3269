// Frame size tables: how many bytes each frame of the stream has, scaled so
// that the stream averages the requested bitrate. Pure: the lines a table
// prints are returned, not written.
#pragma once

#include "sender/sender_args.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// x truncated into 0..4294967295; NaN and negatives give 0.
uint32_t sat32(double x);

// x as the shortest decimal that reads back as the same double, in
// positional notation ("12.566061580882353", "3", "inf", "-inf", "NaN").
std::string format_kb(double x);

// The sizes of every frame the sender can be asked for: either the I/P model
// or a list of sizes, both indexed by a 32-bit table index that wraps.
class FrameTable {
public:
    // I-frames of i_frame_bytes at every index divisible by i_period
    // (at least 1), P-frames of p_frame_bytes elsewhere; the stream starts at
    // table index start_index.
    static FrameTable model(uint32_t i_frame_bytes, uint32_t p_frame_bytes, uint32_t i_period, uint32_t start_index);

    // sizes in table order, repeated; the stream starts at start_index.
    static FrameTable list(std::vector<uint32_t> sizes, uint32_t start_index);

    // Bytes of the frame at table_index (0 for an empty list).
    uint32_t frame_size(uint32_t table_index) const;

    // The largest size frame_size can return.
    uint32_t max_frame_size() const { return max_frame_size_; }

    // The smallest size frame_size can return (0 for an
    // empty list).
    uint32_t min_frame_size() const { return min_frame_size_; }

    // Table index of the stream's first frame.
    uint32_t start_index() const { return start_index_; }

    // What the table is made of, for the sender's report: the model's two
    // sizes and period, or the list of sizes (empty for the model).
    bool is_model() const { return is_model_; }
    uint32_t i_frame_bytes() const { return i_frame_bytes_; }
    uint32_t p_frame_bytes() const { return p_frame_bytes_; }
    uint32_t i_period() const { return i_period_; }
    const std::vector<uint32_t>& sizes() const { return sizes_; }

    // True for a list without sizes, which cannot be streamed.
    bool empty() const { return !is_model_ && sizes_.empty(); }

private:
    bool is_model_ = false;
    uint32_t i_frame_bytes_ = 0;
    uint32_t p_frame_bytes_ = 0;
    uint32_t i_period_ = 1;
    std::vector<uint32_t> sizes_;
    uint32_t start_index_ = 0;
    uint32_t max_frame_size_ = 0;
    uint32_t min_frame_size_ = 0;
};

// A table together with the lines that building it prints.
struct BuiltFrameTable {
    FrameTable table;
    std::string printed;
};

// The I/P model for bitrate_bps at fps; model.i_period must
// be 1 to 4294967295.
BuiltFrameTable build_model_table(double bitrate_bps, uint64_t fps, const ModelFrameTableArgs& model);

// The numbers of a frame size file, one per line; on
// failure, the description of the first line that is not a number.
std::expected<std::vector<double>, std::string> parse_frame_size_file(std::string_view text);

// Relative sizes scaled to bytes so that the list, played at
// fps, averages bitrate_bps; the table starts at first_frame_index.
BuiltFrameTable normalise_sizes(const std::vector<double>& relative_sizes, double bitrate_bps, uint64_t fps,
                                uint32_t first_frame_index);
