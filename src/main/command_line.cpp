#include "main/command_line.hpp"

#include "main/output_paths.hpp"
#include "main/sender_values.hpp"
#include "main/source_address.hpp"

#include "analysis/verdict.hpp"
#include "common/decimal_number.hpp"
#include "common/socket_address.hpp"
#include "common/text_checks.hpp"
#include "common/read_text_file.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace {

const char* const HELP_HINT = "For more information, try '--help'.\n";

// A rejected command line, raised by the record-building step after parsing.
struct CommandLineError {
    // Not derived from std::exception, so only the handler at the end of parse_command_line takes
    // it; the build functions have to run inside that try block.
    std::string message;
};

std::string usage_of(const CLI::App& app, const std::string& name)
{
    // The name is passed in because a subcommand knows only its own: callers give "yux sender",
    // not "sender", to get the full line.
    return CLI::Formatter().make_usage(&app, name);
}

// "error: ..." then the usage line of the command it concerns
// and a hint to ask for help.
std::string error_text(const std::string& message, const std::string& usage)
{
    return "error: " + message + "\n\n" + usage + "\n" + HELP_HINT;
}

// Accepts only decimal digits of a value from min to max.
CLI::Validator unsigned_decimal_from(uint64_t min, uint64_t max)
{
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            uint64_t value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (!digits_only || error != std::errc() || end != text.data() + text.size() || value < min ||
                value > max) {
                return "invalid value '" + text + "': expected a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max);
            }
            return {};
        },
        "", "");
}

// Accepts only decimal digits of a value up to max. The
// parser's own conversion would take "-1" as 2^64-1 and "0x10" as 16.
CLI::Validator unsigned_decimal(uint64_t max)
{
    // CLI11 takes an empty result as acceptance and any other text as the error message. The two
    // empty strings at the end are the validator's description and name, so it adds nothing to the
    // help.
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            // from_chars reports values beyond 64 bits as an error, and the comparison with max
            // covers narrower limits. With max 4294967295, "4294967296" is refused, "007" passes
            // as 7 and an empty text is refused.
            const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            uint64_t value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (!digits_only || error != std::errc() || end != text.data() + text.size() || value > max) {
                return "invalid value '" + text + "': expected a whole number from 0 to " + std::to_string(max);
            }
            return {};
        },
        "", "");
}

// A run's number: runs are counted from 1.
CLI::Validator run_number()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (std::string refused = unsigned_decimal(std::numeric_limits<uint64_t>::max())(text); !refused.empty() || text != "0") {
                return refused;
            }
            return "invalid value '0': runs are counted from 1";
        },
        "", "");
}

// A tag is printed in front of every report line; a line
// break in it would forge lines of its own.
CLI::Validator single_line_tag()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (auto refused = tag_problem(text)) {
                return *refused;
            }
            return {};
        },
        "", "");
}

CLI::Validator decimal_number()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The parsed number is dropped here. build_sender parses the same text again with the
            // same function and takes the result without a test, which holds only while both use
            // this parser.
            if (!parse_decimal_number(text)) {
                return "invalid value '" + text + "': expected a decimal number such as 5, 2.5 or 1e3";
            }
            return {};
        },
        "", "");
}

// A duration, or 0 for none.
CLI::Validator stall_timeout()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text == "0") {
                return {};
            }
            auto parsed = parse_duration_ns(text);
            return parsed ? std::string() : parsed.error();
        },
        "", "");
}

CLI::Validator listen_address()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            auto address = parse_socket_address(text);
            return address ? std::string() : address.error();
        },
        "", "");
}

// A validator from a parser of the analysis: its message when it refuses.
template <typename Parse>
CLI::Validator parsed_by(Parse parse)
{
    // Parse must return something like std::expected with a string as its error, as the message is
    // handed to CLI11 unchanged.
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            auto parsed = parse(text);
            return parsed ? std::string() : parsed.error();
        },
        "", "");
}

// A duration, or 0 for none (no unit needed for nothing).
std::expected<uint64_t, std::string> parse_duration_or_zero_ns(std::string_view text)
{
    return text == "0" ? std::expected<uint64_t, std::string>(0) : parse_duration_ns(text);
}

