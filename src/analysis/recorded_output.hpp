// Reads back what a receiver printed, line by line: its report header, its
// stream start lines and its frame lines. Its own summaries, buffer tables,
// verdicts and the live view's message lines are passed over; anything else
// is refused, naming the line.
#pragma once

#include "analysis/played_frame.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct RecordedRun {
    std::string tag;
    Arrivals arrivals = Arrivals::absent;
    std::optional<uint64_t> period_ns;   // none when no stream played two frames
    std::vector<StreamRecord> streams;   // by stream number
};

class RecordedOutputReader {
public:
    // One line, without its line feed. The error reads "line N: why".
    std::expected<void, std::string> add_line(std::string_view line);

    // The run read so far, once every line has been added.
    std::expected<RecordedRun, std::string> finish();

private:
    struct Stream {
        std::string prefix;  // the tag and the stream number as the lines show them
        StreamRecord record;
    };

    std::expected<void, std::string> add_frame(std::string_view prefix, FrameStatus status,
                                               std::string_view fields[], size_t count);
    std::string at_line(std::string_view why) const;

    uint64_t line_number_ = 0;
    bool header_seen_ = false;
    bool report_ended_ = false;
    Arrivals arrivals_ = Arrivals::absent;
    std::map<uint64_t, std::string> announced_;  // stream number -> peer address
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
std::optional<std::string> common_tag(const std::vector<std::string>& prefixes, const std::set<uint64_t>& announced);
