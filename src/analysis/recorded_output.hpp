// Reads back what a receiver printed, line by line: its report header, its
// stream start lines and its frame lines. Its own summaries, buffer tables,
// verdicts and the live view's message lines are passed over; anything else
// is refused, naming the line. A live view that was restarted from its page
// printed a header per run: each header begins a run of its own. The live
// page's saved CSV (its own header, a source column, no tag) reads as a run
// too.
#pragma once

#include "analysis/played_frame.hpp"
#include "common/args.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The longest line a receiver prints is a page's message shown whole: up to
// 64 KiB, each byte escaped as up to 4 ("\\xff"), after a few words. A frame
// line's tag (a command line's argument, at most 128 KiB) stays below that.
inline constexpr size_t MAX_RECORDED_LINE_BYTES = 4 * 64 * 1024 + 1024;

// No run lasts this long (about 31 years). Every time and arrival of a
// recording lies within it, so that a buffer table's slot (an arrival plus
// a number of periods up to the last frame's slot) and the gap between two
// such times stay far inside 64 bits.
inline constexpr uint64_t MAX_RECORDED_NS = 1'000'000'000'000'000'000;

// Whose lines a run is: the receiver's standard output, or the frames a live
// page held and saved ("stream,source,status,...").
enum class RecordLayout { receiver, page };

inline constexpr std::string_view PAGE_CSV_HEADER =
    "stream,source,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";

struct RecordedRun {
    uint64_t number = 1;      // its place in the recording, from 1
    uint64_t first_line = 1;  // the line of its header
    RecordLayout layout = RecordLayout::receiver;
    std::string tag;
    Arrivals arrivals = Arrivals::absent;
    SendTimeColumns send_time_columns = SendTimeColumns::omitted;
    std::optional<uint64_t> period_ns;   // none when no stream played two frames
    std::vector<StreamRecord> streams;   // by stream number
    // The number of a last line that had no line feed: a receiver stopped
    // while writing it. It was left out: what is left of a frame line can
    // read as another frame.
    std::optional<uint64_t> cut_line;
};

class RecordedOutputReader {
public:
    // Reads every run in turn, or only run only_run (from 1): the lines of
    // the others are passed over unread.
    explicit RecordedOutputReader(std::optional<uint64_t> only_run = std::nullopt);

    // One line, without its line feed. The error reads "line N: why".
    std::expected<void, std::string> add_line(std::string_view line);

    // The input as it is read, in pieces of any size, cut into lines here.
    // A line that grows beyond MAX_RECORDED_LINE_BYTES is refused as soon
    // as it does, line feed or not: what is kept between two calls is at
    // most one line.
    std::expected<void, std::string> add_bytes(std::string_view bytes);

    // The runs that a later header ended, oldest first, each once. Only when
    // every run is read.
    std::vector<RecordedRun> take_ended_runs();

    // Report headers read so far.
    uint64_t runs_seen() const { return run_number_; }

    // The last run (or the chosen one), once every line has been added. After
    // add_bytes, bytes left without a line feed are the cut last line.
    std::expected<RecordedRun, std::string> finish();

private:
    struct Stream {
        std::string prefix;  // the tag and the stream number as the lines show them
        StreamRecord record;
    };

    std::expected<void, std::string> add_frame(std::string_view prefix, FrameStatus status,
                                               std::string_view fields[], size_t count);
    // The send-time columns of the frame just added, last first.
    std::expected<void, std::string> add_send_times(std::string_view fields[]);
    std::expected<void, std::string> add_page_line(std::string_view line);
    // A header line: the first run's, or the start of the next run.
    std::expected<void, std::string> begin_run(std::string_view header);
    std::expected<RecordedRun, std::string> end_run();
    std::string at_line(std::string_view why) const;

    const std::optional<uint64_t> only_run_;
    std::string partial_;  // the start of a line, cut by the end of a piece
    uint64_t line_number_ = 0;
    bool header_seen_ = false;
    bool report_ended_ = false;
    bool skipping_ = false;  // in a run other than the chosen one
    uint64_t run_number_ = 0;
    uint64_t run_first_line_ = 0;
    std::vector<RecordedRun> ended_runs_;
    RecordLayout layout_ = RecordLayout::receiver;
    Arrivals arrivals_ = Arrivals::absent;
    SendTimeColumns send_time_columns_ = SendTimeColumns::omitted;
    struct Announcement {
        uint64_t number;
        uint64_t line;
        std::string address;  // the peer's
    };
    std::vector<Announcement> announced_;
    std::unordered_map<std::string, size_t> stream_of_prefix_;
    std::vector<Stream> streams_;
    size_t last_stream_ = SIZE_MAX;
    std::optional<uint64_t> period_ns_;
    uint64_t period_line_ = 0;
};

// The tag every prefix starts with, the rest of each being a stream number.
// A prefix such as "x10" fits both tag "x" with stream 10 and tag "x1" with
// stream 0: a tag whose stream numbers were all announced (by start lines)
// is taken first, then the longest tag that fits. None when no tag fits.
// announced is sorted.
std::optional<std::string> common_tag(const std::vector<std::string>& prefixes, std::span<const uint64_t> announced);