// Has no way to report an error: a text without leading digits gives 0. Call it only on text that
// passed unsigned_decimal or on a default written in RawValues.
uint64_t to_u64(const std::string& text)
{
    uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// This default does not pass through the listen_address validator, yet build_receiver dereferences
// its parse without a test, so socket_address_text must yield text that parse_socket_address
// accepts.
const std::string DEFAULT_LISTEN = socket_address_text(ReceiverArgs{}.listen);

// The upper limit for the options that build_sender casts to uint32_t, so those casts lose
// nothing.
constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// The raw texts of every option, converted only once the whole line parsed.
struct RawValues {
    std::string receiver_fps, initial_queue_depth, streams = "1", tag, listen = DEFAULT_LISTEN, stall_timeout;
    std::string transport;
    bool headless = false, no_browser = false;
    std::string receiver_address, sender_fps, bitrate_spec, frames = "30", sender_stall_timeout = "30s";
    bool binary_units = false;
    std::string frame_table_source, i_period, i_size_mult, i_frame_index = "0", script_frame_table_source;
    std::string first_frame_index = "0";
    std::string time, parallel, stagger, dscp, congestion, bind, sender_json;
    std::vector<std::string> help_topics;
    bool arrivals = false;
    bool send_times = false;
    std::string metrics;  // empty: no metrics endpoint
    // Options that judge a finished run, of `receiver --headless` and of `analyze`.
    struct Analysis {
        std::string freeze_ms, max_delay_p99, max_delayed, max_freezes, json, html, max_lost;
    } receiver_analysis, analyze_analysis;
    std::string analyze_input, analyze_fps, analyze_run;
    bool sender_udp = false, receiver_udp = false;
    std::string packet_size = std::to_string(DEFAULT_PACKET_SIZE_BYTES), pacing_rate, loss_after;
};

// The option records of the command definition, kept to read the result.
struct Definition {
    // The options keep references into raw, and the pointers below refer to objects the app owns,
    // so a Definition has to stay in place from define until the result is built.
    CLI::App app{"Simulate video streams", "yux"};
    CLI::App* receiver = nullptr;
    CLI::App* sender = nullptr;
    CLI::App* help = nullptr;
    CLI::App* analyze = nullptr;
    CLI::Option_group* file_group = nullptr;
    CLI::Option_group* model_group = nullptr;
    CLI::Option_group* script_group = nullptr;
    CLI::Option* i_period = nullptr;
    CLI::Option* i_size_mult = nullptr;
    RawValues raw;
};

// An option taking exactly one value, given at most once.
CLI::Option* add_value(CLI::App* app, const std::string& name, std::string& target, const std::string& value_name,
                       const std::string& help)
{
    // The parser writes to target later, during the parse, so target must live until then.
    // Repeated options are normally reported earlier by check_words, which also tells how often
    // they were given.
    return app->add_option(name, target, help)
        ->type_name(value_name)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->expected(1);
}

// The largest count of milliseconds that still fits 64 bits in nanoseconds: 18446744073709. It
// keeps the multiplication in build_analysis from overflowing.
constexpr uint64_t MAX_FREEZE_MS = UINT64_MAX / 1'000'000;

// The options that sum up and judge a finished run; each needs `needs` when given.
void define_analysis(CLI::App* app, RawValues::Analysis& raw, CLI::Option* needs)
{
    CLI::Option* options[] = {
        add_value(app, "--freeze-ms", raw.freeze_ms, "FREEZE_MS",
                  "Count a gap of at least this many milliseconds between shown frames as a freeze, instead of "
                  "the adaptive rule (at least 3 × and 150 ms more than the mean of the last 30 gaps)")
            ->check(unsigned_decimal(MAX_FREEZE_MS)),
        add_value(app, "--max-delay-p99", raw.max_delay_p99, "DURATION",
                  "Fail with exit status 3 when a stream's 99th-percentile frame delay is above this, e.g. 50ms "
                  "or 800us")
            ->check(parsed_by(parse_duration_ns)),
        add_value(app, "--max-delayed", raw.max_delayed, "PERCENT",
                  "Fail with exit status 3 when more than this share of a stream's frames is DELAYED, e.g. 0.5%")
            ->check(parsed_by(parse_percent_ppm)),
        add_value(app, "--max-freezes", raw.max_freezes, "N",
                  "Fail with exit status 3 when a stream freezes more often than this")
            ->check(unsigned_decimal(U64_MAX)),
        add_value(app, "--max-lost", raw.max_lost, "PERCENT",
                  "Fail with exit status 3 when more than this share of a stream's frames is LOST (over UDP), "
                  "e.g. 0.1%")
            ->check(parsed_by(parse_percent_ppm)),
        add_value(app, "--json", raw.json, "FILE",
                  "Also write the streams' figures, buffer tables and the verdict to FILE as one JSON document"),
        add_value(app, "--html", raw.html, "FILE",
                  "Also write a report with the streams' plots, figures and verdict to FILE as one HTML page "
                  "that opens without a network"),
    };
    if (needs != nullptr) {
        for (CLI::Option* option : options) {
            option->needs(needs);
        }
    }
}

void define(Definition& d)
{
    RawValues& raw = d.raw;
    d.app.set_version_flag("-V,--version", std::string("yux ") + YUX_VERSION);
    d.app.require_subcommand(1);

    d.receiver = d.app.add_subcommand("receiver", "Wait for a stream");
    add_value(d.receiver, "--fps", raw.receiver_fps, "FPS", "Pull frames at this frequency")
        ->required()
        ->check(unsigned_decimal(U64_MAX));
    add_value(d.receiver, "--initial-queue-depth", raw.initial_queue_depth, "INITIAL_QUEUE_DEPTH",
              "Wait for this many frames to fill up before starting the stream")
        ->required()
        ->check(unsigned_decimal(U64_MAX));
    add_value(d.receiver, "--streams", raw.streams, "STREAMS",
              "How many streams to accept before exiting. Exits when the last stream closes")
        ->default_str("1")
        ->check(unsigned_decimal(U64_MAX));
    add_value(d.receiver, "--tag", raw.tag, "TAG",
              "Identifier printed before log lines to simplify further processing by other scripts. Usually a CSV "
              "list")
        ->check(single_line_tag());
    add_value(d.receiver, "--listen", raw.listen, "ADDRESS",
              "Address and port to accept streams on: IPV4:PORT, or [IPV6]:PORT, where [::] takes IPv4 peers "
              "too. Port 0 picks a free port. The address listened on is printed on standard error")
        ->default_str(DEFAULT_LISTEN)
        ->check(listen_address());

    add_value(d.receiver, "--stall-timeout", raw.stall_timeout, "DURATION",
              "End a stream from which nothing arrived for this long as broken off, e.g. 30s or 500ms; 0 waits "
              "for ever. Default: 30s with --headless, 0 with the live view")
        ->check(stall_timeout());
    add_value(d.receiver, "--metrics", raw.metrics, "ADDRESS",
              "Serve the streams' figures for Prometheus at http://ADDRESS/metrics while the receiver runs: "
              "IPV4:PORT or [IPV6]:PORT (127.0.0.1:9464 for this machine only, 0.0.0.0:9464 for every host). Port "
              "0 picks a free port, printed on standard error")
        ->check(listen_address());

    auto* headless =
        d.receiver
            ->add_flag("--headless", raw.headless,
                       "Run without the live view: print the report lines and a summary per stream, exit when the "
                       "last stream closes")
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->disable_flag_override();
    d.receiver
        ->add_flag("--no-browser", raw.no_browser,
                   "Print the live view's address on standard error instead of opening it in a browser")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override()
        ->excludes(headless);
    d.receiver
        ->add_flag("--arrivals", raw.arrivals,
                   "End every frame line with frame_arrival_ns: when the frame's last byte arrived, in nanoseconds "
                   "from its stream's playout start (negative when it was queued before)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    d.receiver
        ->add_flag("--send-times", raw.send_times,
                   "End every TCP frame line with the send times its frame carried: frame_write_start_wall_ns, "
                   "frame_owd_ns, frame_owd_var_ns, frame_send_late_ns, tcp_retransmissions, tcp_notsent_bytes, "
                   "tcp_rtt_us and a DELAYED frame's frame_cause (empty when the frame carried none)")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    d.receiver
        ->add_flag("--udp", raw.receiver_udp,
                   "Take streams of UDP datagrams on the --listen port instead of TCP connections; frames still "
                   "incomplete at their deadline are LOST. The same as --transport udp")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    add_value(d.receiver, "--transport", raw.transport, "LIST",
              "What to take streams over on the --listen port number: tcp, udp, or tcp,udp for both at once "
              "(they share the stream numbers and --streams)")
        ->default_str("tcp")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                return text == "tcp" || text == "udp" || text == "tcp,udp" || text == "udp,tcp"
                           ? std::string()
                           : "invalid value '" + text + "': expected tcp, udp or tcp,udp";
            },
            "", ""));
    add_value(d.receiver, "--loss-after", raw.loss_after, "DURATION",
              "For UDP streams: give a frame up as LOST this long after the player reached it, e.g. 100ms "
              "(default: 3 frame periods)")
        ->check(parsed_by(parse_duration_ns));
    define_analysis(d.receiver, raw.receiver_analysis, headless);

    d.sender = d.app.add_subcommand("sender", "Start a stream towards an already running receiver");
    d.sender->add_option("RECEIVER_ADDRESS", raw.receiver_address, "IP address of the started Yux receiver")
        ->type_name("")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    add_value(d.sender, "--fps", raw.sender_fps, "FPS", "Push frames at this frequency")
        ->required()
        ->check(unsigned_decimal(U64_MAX));
    add_value(d.sender, "--bitrate", raw.bitrate_spec, "BITRATE_SPEC",
              "Average bitrate over time in bits per second. Must have one of the \"K\", \"M\", and \"G\" "
              "multipliers, e.g. 3.5M")
        ->required();
    auto* frames = add_value(d.sender, "--frames", raw.frames, "FRAMES", "Total number of frames to send before exiting")
                       ->default_str("30")
                       ->check(unsigned_decimal(U32_MAX));
    add_value(d.sender, "--time", raw.time, "DURATION",
              "Send for this long instead of a number of frames, e.g. 30s, 5m or 2h: the frames that fit in it at "
              "--fps (their number is printed at the start)")
        ->check(parsed_by(parse_run_duration_ns))
        ->excludes(frames);
    add_value(d.sender, "--stall-timeout", raw.sender_stall_timeout, "DURATION",
              "End the stream as broken when the receiver takes no byte of it for this long, e.g. 30s or 500ms; "
              "0 waits for ever")
        ->default_str("30s")
        ->check(parsed_by(parse_duration_or_zero_ns));
    d.sender
        ->add_flag("--binary-units", raw.binary_units,
                   "Use binary units instead of the default decimal units: K = 1024, etc")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    auto* parallel =
        add_value(d.sender, "--parallel", raw.parallel, "N",
                  "Send N streams at once, each on its own connection with its own pacing, all on one clock; "
                  "every line starts with its stream's number (from 0), and a SUMMARY of all streams ends the run")
            ->check(unsigned_decimal_from(1, MAX_PARALLEL_STREAMS));
    add_value(d.sender, "--stagger", raw.stagger, "DURATION",
              "With --parallel: start each stream this long after the one before, e.g. 100ms")
        ->check(parsed_by(parse_run_duration_ns))
        ->needs(parallel);
    add_value(d.sender, "--dscp", raw.dscp, "CLASS",
              "Mark the stream's packets with this DSCP class: a name such as EF, AF41 or CS5, or a number from 0 "
              "to 63 (networks may rewrite or clear it)")
        ->check(parsed_by(parse_dscp));
    add_value(d.sender, "--congestion", raw.congestion, "NAME",
              "TCP congestion control of the connections, e.g. reno, cubic or bbr; one the kernel allows (listed "
              "in /proc/sys/net/ipv4/tcp_allowed_congestion_control)");
    add_value(d.sender, "--bind", raw.bind, "ADDRESS",
              "Send from this address of this machine, optionally with a port: 192.0.2.9, 192.0.2.9:5000, "
              "2001:db8::9 or [2001:db8::9]:5000")
        ->check(parsed_by(parse_bind_address));
    add_value(d.sender, "--json", raw.sender_json, "FILE",
              "Also write the run's settings, wall-clock start and end, each stream's account and the frame "
              "table to FILE as one JSON document");
    auto* sender_udp = d.sender
                           ->add_flag("--udp", raw.sender_udp,
                                      "Send each frame as UDP datagrams to a receiver started with --udp, instead "
                                      "of over a TCP connection")
                           ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                           ->disable_flag_override();
    add_value(d.sender, "--packet-size", raw.packet_size, "BYTES",
              "With --udp: the largest datagram, its 40-byte header included (UDP payload bytes)")
        ->default_str(std::to_string(DEFAULT_PACKET_SIZE_BYTES))
        ->check(unsigned_decimal(65'507))
        ->needs(sender_udp);
    add_value(d.sender, "--pacing-rate", raw.pacing_rate, "RATE",
              "With --udp: spread the packets of a frame at this bitrate (e.g. 10M, 2.5 times --bitrate) instead "
              "of sending them back to back")
        ->needs(sender_udp);

    d.file_group = d.sender->add_option_group("FileFrameTableArgs", "Frame size table from a file");
    add_value(d.file_group, "--frame-table", raw.frame_table_source, "FRAME_TABLE_SOURCE",
              "File containing a list of frame sizes separated by newlines. This is normalized to yield the "
              "correct bitrate specified by --bitrate");

    d.model_group = d.sender->add_option_group("ModelFrameTableArgs", "Frame size table of I-frames and P-frames");
    d.i_period = add_value(d.model_group, "--i-period", raw.i_period, "I_PERIOD",
                           "Period between I-frames, usually a multiple of FPS")
                     ->check(unsigned_decimal(U64_MAX));
    d.i_size_mult = add_value(d.model_group, "--i-size-multiplier", raw.i_size_mult, "I_SIZE_MULT",
                              "An I-frame is this much larger than a P-frame")
                        ->check(decimal_number());
    add_value(d.model_group, "--i-index", raw.i_frame_index, "I_FRAME_INDEX",
              "The first I-frame index, used to desync multiple senders so they don't all send I-frames at once. "
              "It is used internally modulo the I-frame interval, so the first I frame is always guaranteed to be "
              "sent in the first period")
        ->default_str("0")
        ->check(unsigned_decimal(U32_MAX));

    d.script_group = d.sender->add_option_group("ScriptFrameTableArgs", "Frame size table from a script");
    add_value(d.script_group, "--script-frame-table", raw.script_frame_table_source, "SCRIPT_FRAME_TABLE_SOURCE",
              "File containing Lua source code that outputs an array of frame relative sizes");

    // In a group of its own only so that help lists it after the three tables.
    auto* start_group = d.sender->add_option_group("FrameTableArgs", "Where a file or script table starts");
    add_value(start_group, "--first-frame-index", raw.first_frame_index, "FIRST_FRAME_INDEX",
              "Table index for the first frame to be transmitted. Useful for de-synchronizing multiple senders "
              "started simultaneously")
        ->default_str("0")
        ->check(unsigned_decimal(U32_MAX));

    d.analyze = d.app.add_subcommand(
        "analyze", "Sum up a recorded receiver output: summaries, freezes, the buffer it needed and a verdict");
    d.analyze
        ->add_option("input_path", raw.analyze_input,
                     "The receiver's standard output as recorded (with --arrivals for the buffer table); - for "
                     "standard input")
        ->type_name("FILE")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    add_value(d.analyze, "--fps", raw.analyze_fps, "FPS",
              "The receiver's --fps: checked against the recording, needed only when no stream of it played two "
              "frames")
        ->check(unsigned_decimal(U64_MAX));
    add_value(d.analyze, "--run", raw.analyze_run, "N",
              "Analyze only the N-th run (from 1) of a recording of several, one per report header, as a live "
              "view restarted from its page prints; without it, every run is analyzed in turn")
        ->check(run_number());
    define_analysis(d.analyze, raw.analyze_analysis, nullptr);

    d.help = d.app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    d.help->add_option("subcommand", raw.help_topics, "The subcommand whose help to print")->type_name("COMMAND");
}

std::string top_level_help(const Definition& d)
{
    return d.app.get_formatter()->make_help(&d.app, d.app.get_name(), CLI::AppFormatMode::Normal);
}

// The usage line of the deepest subcommand the parser got to.
std::string selected_usage(const Definition& d)
{
    for (const CLI::App* sub : {d.receiver, d.sender, d.analyze, d.help}) {
        if (sub->parsed()) {
            return usage_of(*sub, d.app.get_name() + " " + sub->get_name());
        }
    }
    return usage_of(d.app, d.app.get_name());
}

// What the parser lets through but the command line must refuse:
// arguments that are not UTF-8, and a value given to the --binary-units flag.
std::optional<std::string> precheck(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!is_valid_utf8(arg)) {
            return "invalid UTF-8 was detected in one or more arguments";
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") {
            break;
        }
        for (std::string_view flag : {"--binary-units=", "--headless=", "--no-browser=", "--arrivals=", "--send-times="}) {
            if (arg.starts_with(flag)) {
                return "unexpected value '" + std::string(arg.substr(flag.size())) + "' for '" +
                       std::string(flag.substr(0, flag.size() - 1)) + "' found; no more were expected";
            }
        }
    }
    return std::nullopt;
}

