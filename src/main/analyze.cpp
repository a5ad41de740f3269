#include "main/analyze.hpp"

#include "analysis/recorded_output.hpp"
#include "common/output.hpp"
#include "main/run_report.hpp"
#include "stream_format/frame_format.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Advice for input that was read but refused by the reader; failures to open or read carry advice
// of their own.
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
    // A copy would close the same descriptor a second time, perhaps after the system had given its
    // number to another file.
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Only the exact text "-" means standard input, here and in read_recording, so a file of that name
// needs a path such as ./-.
std::string name_of(const std::string& path)
{
    return path == "-" ? std::string("standard input") : path;
}

UserEducationError unreadable(const std::string& path, const std::string& why)
{
    return {name_of(path) + " cannot be analyzed: " + why, HOW_TO_RECORD};
}

// Whether a later run's header followed the run.
enum class LaterRuns { none, follow };

using RunAnalysis = std::function<std::expected<void, UserEducationError>(RecordedRun run, LaterRuns later)>;

// Reads the recording at path, handing each run to analyze_run as soon as
// the next header ends it, and the last (or the chosen) one at the end.
std::expected<void, UserEducationError> read_recording(const AnalyzeCommand& command, const RunAnalysis& analyze_run)
{
    const std::string& path = command.input_path;
    const int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(UserEducationError{
            "Could not open " + path + ": " + io_error_text(std::error_code(errno, std::system_category())),
            "Give the path of a file holding a receiver's standard output, or - to read standard input.",
        });
    }
    Input input(fd);
    RecordedOutputReader reader(command.run);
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
        const auto added = reader.add_bytes(std::string_view(chunk.data(), static_cast<size_t>(got)));
        // The runs before a line that cannot be read are analyzed first.
        for (RecordedRun& run : reader.take_ended_runs()) {
            if (auto analyzed = analyze_run(std::move(run), LaterRuns::follow); !analyzed) {
                return analyzed;
            }
        }
        if (!added) {
            return std::unexpected(unreadable(path, added.error()));
        }
    }
    if (command.run && *command.run > reader.runs_seen()) {
        const uint64_t runs = reader.runs_seen();
        return std::unexpected(UserEducationError{
            name_of(path) + " holds " + std::to_string(runs) + (runs == 1 ? " receiver run" : " receiver runs") +
                " (one per report header), so there is no run " + std::to_string(*command.run) + ".",
            runs == 0 ? std::string(HOW_TO_RECORD)
                      : "Give --run a number from 1 to " + std::to_string(runs) + ", or leave it out.",
        });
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
    return analyze_run(std::move(*run), LaterRuns::none);
}

// Summary lines queued for standard output before analyze waits for them to
// be written: the writer's own bound (64 MiB) is sized for a live run's
// lines, beside which a recording of many streams would hold as much again.
constexpr size_t STDOUT_BATCH_BYTES = 1 << 20;

// The frame rate whose period is period_ns, when only one has it (the
// reader takes periods of frame rates only).
std::optional<FrameRate> rate_of(uint64_t period_ns)
{
    if (period_ns == 0) {
        return std::nullopt;
    }
    const uint64_t highest = 1'000'000'000ULL / period_ns;
    const uint64_t lowest = 1'000'000'000ULL / (period_ns + 1) + 1;
    if (lowest != highest) {
        return std::nullopt;
    }
    auto rate = FrameRate::from_fps(highest);
    return rate ? std::optional<FrameRate>(*rate) : std::nullopt;
}

// " (run N)" when the recording holds several runs.
std::string run_name(const RecordedRun& run)
{
    return run.number > 1 ? " (run " + std::to_string(run.number) + ")" : std::string();
}

