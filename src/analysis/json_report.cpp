#include "analysis/json_report.hpp"

#include "analysis/json_document.hpp"

namespace {

template <typename T>
Json or_null(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json stream_json(const StreamFigures& s)
{
    Json stream = {
        {"stream", s.stream_idx},
        {"source", s.source.empty() ? Json(nullptr) : Json(s.source)},
        {"frames", s.frames},
        {"ontime", s.ontime},
        {"delayed", s.delayed},
        {"delay_p50_ns", s.delay_p50_ns},
        {"delay_p99_ns", s.delay_p99_ns},
        {"delay_max_ns", s.delay_max_ns},
        {"throughput_bps", s.throughput_bps},
        {"longest_stall_frames", s.longest_stall_frames},
        {"freeze_count", s.freezes.count},
        {"freeze_total_ns", s.freezes.total_ns},
        {"longest_freeze_ns", s.freezes.longest_ns},
        {"stall_ratio", s.stall_ratio},
        {"ontime_goodput_bps", s.ontime_goodput_bps},
        {"clock_late_p50_ns", s.clock_late_p50_ns},
        {"clock_late_p99_ns", s.clock_late_p99_ns},
        {"clock_late_max_ns", s.clock_late_max_ns},
        {"process_clock_arrivals", s.process_clock_arrivals},
    };
    if (s.buffer) {
        stream["depth_for_zero_delayed"] = s.buffer->depth_for_zero_delayed;
        stream["depth_for_half_percent_delayed"] = s.buffer->depth_for_half_percent_delayed;
        Json rows = Json::array();
        for (const BufferRow& row : s.buffer->rows) {
            rows.push_back({{"depth", row.depth},
                            {"delayed", row.delayed},
                            {"freeze_count", row.freeze_count},
                            {"added_latency_ns", row.added_latency_ns}});
        }
        stream["buffer"] = std::move(rows);
    } else {
        stream["depth_for_zero_delayed"] = nullptr;
        stream["depth_for_half_percent_delayed"] = nullptr;
        stream["buffer"] = nullptr;
    }
    return stream;
}

}  // namespace

Json json_document(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict)
{
    Json document = {
        {"schema_version", 1},
        {"settings",
         {{"fps", or_null(settings.fps)},
          {"initial_queue_depth", or_null(settings.initial_queue_depth)},
          {"tag", settings.tag},
          {"freeze_threshold_ns", or_null(settings.freeze_threshold_ns)}}},
    };
    Json list = Json::array();
    for (const StreamFigures& stream : streams) {
        list.push_back(stream_json(stream));
    }
    document["streams"] = std::move(list);
    document["verdict"] = {{"pass", verdict.pass()}, {"violations", verdict.violations}};
    return document;
}

std::string json_report(const RunSettings& settings, std::span<const StreamFigures> streams, const Verdict& verdict)
{
    // A tag is the user's text: bytes that are not UTF-8 are replaced, not refused.
    return json_document(settings, streams, verdict).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