// The file name of the program's path, as usage lines show it.
std::string program_name(const char* path)
{
    // "/usr/bin/yux" gives "yux", and a text without a slash is kept whole. A null path or one
    // ending in a slash leaves nothing, so the fixed name steps in.
    const std::string_view text = path == nullptr ? "" : path;
    const std::string_view name = text.substr(text.rfind('/') == std::string_view::npos ? 0 : text.rfind('/') + 1);
    return name.empty() ? "yux" : std::string(name);
}

// " (did you mean 'x'?)" for the candidate nearest to word, if
// one is near enough to be a slip of the keyboard; else "".
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates)
{
    // First the nearest candidate is sought, the earlier one winning a tie. One edit is allowed,
    // or a third of the candidate's length if that is more: "reciver" is one edit from "receiver",
    // whose 8 letters allow 2, so it is suggested.
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance(word, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    // Short words such as -h are too close to every other short word.
    if (best.size() >= 4 && best_distance <= std::max<size_t>(1, best.size() / 3)) {
        return " (did you mean '" + best + "'?)";
    }
    // A word cut short, such as --script for --script-frame-table.
    std::vector<std::string> longer;
    // Only a single match is offered. "--max" begins three options of analyze, so it gets no hint,
    // and a word under four characters is not tried at all.
    for (const std::string& candidate : candidates) {
        if (word.size() >= 4 && candidate.starts_with(word)) {
            longer.push_back(candidate);
        }
    }
    return longer.size() == 1 ? " (did you mean '" + longer.front() + "'?)" : "";
}

// Every subcommand the command line defines, so that none is ever missed.
std::vector<std::string> subcommand_names(const Definition& d)
{
    std::vector<std::string> names;
    // The filter drops nameless entries, which are option groups and not commands a user can type.
    for (const CLI::App* sub : d.app.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })) {
        names.push_back(sub->get_name());
    }
    return names;
}

