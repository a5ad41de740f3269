#include "main/analyze.hpp"

#include "analysis/recorded_output.hpp"
#include "common/output.hpp"
#include "main/run_report.hpp"
#include "stream_format/frame_format.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

const char* const HOW_TO_RECORD =
    "analyze reads what one run of `yux receiver` printed on standard output, saved as it was (yux receiver ... "
    "> run.csv) or piped in with -; record with --arrivals for the buffer table.";

// The input's file descriptor, closed on the way out unless it is stdin.
class Input {
public:
    explicit Input(int fd) : fd_(fd) {}
    ~Input()
    {
        if (fd_ > 0) {
            ::close(fd_);
        }
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string name_of(const std::string& path)
{
    return path == "-" ? std::string("standard input") : path;
}

UserEducationError unreadable(const std::string& path, const std::string& why)
{
    return {name_of(path) + " cannot be analyzed: " + why, HOW_TO_RECORD};
}

std::expected<RecordedRun, UserEducationError> read_recording(const std::string& path)
{
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(UserEducationError{
            "Could not open " + path + ": " + io_error_text(std::error_code(errno, std::system_category())),
            "Give the path of a file holding a receiver's standard output, or - to read standard input.",
        });
    }
    Input input(fd);
    RecordedOutputReader reader;
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const ssize_t got = ::read(input.fd(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(UserEducationError{
                "Could not read " + name_of(path) + ": " +
                    io_error_text(std::error_code(errno, std::system_category())),
                "Give the path of a file holding a receiver's standard output, or - to read standard input.",
            });
        }
        if (got == 0) {
            break;
        }
        if (auto added = reader.add_bytes(std::string_view(chunk.data(), static_cast<size_t>(got))); !added) {
            return std::unexpected(unreadable(path, added.error()));
        }
    }
    auto run = reader.finish();
    if (!run) {
        return std::unexpected(unreadable(path, run.error()));
    }
    if (run->cut_line) {
        const std::string cut = std::to_string(*run->cut_line);
        write_stderr("warning: " + name_of(path) + ": line " + cut +
                     " ends without a line feed, cut where the receiver stopped writing; it is left out, and the run "
                     "is analyzed up to line " + std::to_string(*run->cut_line - 1) + "\n");
    }
    return std::move(*run);
}

// Summary lines queued for standard output before analyze waits for them to
// be written: the writer's own bound (64 MiB) is sized for a live run's
// lines, beside which a recording of many streams would hold as much again.
constexpr size_t STDOUT_BATCH_BYTES = 1 << 20;

// The frame rate whose period is period_ns, when only one has it.
std::optional<uint64_t> fps_of(uint64_t period_ns)
{
    if (period_ns == 0) {
        return std::nullopt;
    }
    const uint64_t highest = 1'000'000'000ULL / period_ns;
    const uint64_t lowest = 1'000'000'000ULL / (period_ns + 1) + 1;
    return lowest == highest ? std::optional<uint64_t>(highest) : std::nullopt;
}

}  // namespace

std::expected<int, UserEducationError> run_analyze(const AnalyzeCommand& command)
{
    auto run = read_recording(command.input_path);
    if (!run) {
        return std::unexpected(std::move(run.error()));
    }
    std::optional<uint64_t> fps;
    uint64_t period_ns = 0;
    if (command.fps) {
        const auto given_period_ns = frame_period_ns(*command.fps);
        if (!given_period_ns) {
            return std::unexpected(UserEducationError{
                no_frame_period_text(*command.fps, "replay a recording"),
                "Give --fps the receiver's own value, from 1 to " + std::to_string(MAX_FPS) + ".",
            });
        }
        fps = command.fps;
        period_ns = *given_period_ns;
        if (run->period_ns && *run->period_ns != period_ns) {
            return std::unexpected(UserEducationError{
                name_of(command.input_path) + " was played at a frame period of " + std::to_string(*run->period_ns) +
                    " ns, not the " + std::to_string(period_ns) + " ns of --fps " + std::to_string(*command.fps) + ".",
                "Leave --fps out: the recording tells its frame rate when a stream played two frames.",
            });
        }
    } else if (run->period_ns) {
        period_ns = *run->period_ns;
        fps = fps_of(period_ns);
    } else {
        for (const StreamRecord& stream : run->streams) {
            if (!stream.frames.empty()) {
                return std::unexpected(UserEducationError{
                    "The frame rate of " + name_of(command.input_path) +
                        " cannot be told: no stream of it played two frames.",
                    "Give the receiver's frame rate with --fps.",
                });
            }
        }
    }

    const FreezeRule rule{command.analysis.freeze_threshold_ns};
    std::vector<StreamFigures> streams;
    streams.reserve(run->streams.size());
    // Only the plotted streams' series are made, and kept while they are.
    PlotChoice plots;
    size_t queued_bytes = 0;
    for (StreamRecord& record : run->streams) {
        streams.push_back(compute_stream_figures(record, period_ns, rule));
        StreamFigures& figures = streams.back();
        if (command.analysis.html_path && figures.frames > 0 && plots.wants(figures.delay_p99_ns)) {
            figures.series = std::make_unique<StreamSeries>(stream_series(record, period_ns, rule));
        }
        if (const auto dropped = plots.add(streams.size() - 1, figures.frames, figures.delay_p99_ns)) {
            streams[*dropped].series.reset();
        }
        record = StreamRecord{};
        const std::string lines = summary_line(run->tag, figures) + buffer_lines(run->tag, figures, period_ns);
        write_stdout(lines);
        // Nothing here is timed, so waiting for the writer costs nothing.
        queued_bytes += lines.size();
        if (queued_bytes >= STDOUT_BATCH_BYTES) {
            flush_stdout();
            queued_bytes = 0;
        }
    }
    const RunSettings settings{fps, std::nullopt, run->tag, command.analysis.freeze_threshold_ns, std::nullopt};
    ReportOrigin origin;
    origin.source = name_of(command.input_path);
    if (period_ns != 0) {
        origin.period_ns = period_ns;
    }
    struct stat status{};
    if (command.input_path != "-" && ::stat(command.input_path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        origin.recorded_at = utc_text(std::chrono::system_clock::from_time_t(status.st_mtime));
    }
    auto verdict = conclude_run(settings, streams, command.analysis, std::move(origin));
    if (!verdict) {
        return std::unexpected(std::move(verdict.error()));
    }
    return verdict->pass() ? 0 : EXIT_VERDICT_FAILED;
}
