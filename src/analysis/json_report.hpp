// A run's figures as one JSON document (schema_version 1, see README.md).
#pragma once

#include "analysis/stream_figures.hpp"
#include "analysis/verdict.hpp"
#include "common/wall_clock.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The run's settings as far as they are known (a recording does not tell
// its initial queue depth, nor its frame rate when no stream played two
// frames).
struct RunSettings {
    std::optional<uint64_t> fps;
    std::optional<uint64_t> initial_queue_depth;
    std::string tag;
    std::optional<uint64_t> freeze_threshold_ns;  // none: the adaptive rule
    // When a live run started and ended on the wall clock; a recording does
    // not tell.
    std::optional<WallClockSpan> wall_clock;
};

// Indented, with a final newline. The members that need arrival times are
// null for streams recorded without them.
std::string json_report(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict);

// Takes a document's text piece by piece, in order.
using TextSink = std::function<void(std::string_view)>;

// The document of json_report as nlohmann's dump(indent) writes it (-1:
// compact), handed to sink a stream at a time: a run of many streams never
// holds the whole text, nor the whole document as objects.
void write_json_document(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict,
                         int indent, const TextSink& sink);