// Sums up one run of the recording; its verdict, or why it cannot be.
std::expected<Verdict, UserEducationError> analyze_run(const AnalyzeCommand& command, RecordedRun* run)
{
    std::optional<FrameRate> fps;
    uint64_t period_ns = 0;
    if (command.fps) {
        fps = command.fps;
        period_ns = command.fps->period_ns();
        if (run->period_ns && *run->period_ns != period_ns) {
            return std::unexpected(UserEducationError{
                name_of(command.input_path) + run_name(*run) + " was played at a frame period of " +
                    std::to_string(*run->period_ns) + " ns, not the " + std::to_string(period_ns) + " ns of --fps " +
                    std::to_string(command.fps->per_second()) + ".",
                "Leave --fps out: the recording tells its frame rate when a stream played two frames.",
            });
        }
    } else if (run->period_ns) {
        period_ns = *run->period_ns;
        fps = rate_of(period_ns);
    } else {
        for (const StreamRecord& stream : run->streams) {
            if (!stream.frames.empty()) {
                return std::unexpected(UserEducationError{
                    "The frame rate of " + name_of(command.input_path) + run_name(*run) +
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
        StreamConclusion conclusion = sum_up_stream(run->tag, record, period_ns, rule, [&](const StreamFigures& f) {
            const bool plotted = command.analysis.html_path && f.frames > 0 && plots.wants(f.delay_p99_ns);
            return plotted ? PlotSeries::kept : PlotSeries::skipped;
        });
        streams.push_back(std::move(conclusion.figures));
        const StreamFigures& figures = streams.back();
        if (const auto dropped = plots.add(streams.size() - 1, figures.frames, figures.delay_p99_ns)) {
            streams[*dropped].series.reset();
        }
        record = StreamRecord{};
        const std::string& lines = conclusion.lines;
        write_stdout(lines);
        // Nothing here is timed, so waiting for the writer costs nothing.
        queued_bytes += lines.size();
        if (queued_bytes >= STDOUT_BATCH_BYTES) {
            flush_stdout();
            queued_bytes = 0;
        }
    }
    const std::optional<uint64_t> fps_number = fps ? std::optional<uint64_t>(fps->per_second()) : std::nullopt;
    const RunSettings settings{fps_number, std::nullopt, run->tag, command.analysis.freeze_threshold_ns, std::nullopt};
    ReportOrigin origin;
    origin.source = name_of(command.input_path);
    if (period_ns != 0) {
        origin.period_ns = period_ns;
    }
    struct stat status{};
    if (command.input_path != "-" && ::stat(command.input_path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        origin.recorded_at = utc_text(std::chrono::system_clock::from_time_t(status.st_mtime));
    }
    return conclude_run(settings, streams, command.analysis, std::move(origin));
}

}  // namespace

std::expected<int, UserEducationError> run_analyze(const AnalyzeCommand& command)
{
    bool every_run_passed = true;
    const auto analyze_one = [&](RecordedRun run, LaterRuns later) -> std::expected<void, UserEducationError> {
        const bool several = !command.run && (run.number > 1 || later == LaterRuns::follow);
        if (several && (command.analysis.json_path || command.analysis.html_path)) {
            // Known at the second header, before any run was printed.
            return std::unexpected(UserEducationError{
                name_of(command.input_path) + " holds more than one receiver run (a report header begins each, "
                    "as a live view restarted from its page prints), and a JSON or HTML file holds the figures of "
                    "one.",
                "Choose the run with --run N (1 for the first), or leave --json and --html out to analyze every "
                "run in turn.",
            });
        }
        if (several) {
            write_stdout("RUN," + std::to_string(run.number) + ",from line " + std::to_string(run.first_line) + "\n");
        }
        auto verdict = analyze_run(command, &run);
        if (!verdict) {
            return pass_up(verdict);
        }
        every_run_passed = every_run_passed && verdict->pass();
        return {};
    };
    if (auto analyzed = read_recording(command, analyze_one); !analyzed) {
        return pass_up(analyzed);
    }
    return every_run_passed ? 0 : EXIT_VERDICT_FAILED;
}
