// The sender's run as one JSON document (--json FILE): its settings, when
// it ran on the wall clock, each stream's account and the frame table.
// Pure: the text is returned, not written.
#pragma once

#include "sender/sender_args.hpp"
#include "common/wall_clock.hpp"
#include "sender/frame_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int SENDER_JSON_SCHEMA_VERSION = 1;

struct StreamReport {
    uint32_t stream = 0;
    std::string local_address;  // empty when the system did not say
    std::string summary_line;   // the stream's "SUMMARY,..." line as printed, untagged
    std::optional<std::string> failure;  // what ended the stream before its end marker
};

struct SenderReport {
    const SenderArgs& args;
    double bitrate_bps = 0;
    uint32_t frames = 0;  // per stream
    const FrameTable& table;
    WallClockSpan wall_clock;
    std::vector<StreamReport> streams;
    std::string total_summary_line;  // every stream's frames in one account
};

// The members of a "SUMMARY,name=value,..." line as a compact JSON object:
// numbers as numbers, other values as text, fields without "=" left out.
std::string summary_members_json(std::string_view line);

// Indented, with a final newline. The accounts' members are taken from
// their SUMMARY lines, whatever members those carry.
std::string sender_json(const SenderReport& report);
