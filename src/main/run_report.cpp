/*
 * Ends a run by judging its streams, printing the verdict lines and then writing the JSON and HTML
 * files that have a path. The verdict is printed before a file is opened, so a failed write still
 * leaves it on standard output; a failed JSON write also skips the HTML. Both documents reach disk
 * through one helper that hands their writer a sink.
 */
#include "main/run_report.hpp"

#include "common/output.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>

namespace {

// Writes what write hands its sink to path, as it comes: a report of many
// streams is never held whole.
std::expected<void, std::error_code> write_file(const std::string& path,
                                                const std::function<void(const TextSink&)>& write)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    bool written = true;
    int write_errno = 0;
    // The sink cannot tell its writer to stop, so after a first failure it drops the later pieces.
    // errno is saved at once, before another call can change it.
    write([&](std::string_view piece) {
        if (written && std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
            written = false;
            write_errno = errno;
        }
    });
    // fclose flushes what is still buffered, so a full disk may show only here. It stands first in
    // the condition so that the file is closed even after a failed write.
    if (std::fclose(file) != 0 || !written) {
        return std::unexpected(std::error_code(written ? errno : write_errno, std::system_category()));
    }
    return {};
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // A four-digit year gives 20 characters and a terminator; strftime returns the length without
    // the terminator.
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
}

std::expected<Verdict, UserEducationError> conclude_run(const RunSettings& settings,
                                                        std::span<const StreamFigures> streams,
                                                        const AnalysisArgs& analysis, ReportOrigin origin)
{
    Verdict verdict = judge(streams, analysis.thresholds);
    write_stdout(verdict_lines(verdict));
    if (analysis.json_path) {
        const auto document = [&](const TextSink& sink) {
            write_json_document(settings, streams, verdict, 2, sink);
            sink("\n");
        };
        if (auto written = write_file(*analysis.json_path, document); !written) {
            return std::unexpected(UserEducationError{
                "Could not write the JSON file " + *analysis.json_path + ": " + io_error_text(written.error()),
                "Give --json a path in a folder that exists and that you may write to.",
            });
        }
    }
    if (analysis.html_path) {
        origin.written_at = utc_text(std::chrono::system_clock::now());
        const auto page = [&](const TextSink& sink) { write_html_report(origin, settings, streams, verdict, sink); };
        if (auto written = write_file(*analysis.html_path, page); !written) {
            return std::unexpected(UserEducationError{
                "Could not write the HTML report " + *analysis.html_path + ": " + io_error_text(written.error()),
                "Give --html a path in a folder that exists and that you may write to.",
            });
        }
    }
    // A broken threshold is still a successful return: callers read it from the verdict.
    return verdict;
}
