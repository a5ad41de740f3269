// yux: parse the command line, run the chosen role, report, pick the exit status.
#include "liveview/metrics_server.hpp"
#include "liveview/webserver.hpp"
#include "main/analyze.hpp"
#include "main/command_line.hpp"
#include "common/errors.hpp"
#include "common/output.hpp"
#include "main/run_report.hpp"
#include "receiver/headless.hpp"
#include "sender/client.hpp"
#include "sender/udp_client.hpp"
#include "runtime/task_failure.hpp"
#include "common/timing_margins.hpp"
#include "common/wall_clock.hpp"
#include "stream_format/frame_format.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <future>
#include <thread>

namespace {

// A printed report means the run failed; scripts must see that.
constexpr int EXIT_REPORTED = 1;
constexpr int EXIT_FATAL = 101;

void print_report(const UserEducationError& error)
{
    write_stdout(report_text(error) + "\n");
}

int run_sender(SenderArgs args)
{
    if (args.transport == StreamTransport::udp) {
        auto sent = udp_client(std::move(args));
        if (!sent) {
            print_report(sent.error());
            return EXIT_REPORTED;
        }
        return 0;
    }
    auto result = client(std::move(args));
    if (!result) {
        print_report(result.error());
        return EXIT_REPORTED;
    }
    // A stream cut short is not a finished run: scripts must see which signal ended it.
    if (result->end == SenderEnd::stopped) {
        return 128 + result->signal_number;
    }
    return 0;
}

// A headless run's figures are judged and written even when some streams
// broke off; the report of those comes last, and its status wins.
int run_headless_receiver(ReceiverCommand command)
{
    RunSettings settings{command.receiver.fps, command.receiver.initial_queue_depth, command.receiver.tag,
                         command.analysis.freeze_threshold_ns, std::nullopt};
    const uint64_t wall_start_ns = wall_clock_ns();
    // An fps without a period was refused before.
    const uint64_t period_ns = frame_period_ns(command.receiver.fps).value_or(0);
    const PlotSeries plots = command.analysis.html_path ? PlotSeries::kept : PlotSeries::skipped;
    auto result =
        run_headless(std::move(command.receiver), FreezeRule{command.analysis.freeze_threshold_ns}, plots);
    settings.wall_clock = WallClockSpan{wall_start_ns, wall_clock_ns()};
    if (!result) {
        print_report(result.error());
        return EXIT_REPORTED;
    }
    ReportOrigin origin;
    origin.source = "headless receiver";
    origin.period_ns = period_ns;
    auto verdict = conclude_run(settings, result->streams, command.analysis, std::move(origin));
    if (!verdict) {
        print_report(verdict.error());
        return EXIT_REPORTED;
    }
    if (result->incomplete) {
        print_report(*result->incomplete);
        return EXIT_REPORTED;
    }
    // With thresholds the verdict has failed for it already.
    if (result->streams.empty() && !verdict->checked) {
        print_report(UserEducationError{
            "The receiver ended before any stream arrived: nothing was measured.",
            "Start the sender with this receiver's address and the port of the \"Listening on\" line, and make "
            "sure that nothing between them (a firewall, a NAT) drops the connection.",
        });
        return EXIT_REPORTED;
    }
    return verdict->pass() ? 0 : EXIT_VERDICT_FAILED;
}

int run_analysis(const AnalyzeCommand& command)
{
    auto status = run_analyze(command);
    if (!status) {
        print_report(status.error());
        return EXIT_REPORTED;
    }
    return *status;
}

// Webserver on its own thread, the live view thread; a fatal
// failure there is described by that thread and reported here. Headless, the
// receiver runs once, right here.
int run_receiver(ReceiverCommand command)
{
    // Refused here once for both modes: a live view would otherwise open a
    // page whose receiver cannot start.
    if (!frame_period_ns(command.receiver.fps)) {
        print_report(UserEducationError{no_frame_period_text(command.receiver.fps, "play a stream out"),
                                        fps_range_advice()});
        return EXIT_REPORTED;
    }
    // Serves from here until the run ends, on a thread of its own.
    std::unique_ptr<MetricsServer> metrics_server;
    if (command.metrics_address) {
        auto metrics =
            std::make_shared<ReceiverMetrics>(FreezeRule{command.analysis.freeze_threshold_ns}, command.receiver.tag);
        auto started = MetricsServer::start(*command.metrics_address, metrics);
        if (!started) {
            print_report(started.error());
            return EXIT_REPORTED;
        }
        metrics_server = std::move(*started);
        write_stderr("Metrics on http://" + metrics_server->address() + "/metrics\n");
        command.receiver.metrics = std::move(metrics);
    }
    if (command.mode == ReceiverMode::headless) {
        return run_headless_receiver(std::move(command));
    }
    ReceiverArgs args = std::move(command.receiver);
    const LiveViewArgs live_view{command.mode == ReceiverMode::live_view_no_browser ? PageOpening::address_printed
                                                                                   : PageOpening::in_browser};
    std::promise<bool> ended_normally;
    std::future<bool> outcome = ended_normally.get_future();
    std::thread live_view_thread;
    try {
        live_view_thread = std::thread([args = std::move(args), live_view, done = std::move(ended_normally)]() mutable {
            try {
                webserver(std::move(args), live_view);
                done.set_value(true);
            } catch (...) {
                write_stderr(describe_failure(std::current_exception()) + "\n");
                done.set_value(false);
            }
        });
    } catch (const std::system_error& error) {
        throw FatalError(std::string("failed to spawn thread: ") + error.what());
    }
    live_view_thread.join();
    if (!outcome.get()) {
        print_report(UserEducationError{"Any { .. }", "This is likely a bug, please report."});
        return EXIT_REPORTED;
    }
    return 0;
}

// The lines printed before a failure come before its description.
void flush_before_failure() noexcept
{
    try {
        flush_stdout();
    } catch (...) {
    }
}

int run(int argc, char** argv)
{
    try {
        CommandLine command_line = parse_command_line(argc, argv);
        if (auto* exit_request = std::get_if<ExitRequest>(&command_line)) {
            write_stdout(exit_request->out);
            write_stderr(exit_request->err);
            return exit_request->status;
        }
        if (auto* sender = std::get_if<SenderArgs>(&command_line)) {
            sender->sleep_margin_ns = margin_ns("YUX_SLEEP_MARGIN_NS", SLEEP_MARGIN_NS);
            const char* stamps = std::getenv("YUX_TRANSMIT_STAMPS");
            if (stamps != nullptr && std::string_view(stamps) == "off") {
                sender->transmit_stamps = TransmitStamps::off;
            }
            if (const char* block = std::getenv("YUX_SEND_TIMES"); block && std::string_view(block) == "off") {
                sender->send_block = SendBlockWriting::omitted;
            }
            return run_sender(std::move(*sender));
        }
        if (auto* analyze = std::get_if<AnalyzeCommand>(&command_line)) {
            return run_analysis(*analyze);
        }
        auto& receiver = std::get<ReceiverCommand>(command_line);
        receiver.receiver.coarse_margin_ns = margin_ns("YUX_COARSE_MARGIN_NS", COARSE_MARGIN_NS);
        return run_receiver(std::move(receiver));
    } catch (...) {
        flush_before_failure();
        write_stderr(describe_failure(std::current_exception()) + "\n");
        return EXIT_FATAL;
    }
}

}  // namespace

// Every stream holds a descriptor: a receiver of many streams must not stop
// at the usual soft limit (1024) where the hard limit allows more.
void raise_descriptor_limit() noexcept
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int main(int argc, char** argv)
{
    raise_descriptor_limit();
    const int status = run(argc, argv);
    // Lines are written by a thread of their own: all of them go out before
    // the status does.
    int final_status = status;
    try {
        flush_stdout();
    } catch (const std::exception& error) {
        write_stderr(std::string(error.what()) + "\n");
        final_status = status == 0 ? EXIT_FATAL : status;
    }
    // Diagnostics too, but for a bounded time: a standard error nobody reads
    // must not keep a finished program alive.
    flush_stderr();
    return final_status;
}
