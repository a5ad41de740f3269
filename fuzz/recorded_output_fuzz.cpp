// The reader of a receiver's recorded output, fed arbitrary lines. The
// oracle: whatever it accepts (its last run), written back as the receiver
// writes it (its header, a start line per named stream, each stream's frame
// lines, with their send-time columns when it had them) or as the live page
// saves it, reads back as the same run.
#include "analysis/recorded_output.hpp"
#include "analysis/report_lines.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The text in two pieces cut where its first byte says, as reads cut a file.
std::expected<RecordedRun, std::string> read(std::string_view text)
{
    RecordedOutputReader reader;
    const size_t cut = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
    for (const std::string_view piece : {text.substr(0, cut), text.substr(cut)}) {
        if (auto added = reader.add_bytes(piece); !added) {
            return std::unexpected(added.error());
        }
    }
    return reader.finish();
}

// As the live page saves its frames: the source quoted when it holds a
// comma, a quote or a line feed.
std::string written_by_page(const RecordedRun& run)
{
    std::string text(PAGE_CSV_HEADER);
    for (const StreamRecord& stream : run.streams) {
        std::string source = stream.source;
        if (source.find_first_of("\",\n") != std::string::npos) {
            std::string escaped = "\"";
            for (const char c : source) {
                escaped += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            source = escaped + "\"";
        }
        for (size_t i = 0; i < stream.frames.size(); ++i) {
            const PlayedFrame& frame = stream.frames[i];
            text += std::to_string(stream.stream_idx) + "," + source + "," + std::string(status_name(frame.status)) +
                    "," + std::to_string(i + 1) + "," + std::to_string(frame.size_bytes) + "," +
                    std::to_string(frame.time_ns) + "," + std::to_string(frame.delay_ns) + "\n";
        }
    }
    return text;
}

std::string written(const RecordedRun& run)
{
    if (run.layout == RecordLayout::page) {
        return written_by_page(run);
    }
    std::string text(report_header(run.arrivals == Arrivals::recorded ? ArrivalsColumn::written : ArrivalsColumn::omitted,
                                   run.send_time_columns));
    for (const StreamRecord& stream : run.streams) {
        if (!stream.source.empty()) {
            text += stream_start_line(stream.stream_idx, stream.source);
        }
    }
    std::string line;
    for (const StreamRecord& stream : run.streams) {
        SendTimeLine judge;
        for (size_t i = 0; i < stream.frames.size(); ++i) {
            const PlayedFrame& frame = stream.frames[i];
            format_report_line(line, run.tag, frame.status, stream.stream_idx, i + 1, frame.size_bytes, frame.time_ns,
                               frame.delay_ns);
            if (run.arrivals == Arrivals::recorded) {
                append_arrival_column(line, frame.arrival_ns);
            }
            if (run.send_time_columns == SendTimeColumns::written) {
                const bool carried = frame.send_times == SendTimes::carried;
                append_send_time_columns(line, carried ? &frame.sent : nullptr,
                                         carried ? judge.judge(frame.sent, frame.status, frame.delay_ns)
                                                 : SendTimeLine::Judged{});
            }
            text += line;
        }
    }
    return text;
}

bool same(const RecordedRun& a, const RecordedRun& b)
{
    if (a.layout != b.layout || a.tag != b.tag || a.arrivals != b.arrivals ||
        a.send_time_columns != b.send_time_columns || a.period_ns != b.period_ns ||
        a.streams.size() != b.streams.size()) {
        return false;
    }
    for (size_t i = 0; i < a.streams.size(); ++i) {
        const StreamRecord& x = a.streams[i];
        const StreamRecord& y = b.streams[i];
        if (x.stream_idx != y.stream_idx || x.source != y.source || x.arrivals != y.arrivals || x.frames != y.frames) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto run = read(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!run) {
        return 0;
    }
    const auto again = read(written(*run));
    check(again.has_value() && same(*run, *again));
    return 0;
}