std::string unknown_subcommand(const Definition& d, const std::string& word)
{
    return "unknown subcommand '" + word + "'" + suggestion(word, subcommand_names(d));
}

// Every option of a command, those in its option groups included, by each
// of its names ("--fps", "-h").
std::map<std::string, const CLI::Option*> options_by_name(const CLI::App& app)
{
    // Two names of one option map to the same pointer, which lets check_words count "-h" and
    // "--help" together.
    std::map<std::string, const CLI::Option*> found;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            found["--" + name] = option;
        }
        for (const std::string& name : option->get_snames()) {
            found["-" + name] = option;
        }
    }
    // Options inside a group do not show up in the command's own list, so each group is searched
    // in turn. Without this, --frame-table would be called unknown.
    for (const CLI::App* group : app.get_subcommands([](const CLI::App* sub) { return sub->get_name().empty(); })) {
        found.merge(options_by_name(*group));
    }
    return found;
}

// "-x", "--xyz" or "--xyz=v"; not "-", "-1" or "-.5",
// which are values.
bool looks_like_option(std::string_view arg)
{
    // The size is tested first because arg[1] is read after it. "--" passes as well, so callers
    // must test for it beforehand.
    return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

struct WordError {
    // The usage line travels with the message because only the place that finds the error knows
    // which command it belongs to.
    std::string message;
    std::string usage;
};

// The words the parser would only answer with a vaguer
// message: an unknown subcommand, an unknown option, an option given more
// than once. Each is named, with the nearest valid word when there is one.
std::optional<WordError> check_words(const Definition& d, int argc, const char* const* argv)
{
    // One index runs through two stages: options before the subcommand, then the words after it.
    // Returning nothing does not mean the line is right, only that the parser decides.
    const std::string program = d.app.get_name();
    const auto top_level = options_by_name(d.app);
    int at = 1;
    for (; at < argc; ++at) {
        const std::string_view arg(argv[at]);
        if (arg == "--") {
            return std::nullopt;
        }
        if (!looks_like_option(arg)) {
            break;
        }
        // "--fps=30" is looked up as "--fps"; without an equals sign the whole argument is the
        // name.
        const std::string name(arg.substr(0, arg.find('=')));
        // The top-level options, help and version, take no value, so the next argument is examined
        // as a word of its own. An option with a value would need the skip used further down.
        if (top_level.contains(name)) {
            continue;
        }
        // The first command that knows the option is suggested, in this order: "yux --fps 30"
        // points to "yux receiver --fps ...", although sender and analyze have --fps too.
        for (const CLI::App* sub : {d.receiver, d.sender, d.analyze}) {
            if (options_by_name(*sub).contains(name)) {
                return WordError{"unknown option '" + name + "' before the subcommand (did you mean '" + program +
                                     " " + sub->get_name() + " " + name + " ...'?)",
                                 usage_of(d.app, program)};
            }
        }
        std::vector<std::string> names;
        for (const auto& [known, option] : top_level) {
            names.push_back(known);
        }
        return WordError{"unknown option '" + name + "'" + suggestion(name, names), usage_of(d.app, program)};
    }
    // The line held top-level options only, such as --help, and the parser answers those.
    if (at == argc) {
        return std::nullopt;
    }
    const std::string word(argv[at]);
    const CLI::App* sub = nullptr;
    for (const CLI::App* candidate : {d.receiver, d.sender, d.analyze, d.help}) {
        if (candidate->get_name() == word) {
            sub = candidate;
        }
    }
    if (sub == nullptr) {
        return WordError{unknown_subcommand(d, word), usage_of(d.app, program)};
    }
    // The words after help are topics, and help_request names the unknown ones itself.
    if (sub == d.help) {
        return std::nullopt;
    }
    const std::string usage = usage_of(*sub, program + " " + word);
    const auto known = options_by_name(*sub);
    std::vector<std::string> names;
    for (const auto& [name, option] : known) {
        names.push_back(name);
    }
    // Counts are kept per option, not per spelling. The map is sorted by pointer, so order
    // remembers which option came first on the line and under which name.
    std::map<const CLI::Option*, size_t> given;
    std::vector<std::pair<std::string, const CLI::Option*>> order;
    for (++at; at < argc; ++at) {
        const std::string_view arg(argv[at]);
        if (arg == "--") {
            break;
        }
        if (!looks_like_option(arg)) {
            continue;
        }
        const std::string name(arg.substr(0, arg.find('=')));
        const auto option = known.find(name);
        if (option == known.end()) {
            return WordError{"unknown option '" + name + "'" + suggestion(name, names), usage};
        }
        // The count is raised in the test itself, so an option enters order at its first
        // appearance only.
        if (given[option->second]++ == 0) {
            order.emplace_back(name, option->second);
        }
        // The next argument is this option's value, whatever it looks like.
        if (option->second->get_expected_min() > 0 && name.size() == arg.size()) {
            // In "--fps 30" the 30 is stepped over, so a value that begins with a dash is not
            // mistaken for an option. In "--fps=30" the name is shorter than the argument, and
            // flags expect no value, so nothing is skipped.
            ++at;
        }
    }
    // Repeats are judged after the whole line was walked, so the number is complete and an unknown
    // option is reported first. Three uses of --fps give "'--fps' was given 3 times".
    for (const auto& [name, option] : order) {
        const size_t times = given[option];
        if (times > 1) {
            const std::string how_often = times == 2 ? "twice" : std::to_string(times) + " times";
            return WordError{"'" + name + "' was given " + how_often + "; give each option once", usage};
        }
    }
    return std::nullopt;
}

ExitRequest help_request(const Definition& d)
{
    if (d.raw.help_topics.empty()) {
        return {0, top_level_help(d), ""};
    }
    // The texts are gathered before anything is returned: one unknown topic discards the help
    // already built and yields only the error with status 2.
    std::string out;
    for (const std::string& topic : d.raw.help_topics) {
        const CLI::App* sub = nullptr;
        for (const CLI::App* candidate : {d.receiver, d.sender, d.analyze, d.help}) {
            if (candidate->get_name() == topic) {
                sub = candidate;
            }
        }
        if (sub == nullptr) {
            return {2, "", error_text(unknown_subcommand(d, topic), usage_of(*d.help, d.app.get_name() + " help"))};
        }
        out += sub->get_formatter()->make_help(sub, d.app.get_name() + " " + topic, CLI::AppFormatMode::Normal);
    }
    return {0, out, ""};
}

// The raw text of a field, or the record-building error naming it.
const std::string& require(const CLI::Option* option, const std::string& text, const char* field)
{
    // Demands an option whose need shows only after the parse. The returned reference points at
    // the caller's string, so it must not outlive that.
    if (option->count() == 0 && text.empty()) {
        throw CommandLineError{std::string("the following required argument was not provided: ") + field};
    }
    return text;
}

AnalysisArgs build_analysis(const RawValues::Analysis& raw)
{
    AnalysisArgs analysis;
    if (!raw.freeze_ms.empty()) {
        const uint64_t ms = to_u64(raw.freeze_ms);
        if (ms == 0) {
            throw CommandLineError{"invalid value '0' for '--freeze-ms <FREEZE_MS>': a freeze lasts at least 1 ms"};
        }
        analysis.freeze_threshold_ns = ms * 1'000'000;
    }
    if (!raw.max_delay_p99.empty()) {
        analysis.thresholds.max_delay_p99_ns = *parse_duration_ns(raw.max_delay_p99);
    }
    if (!raw.max_delayed.empty()) {
        analysis.thresholds.max_delayed_ppm = *parse_percent_ppm(raw.max_delayed);
    }
    if (!raw.max_freezes.empty()) {
        analysis.thresholds.max_freezes = to_u64(raw.max_freezes);
    }
    if (!raw.max_lost.empty()) {
        analysis.thresholds.max_lost_ppm = *parse_percent_ppm(raw.max_lost);
    }
    if (!raw.json.empty()) {
        analysis.json_path = raw.json;
    }
    if (!raw.html.empty()) {
        analysis.html_path = raw.html;
    }
    return analysis;
}

AnalyzeCommand build_analyze(const RawValues& raw)
{
    AnalyzeCommand command;
    command.input_path = raw.analyze_input;
    if (!raw.analyze_fps.empty()) {
        command.fps = to_u64(raw.analyze_fps);
    }
    if (!raw.analyze_run.empty()) {
        command.run = to_u64(raw.analyze_run);
    }
    command.analysis = build_analysis(raw.analyze_analysis);
    return command;
}

ReceiverCommand build_receiver(const RawValues& raw)
{
    ReceiverCommand command;
    command.receiver.fps = to_u64(raw.receiver_fps);
    command.receiver.initial_queue_depth = to_u64(raw.initial_queue_depth);
    command.receiver.streams = to_u64(raw.streams);
    command.receiver.tag = raw.tag;
    command.receiver.listen = *parse_socket_address(raw.listen);
    command.mode = raw.headless     ? ReceiverMode::headless
                   : raw.no_browser ? ReceiverMode::live_view_no_browser
                                    : ReceiverMode::live_view;
    command.receiver.arrivals_column = raw.arrivals ? ArrivalsColumn::written : ArrivalsColumn::omitted;
    command.receiver.send_time_columns = raw.send_times ? SendTimeColumns::written : SendTimeColumns::omitted;
    if (raw.receiver_udp && !raw.transport.empty()) {
        throw CommandLineError{"--udp excludes --transport: --udp is --transport udp"};
    }
    if (raw.receiver_udp || raw.transport == "udp") {
        command.receiver.transports = ReceiverTransports::udp;
    } else if (raw.transport == "tcp,udp" || raw.transport == "udp,tcp") {
        command.receiver.transports = ReceiverTransports::tcp_and_udp;
    }
    if (!raw.loss_after.empty() && command.receiver.transports == ReceiverTransports::tcp) {
        throw CommandLineError{"--loss-after requires --udp or --transport with udp"};
    }
    if (!raw.loss_after.empty()) {
        command.receiver.loss_after_ns = *parse_duration_ns(raw.loss_after);
        if (*command.receiver.loss_after_ns == 0) {
            throw CommandLineError{"invalid value '" + raw.loss_after +
                                   "' for '--loss-after <DURATION>': the player waits at least 1 ns for a frame"};
        }
    }
    command.receiver.stall_timeout_ns = raw.stall_timeout.empty()
                                            ? (raw.headless ? HEADLESS_STALL_TIMEOUT_NS : 0)
                                        : raw.stall_timeout == "0" ? 0
                                                                   : *parse_duration_ns(raw.stall_timeout);
    // A timeout given holds for every stream; without one a UDP stream, which
    // has no connection to end, is given up after a short silence.
    if (!raw.stall_timeout.empty()) {
        command.receiver.udp_stall_timeout_ns = command.receiver.stall_timeout_ns;
    }
    if (!raw.metrics.empty()) {
        command.metrics_address = *parse_socket_address(raw.metrics);
    }
    command.analysis = build_analysis(raw.receiver_analysis);
    return command;
}

SenderArgs build_sender(const Definition& d)
{
    const RawValues& raw = d.raw;
    SenderArgs args;
    args.receiver_address = raw.receiver_address;
    args.fps = to_u64(raw.sender_fps);
    args.bitrate_spec = raw.bitrate_spec;
    args.frames = static_cast<uint32_t>(to_u64(raw.frames));
    if (!raw.time.empty()) {
        args.duration_ns = *parse_run_duration_ns(raw.time);
    }
    args.binary_units = raw.binary_units;
    if (!raw.parallel.empty()) {
        args.parallel = static_cast<uint32_t>(to_u64(raw.parallel));
        args.stream_tags = StreamTags::written;
    }
    if (!raw.stagger.empty()) {
        args.stagger_ns = *parse_run_duration_ns(raw.stagger);
    }
    if (!raw.dscp.empty()) {
        args.connection.dscp = *parse_dscp(raw.dscp);
    }
    args.connection.congestion = raw.congestion;
    if (!raw.bind.empty()) {
        args.connection.bind = *parse_bind_address(raw.bind);
    }
    if (!raw.sender_json.empty()) {
        args.json_path = raw.sender_json;
    }
    args.stall_timeout_ns = *parse_duration_or_zero_ns(raw.sender_stall_timeout);
    if (raw.sender_udp) {
        args.transport = StreamTransport::udp;
        args.packet_size_bytes = static_cast<uint32_t>(to_u64(raw.packet_size));
        args.pacing_rate_spec = raw.pacing_rate;
    }
    // A group counts as used only when one of its options was typed.
    if (d.file_group->count_all() > 0) {
        args.frame_table.file = FileFrameTableArgs{raw.frame_table_source};
    }
    if (d.model_group->count_all() > 0) {
        ModelFrameTableArgs model;
        model.i_period = to_u64(require(d.i_period, raw.i_period, "i_period"));
        model.i_size_mult = *parse_decimal_number(require(d.i_size_mult, raw.i_size_mult, "i_size_mult"));
        model.i_frame_index = static_cast<uint32_t>(to_u64(raw.i_frame_index));
        args.frame_table.model = model;
    }
    if (d.script_group->count_all() > 0) {
        args.frame_table.script = ScriptFrameTableArgs{raw.script_frame_table_source};
    }
    args.frame_table.first_frame_index = static_cast<uint32_t>(to_u64(raw.first_frame_index));
    return args;
}

// Where the allowed congestion controls are listed; read before the run.
const char* const ALLOWED_CONGESTION_PATH = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";

// What the machine would refuse of the sender's set-up, found before the
// table is built or the receiver reached: a congestion control the kernel
// does not allow, a source address that is not this machine's or whose port
// more than one connection would need, a JSON file that cannot be written.
std::optional<std::string> sender_setup_problem(const SenderArgs& args)
{
    if (!args.connection.congestion.empty()) {
        if (auto allowed = read_text_file(ALLOWED_CONGESTION_PATH)) {
            if (auto refused = congestion_problem(args.connection.congestion, *allowed)) {
                return *refused + " (" + ALLOWED_CONGESTION_PATH + ")";
            }
        }
    }
    if (const auto& bind = args.connection.bind) {
        if (bind->port != 0 && args.parallel > 1) {
            return "--bind " + socket_address_text(*bind) + " names a port, which only one connection can use: "
                   "--parallel " + std::to_string(args.parallel) + " needs a --bind address without a port";
        }
        if (auto refused = source_address_problem(*bind)) {
            return refused;
        }
    }
    if (args.json_path) {
        AnalysisArgs outputs;
        outputs.json_path = args.json_path;
        if (auto unwritable = output_path_unwritable(outputs)) {
            return unwritable;
        }
    }
    return std::nullopt;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv)
{
    Definition d;
    define(d);
    d.app.name(program_name(argc > 0 ? argv[0] : nullptr));

    if (argc <= 1) {
        return ExitRequest{2, "", top_level_help(d)};
    }
    if (auto refused = precheck(argc, argv)) {
        return ExitRequest{2, "", error_text(*refused, usage_of(d.app, d.app.get_name()))};
    }
    if (auto refused = check_words(d, argc, argv)) {
        return ExitRequest{2, "", error_text(refused->message, refused->usage)};
    }
    try {
        d.app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return ExitRequest{0, d.app.help(), ""};
    } catch (const CLI::CallForAllHelp&) {
        return ExitRequest{0, d.app.help("", CLI::AppFormatMode::All), ""};
    } catch (const CLI::CallForVersion&) {
        return ExitRequest{0, std::string("yux ") + YUX_VERSION + "\n", ""};
    } catch (const CLI::ParseError& error) {
        return ExitRequest{2, "", error_text(error.what(), selected_usage(d))};
    }

    try {
        if (d.help->parsed()) {
            return help_request(d);
        }
        if (d.receiver->parsed()) {
            ReceiverCommand command = build_receiver(d.raw);
            if (auto clash = output_path_clash(std::nullopt, command.analysis)) {
                return ExitRequest{2, "", error_text(*clash, selected_usage(d))};
            }
            if (auto unwritable = output_path_unwritable(command.analysis)) {
                return ExitRequest{2, "", error_text(*unwritable, selected_usage(d))};
            }
            return command;
        }
        if (d.sender->parsed()) {
            SenderArgs args = build_sender(d);
            if (auto refused = sender_setup_problem(args)) {
                return ExitRequest{2, "", error_text(*refused, selected_usage(d))};
            }
            return args;
        }
        if (d.analyze->parsed()) {
            AnalyzeCommand command = build_analyze(d.raw);
            if (auto clash = output_path_clash(command.input_path, command.analysis)) {
                return ExitRequest{2, "", error_text(*clash, selected_usage(d))};
            }
            if (auto unwritable = output_path_unwritable(command.analysis)) {
                return ExitRequest{2, "", error_text(*unwritable, selected_usage(d))};
            }
            return command;
        }
        throw CommandLineError{"a subcommand is required but one was not provided"};
    } catch (const CommandLineError& error) {
        // Formatted against the top-level command, like a missing subcommand.
        return ExitRequest{2, "", error_text(error.message, usage_of(d.app, d.app.get_name()))};
    }
}
