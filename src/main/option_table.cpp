/*
 * Holds the command line's options as rows of data and turns each typed text into a value of
 * CommandRecords. A row's store function runs a text parser, which gives a value or a refusal; put
 * then writes the value to its field or hands the refusal back as text, so an empty optional means
 * success. The record's command has to be chosen before the judging rows store anything, since
 * they write through analysis(), which picks its target by it. complete_records comes last, once
 * the values are stored, and settles what depends on more than one option.
 */
#include "main/option_table.hpp"

#include "main/sender_values.hpp"

#include "analysis/verdict.hpp"
#include "common/decimal_number.hpp"
#include "common/frame_rate.hpp"
#include "common/socket_address.hpp"
#include "common/text_checks.hpp"

#include <charconv>
#include <limits>

namespace {

// whole_number works in 64 bits and put assigns without a range check of its own, so a row that
// wants a smaller range has to pass the bound itself. --frames, --i-index and --first-frame-index
// do so with this one.
constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();
// As a maximum this leaves the overflow check of std::from_chars as the only upper limit:
// 18446744073709551615 passes, one more is refused.
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
// The largest millisecond count that still fits in 64 bits as nanoseconds: 18,446,744,073,709. One
// more would wrap around when freeze_threshold_ns multiplies it by 1,000,000.
constexpr uint64_t MAX_FREEZE_MS = U64_MAX / 1'000'000;
// The largest UDP payload of IPv4.
constexpr uint64_t MAX_PACKET_SIZE_BYTES = 65'507;

// Sets of a single command. Command is a scoped enum and does not convert to the uint8_t bit set
// by itself, hence the casts; a row for several commands joins them with operator| instead.
constexpr Commands RECEIVER = static_cast<Commands>(Command::receiver);
constexpr Commands SENDER = static_cast<Commands>(Command::sender);
constexpr Commands ANALYZE = static_cast<Commands>(Command::analyze);
// The bits 1 and 4, so 5: takes() finds the receiver and analyze in it, but not the sender (5 & 2
// is 0). The rows of this set name --headless in needs, an option that has a row for the receiver
// only.
constexpr Commands JUDGES = Command::receiver | Command::analyze;

// Headings for the help. Rows that belong together share one constant, so their heading text
// cannot drift apart; a row that leaves its heading empty falls under "Options".
const char* const FROM_FILE = "Frame size table from a file";
const char* const MODEL = "Frame size table of I-frames and P-frames";
const char* const FROM_SCRIPT = "Frame size table from a script";
const char* const TABLE_START = "Where a file or script table starts";
const char* const JUDGING = "Summing up and judging the run";

// Decimal digits only, from min to max: the parser's own conversion would
// take "-1" as 2^64-1 and "0x10" as 16. unit, if given, is named in the refusal.
std::expected<uint64_t, std::string> whole_number(std::string_view text, uint64_t min, uint64_t max,
                                                  std::string_view unit = "")
{
    // The test for empty text is needed on its own: find_first_not_of finds nothing in an empty
    // string and returns npos, which would otherwise count as digits only.
    const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    uint64_t value = 0;
    // std::from_chars neither throws nor skips blanks. It reports a number beyond 64 bits through
    // error, and stops at the first character that is no digit, which end then shows.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // One refusal covers every way to fail: no digits, overflow, leftover characters, or a value
    // out of range. With the bounds of --packet-size, "65507" passes, "65508" parses but is above
    // max, and "12a" stops early. Leading zeros are accepted, so "007" is 7.
    if (!digits_only || error != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        // The message names the range, so it stays right for whatever bounds a row passes. For a
        // freeze threshold of "0" it reads: invalid value '0': expected a whole number of
        // milliseconds from 1 to 18446744073709.
        return std::unexpected("invalid value '" + std::string(text) + "': expected a whole number" +
                               (unit.empty() ? "" : " of " + std::string(unit)) + " from " + std::to_string(min) +
                               " to " + std::to_string(max));
    }
    return value;
}

// Stores a parsed value into field, or passes the refusal on.
template <typename T, typename Field>
std::optional<std::string> put(std::expected<T, std::string> parsed, Field& field)
{
    // The field stays untouched on a refusal. An argument such as model_of(r).i_period is
    // evaluated before this runs, however, so the model exists even when its number is refused.
    if (!parsed) {
        return std::move(parsed.error());
    }
    // Plain assignment: any conversion to the field's type happens here, and an option stored
    // twice keeps its last value.
    field = std::move(*parsed);
    return std::nullopt;
}

// A text the record keeps as typed.
std::expected<std::string, std::string> text_value(std::string_view text)
{
    // Copies the text, so the record does not depend on the lifetime of the view. It refuses
    // nothing, not even an empty text; the expected type is there only so that put can take it
    // like any other parser's result.
    return std::string(text);
}

// A duration, or 0 for none (no unit needed for nothing).
std::expected<uint64_t, std::string> duration_or_zero_ns(std::string_view text)
{
    // Only the exact text "0" takes the short way. Anything else, "00" included, goes to
    // parse_run_duration_ns, and its verdict is passed on.
    return text == "0" ? std::expected<uint64_t, std::string>(0) : parse_run_duration_ns(text);
}

// Reads whole milliseconds and gives nanoseconds: "150" becomes 150,000,000. Zero is refused, as
// is anything with a unit typed after it, such as "150ms", because whole_number takes digits only.
std::expected<uint64_t, std::string> freeze_threshold_ns(std::string_view text)
{
    auto ms = whole_number(text, 1, MAX_FREEZE_MS, "milliseconds");
    if (!ms) {
        // The hint is appended to every refusal, also when the text was no number at all, so the
        // lower bound is explained in each case.
        return std::unexpected(ms.error() + " (a freeze lasts at least 1 ms)");
    }
    // Cannot overflow, because MAX_FREEZE_MS has already bounded the factor.
    return *ms * 1'000'000;
}

// Passes a tag on unchanged unless tag_problem objects; its objection becomes the refusal word for
// word.
std::expected<std::string, std::string> single_line_tag(std::string_view text)
{
    // The sense is the reverse of a parser's: a result that holds something is the reason for
    // refusing, an empty one lets the tag through.
    if (auto refused = tag_problem(text)) {
        return std::unexpected(*refused);
    }
    return std::string(text);
}

// Reads the factor by which an I-frame exceeds a P-frame. The refusal is worded here, with
// examples, rather than taken from parse_decimal_number, and no range is applied on top of what
// that function accepts.
std::expected<double, std::string> size_multiplier(std::string_view text)
{
    // The text is parsed once to test it and again below for the value. Both calls see the same
    // text, so a change to one has to be made to the other.
    if (!parse_decimal_number(text)) {
        return std::unexpected("invalid value '" + std::string(text) + "': expected a decimal number such as 5, 2.5 "
                               "or 1e3");
    }
    return *parse_decimal_number(text);
}

// Compares whole texts, so case and blanks count: "TCP", "tcp, udp" and "tcp,tcp" are all refused.
// A new combination needs its own comparison here and a mention in the refusal.
std::expected<ReceiverTransports, std::string> receiver_transports(std::string_view text)
{
    if (text == "tcp") {
        return ReceiverTransports::tcp;
    }
    if (text == "udp") {
        return ReceiverTransports::udp;
    }
    // Both orders of the pair mean the same; the order typed is not kept.
    if (text == "tcp,udp" || text == "udp,tcp") {
        return ReceiverTransports::tcp_and_udp;
    }
    return std::unexpected("invalid value '" + std::string(text) + "': expected tcp, udp or tcp,udp");
}

// Gives the I/P model that --i-period, --i-size-multiplier and --i-index fill together, creating
// it on first use. Its mere existence tells complete_records that one of the three was stored, so
// call this only to store a value, not to look at one.
ModelFrameTableArgs& model_of(CommandRecords& r)
{
    // Without this test each of the options would start a new model: after --i-period 60, storing
    // --i-size-multiplier 5 would throw the 60 away.
    if (!r.sender.frame_table.model) {
        r.sender.frame_table.model.emplace();
    }
    return *r.sender.frame_table.model;
}

using R = CommandRecords;
using Text = std::string_view;

// Names repeat across commands (--fps stands here three times, --json, --udp and --stall-timeout
// twice), so a row is identified by its name together with its commands. The members are given by
// position: an empty {} holds the place of a default, needs, excludes or heading that is skipped,
// and dropping one shifts the texts after it. The lambdas must capture nothing, since StoreValue
// is a plain function pointer.
const OptionRow ROWS[] = {
    // yux receiver
    {"--fps", RECEIVER, "FPS", "Pull frames at this frequency",
     [](Text t, R& r) { return put(parse_frame_rate(t), r.receiver.receiver.fps); }, Presence::required},
    {"--initial-queue-depth", RECEIVER, "INITIAL_QUEUE_DEPTH",
     "Wait for this many frames to fill up before starting the stream",
     [](Text t, R& r) { return put(whole_number(t, 0, U64_MAX), r.receiver.receiver.initial_queue_depth); },
     Presence::required},
    {"--streams", RECEIVER, "STREAMS", "How many streams to accept before exiting. Exits when the last stream closes",
     [](Text t, R& r) { return put(whole_number(t, 0, U64_MAX), r.receiver.receiver.streams); }, Presence::optional,
     "1"},
    {"--tag", RECEIVER, "TAG",
     "Identifier printed before log lines to simplify further processing by other scripts. Usually a CSV list",
     [](Text t, R& r) { return put(single_line_tag(t), r.receiver.receiver.tag); }},
    {"--listen", RECEIVER, "ADDRESS",
     "Address and port to accept streams on: IPV4:PORT, or [IPV6]:PORT, where [::] takes IPv4 peers too. Port 0 "
     "picks a free port. The address listened on is printed on standard error",
     [](Text t, R& r) { return put(parse_socket_address(t), r.receiver.receiver.listen); }, Presence::optional,
     "0.0.0.0:4462"},
    {"--stall-timeout", RECEIVER, "DURATION",
     "End a stream from which nothing arrived for this long as broken off, e.g. 30s or 500ms; 0 waits for ever. "
     "Default: 30s with --headless, 0 with the live view",
     [](Text t, R& r) {
         // "0" is taken here, before the duration parser sees it. The sender's option of the same
         // name goes through duration_or_zero_ns, which uses parse_run_duration_ns instead, so a
         // change to one does not reach the other.
         return put(t == "0" ? std::expected<uint64_t, std::string>(0) : parse_duration_ns(t),
                    r.receiver.receiver.stall_timeout_ns);
     }},
    {"--metrics", RECEIVER, "ADDRESS",
     "Serve the streams' figures for Prometheus at http://ADDRESS/metrics while the receiver runs: IPV4:PORT or "
     "[IPV6]:PORT (127.0.0.1:9464 for this machine only, 0.0.0.0:9464 for every host). Port 0 picks a free port, "
     "printed on standard error",
     [](Text t, R& r) { return put(parse_socket_address(t), r.receiver.metrics_address); }},
    {"--headless", RECEIVER, "",
     "Run without the live view: print the report lines and a summary per stream, exit when the last stream closes",
     [](Text, R& r) -> std::optional<std::string> {
         // Shares the mode field with --no-browser. complete_records reads it later to choose the
         // default stall timeout.
         r.receiver.mode = ReceiverMode::headless;
         return std::nullopt;
     }},
    {"--no-browser", RECEIVER, "",
     "Print the live view's address on standard error instead of opening it in a browser",
     [](Text, R& r) -> std::optional<std::string> {
         // Would overwrite the mode that --headless stored, or be overwritten by it, depending on
         // the order typed; the row therefore excludes --headless.
         r.receiver.mode = ReceiverMode::live_view_no_browser;
         return std::nullopt;
     },
     Presence::optional, {}, {}, "--headless"},
    {"--arrivals", RECEIVER, "",
     "End every frame line with frame_arrival_ns: when the frame's last byte arrived, in nanoseconds from its "
     "stream's playout start (negative when it was queued before)",
     [](Text, R& r) -> std::optional<std::string> {
         r.receiver.receiver.arrivals_column = ArrivalsColumn::written;
         return std::nullopt;
     }},
    {"--send-times", RECEIVER, "",
     "End every TCP frame line with the send times its frame carried: frame_write_start_wall_ns, frame_owd_ns, "
     "frame_owd_var_ns, frame_send_late_ns, tcp_retransmissions, tcp_notsent_bytes, tcp_rtt_us and a DELAYED "
     "frame's frame_cause (empty when the frame carried none)",
     [](Text, R& r) -> std::optional<std::string> {
         r.receiver.receiver.send_time_columns = SendTimeColumns::written;
         return std::nullopt;
     }},
    {"--udp", RECEIVER, "",
     "Take streams of UDP datagrams on the --listen port instead of TCP connections; frames still incomplete at "
     "their deadline are LOST. The same as --transport udp",
     [](Text, R& r) -> std::optional<std::string> {
         // Writes the same field as --transport, hence the exclusion in this row. Later steps look
         // at the field alone and need not know which of the two options set it.
         r.receiver.receiver.transports = ReceiverTransports::udp;
         return std::nullopt;
     },
     Presence::optional, {}, {}, "--transport"},
    {"--transport", RECEIVER, "LIST",
     "What to take streams over on the --listen port number: tcp, udp, or tcp,udp for both at once (they share "
     "the stream numbers and --streams)",
     [](Text t, R& r) { return put(receiver_transports(t), r.receiver.receiver.transports); }, Presence::optional,
     "tcp"},
    {"--loss-after", RECEIVER, "DURATION",
     "For UDP streams: give a frame up as LOST this long after the player reached it, e.g. 100ms (default: 3 frame "
     "periods)",
     [](Text t, R& r) -> std::optional<std::string> {
         // The duration is parsed first so that a zero can be told from a text that is no
         // duration. Only a parsed 0 gets the refusal below; a parse failure falls through to put,
         // which passes on the parser's own words.
         auto ns = parse_duration_ns(t);
         if (ns && *ns == 0) {
             return "invalid value '" + std::string(t) + "': the player waits at least 1 ns for a frame";
         }
         return put(std::move(ns), r.receiver.receiver.loss_after_ns);
     }},

    // yux sender
    {"RECEIVER_ADDRESS", SENDER, "RECEIVER_ADDRESS", "IP address of the started Yux receiver",
     [](Text t, R& r) { return put(text_value(t), r.sender.receiver_address); }, Presence::required},
    {"--fps", SENDER, "FPS", "Push frames at this frequency",
     [](Text t, R& r) { return put(parse_frame_rate(t), r.sender.fps); }, Presence::required},
    {"--bitrate", SENDER, "BITRATE_SPEC",
     "Average bitrate over time in bits per second. Must have one of the \"K\", \"M\", and \"G\" multipliers, e.g. "
     "3.5M",
     [](Text t, R& r) { return put(text_value(t), r.sender.bitrate_spec); }, Presence::required},
    {"--frames", SENDER, "FRAMES", "Total number of frames to send before exiting",
     [](Text t, R& r) { return put(whole_number(t, 0, U32_MAX), r.sender.frames); }, Presence::optional, "30"},
    {"--time", SENDER, "DURATION",
     "Send for this long instead of a number of frames, e.g. 30s, 5m or 2h: the frames that fit in it at --fps "
     "(their number is printed at the start)",
     [](Text t, R& r) { return put(parse_run_duration_ns(t), r.sender.duration_ns); }, Presence::optional, {}, {},
     "--frames"},
    {"--stall-timeout", SENDER, "DURATION",
     "End the stream as broken when the receiver takes no byte of it for this long, e.g. 30s or 500ms; 0 waits for "
     "ever",
     [](Text t, R& r) { return put(duration_or_zero_ns(t), r.sender.stall_timeout_ns); }, Presence::optional,
     "30s"},
    {"--binary-units", SENDER, "", "Use binary units instead of the default decimal units: K = 1024, etc",
     [](Text, R& r) -> std::optional<std::string> {
         // --bitrate is kept as typed text, so this flag may stand before or after it on the
         // command line with the same records as the result.
         r.sender.binary_units = true;
         return std::nullopt;
     }},
    {"--parallel", SENDER, "N",
     "Send N streams at once, each on its own connection with its own pacing, all on one clock; every line starts "
     "with its stream's number (from 0), and a SUMMARY of all streams ends the run",
     [](Text t, R& r) -> std::optional<std::string> {
         // One stream asked for by name still tags its lines: a script
         // that varies --parallel reads one format.
         r.sender.stream_tags = StreamTags::written;
         // The smallest number is 1, and asking for exactly 1 still differs from leaving the
         // option out, through the tags set above.
         return put(whole_number(t, 1, MAX_PARALLEL_STREAMS), r.sender.parallel);
     }},
    {"--stagger", SENDER, "DURATION", "With --parallel: start each stream this long after the one before, e.g. 100ms",
     [](Text t, R& r) { return put(parse_run_duration_ns(t), r.sender.stagger_ns); }, Presence::optional, {},
     "--parallel"},
    {"--dscp", SENDER, "CLASS",
     "Mark the stream's packets with this DSCP class: a name such as EF, AF41 or CS5, or a number from 0 to 63 "
     "(networks may rewrite or clear it)",
     [](Text t, R& r) { return put(parse_dscp(t), r.sender.connection.dscp); }},
    {"--congestion", SENDER, "NAME",
     "TCP congestion control of the connections, e.g. reno, cubic or bbr; one the kernel allows (listed in "
     "/proc/sys/net/ipv4/tcp_allowed_congestion_control)",
     [](Text t, R& r) { return put(text_value(t), r.sender.connection.congestion); }},
    {"--bind", SENDER, "ADDRESS",
     "Send from this address of this machine, optionally with a port: 192.0.2.9, 192.0.2.9:5000, 2001:db8::9 or "
     "[2001:db8::9]:5000",
     [](Text t, R& r) { return put(parse_bind_address(t), r.sender.connection.bind); }},
    {"--json", SENDER, "FILE",
     "Also write the run's settings, wall-clock start and end, each stream's account and the frame table to FILE "
     "as one JSON document",
     [](Text t, R& r) { return put(text_value(t), r.sender.json_path); }},
    {"--udp", SENDER, "",
     "Send each frame as UDP datagrams to a receiver started with --udp, instead of over a TCP connection",
     [](Text, R& r) -> std::optional<std::string> {
         // --packet-size and --pacing-rate name this option in needs, because they describe
         // datagrams only.
         r.sender.transport = StreamTransport::udp;
         return std::nullopt;
     }},
    {"--packet-size", SENDER, "BYTES", "With --udp: the largest datagram, its 40-byte header included (UDP payload "
                                       "bytes)",
     [](Text t, R& r) { return put(whole_number(t, 0, MAX_PACKET_SIZE_BYTES), r.sender.packet_size_bytes); },
     Presence::optional, "1200", "--udp"},
    {"--pacing-rate", SENDER, "RATE",
     "With --udp: spread the packets of a frame at this bitrate (e.g. 10M, 2.5 times --bitrate) instead of "
     "sending them back to back",
     [](Text t, R& r) { return put(text_value(t), r.sender.pacing_rate_spec); }, Presence::optional, {}, "--udp"},
    {"--frame-table", SENDER, "FRAME_TABLE_SOURCE",
     "File containing a list of frame sizes separated by newlines. This is normalized to yield the correct bitrate "
     "specified by --bitrate",
     [](Text t, R& r) { return put(text_value(t), r.sender.frame_table.file.emplace().frame_table_source); },
     Presence::optional, {}, {}, {}, FROM_FILE},
    {"--i-period", SENDER, "I_PERIOD", "Period between I-frames, usually a multiple of FPS",
     [](Text t, R& r) { return put(whole_number(t, 0, U64_MAX), model_of(r).i_period); }, Presence::optional, {}, {},
     {}, MODEL},
    {"--i-size-multiplier", SENDER, "I_SIZE_MULT", "An I-frame is this much larger than a P-frame",
     [](Text t, R& r) { return put(size_multiplier(t), model_of(r).i_size_mult); }, Presence::optional, {}, {}, {},
     MODEL},
    {"--i-index", SENDER, "I_FRAME_INDEX",
     "The first I-frame index, used to desync multiple senders so they don't all send I-frames at once. It is used "
     "internally modulo the I-frame interval, so the first I frame is always guaranteed to be sent in the first "
     "period",
     [](Text t, R& r) { return put(whole_number(t, 0, U32_MAX), model_of(r).i_frame_index); }, Presence::optional,
     "0", {}, {}, MODEL},
    {"--script-frame-table", SENDER, "SCRIPT_FRAME_TABLE_SOURCE",
     "File containing Lua source code that outputs an array of frame relative sizes",
     [](Text t, R& r) {
         // A fresh emplace is enough here, unlike in model_of: this is the only option that fills
         // the script part, so nothing stored by another one can be lost.
         return put(text_value(t), r.sender.frame_table.script.emplace().script_frame_table_source);
     },
     Presence::optional, {}, {}, {}, FROM_SCRIPT},
    {"--first-frame-index", SENDER, "FIRST_FRAME_INDEX",
     "Table index for the first frame to be transmitted. Useful for de-synchronizing multiple senders started "
     "simultaneously",
     [](Text t, R& r) { return put(whole_number(t, 0, U32_MAX), r.sender.frame_table.first_frame_index); },
     Presence::optional, "0", {}, {}, TABLE_START},

    // yux analyze
    {"FILE", ANALYZE, "FILE",
     "The receiver's standard output as recorded (with --arrivals for the buffer table); - for standard input",
     [](Text t, R& r) { return put(text_value(t), r.analyze.input_path); }, Presence::required},
    {"--fps", ANALYZE, "FPS",
     "The receiver's --fps: checked against the recording, needed only when no stream of it played two frames",
     [](Text t, R& r) { return put(parse_frame_rate(t), r.analyze.fps); }},
    {"--run", ANALYZE, "N",
     "Analyze only the N-th run (from 1) of a recording of several, one per report header, as a live view "
     "restarted from its page prints; without it, every run is analyzed in turn",
     [](Text t, R& r) {
         // Singles out the likeliest slip, counting from 0, for a clearer message than the range
         // would give; "00" still meets the lower bound below. The type is spelled out because the
         // lambda's return type is deduced, and both returns have to agree with what put gives.
         if (t == "0") {
             return std::optional<std::string>("invalid value '0': runs are counted from 1");
         }
         return put(whole_number(t, 1, U64_MAX), r.analyze.run);
     }},

    // What sums up and judges a finished run: a headless receiver's and analyze's.
    {"--freeze-ms", JUDGES, "FREEZE_MS",
     "Count a gap of at least this many milliseconds between shown frames as a freeze, instead of the adaptive rule "
     "(at least 3 × and 150 ms more than the mean of the last 30 gaps)",
     [](Text t, R& r) { return put(freeze_threshold_ns(t), r.analysis().freeze_threshold_ns); }, Presence::optional,
     {}, "--headless", {}, JUDGING},
    {"--max-delay-p99", JUDGES, "DURATION",
     "Fail with exit status 3 when a stream's 99th-percentile frame delay is above this, e.g. 50ms or 800us",
     [](Text t, R& r) { return put(parse_duration_ns(t), r.analysis().thresholds.max_delay_p99_ns); },
     Presence::optional, {}, "--headless", {}, JUDGING},
    {"--max-delayed", JUDGES, "PERCENT",
     "Fail with exit status 3 when more than this share of a stream's frames is DELAYED, e.g. 0.5%",
     [](Text t, R& r) { return put(parse_percent_ppm(t), r.analysis().thresholds.max_delayed_ppm); },
     Presence::optional, {}, "--headless", {}, JUDGING},
    {"--max-freezes", JUDGES, "N", "Fail with exit status 3 when a stream freezes more often than this",
     [](Text t, R& r) { return put(whole_number(t, 0, U64_MAX), r.analysis().thresholds.max_freezes); },
     Presence::optional, {}, "--headless", {}, JUDGING},
    {"--max-lost", JUDGES, "PERCENT",
     "Fail with exit status 3 when more than this share of a stream's frames is LOST (over UDP), e.g. 0.1%",
     [](Text t, R& r) { return put(parse_percent_ppm(t), r.analysis().thresholds.max_lost_ppm); },
     Presence::optional, {}, "--headless", {}, JUDGING},
    {"--json", JUDGES, "FILE",
     "Also write the streams' figures, buffer tables and the verdict to FILE as one JSON document",
     [](Text t, R& r) { return put(text_value(t), r.analysis().json_path); }, Presence::optional, {}, "--headless",
     {}, JUDGING},
    {"--html", JUDGES, "FILE",
     "Also write a report with the streams' plots, figures and verdict to FILE as one HTML page that opens without "
     "a network",
     [](Text t, R& r) { return put(text_value(t), r.analysis().html_path); }, Presence::optional, {}, "--headless",
     {}, JUDGING},
};

}  // namespace

// The span views a table that lives as long as the program, so it may be kept. It covers the rows
// of all commands; takes() tells which belong to one of them.
std::span<const OptionRow> option_rows()
{
    return ROWS;
}

// Decides by the name alone: "FILE" and "RECEIVER_ADDRESS" are positional, "--fps" is not. A new
// positional row therefore needs no other mark, but its name must not begin with a dash.
bool is_positional(const OptionRow& row)
{
    return !row.name.starts_with("-");
}

// Asks given with the full name, dashes included, to tell a typed option from a value the record
// merely started with. It stops at the first refusal, and defaults filled in before that stay in
// the records. An analyze command passes through unchanged.
std::optional<std::string> complete_records(CommandRecords& records,
                                            const std::function<bool(std::string_view name)>& given)
{
    if (records.command == Command::receiver) {
        ReceiverCommand& receiver = records.receiver;
        // A silent stream ends by itself in a headless run, which no one
        // watches; the live view's person sees it stall and decides.
        if (!given("--stall-timeout") && receiver.mode == ReceiverMode::headless) {
            // Only a headless run without the option gets here. With the live view the record
            // keeps the value it started with.
            receiver.receiver.stall_timeout_ns = HEADLESS_STALL_TIMEOUT_NS;
        }
        // A timeout given holds for every stream; without one a UDP stream,
        // which has no connection to end, is given up after a short silence.
        if (given("--stall-timeout")) {
            // With --stall-timeout 10s both timeouts become 10 s, and a given 0 is copied just the
            // same. The headless default above never reaches the UDP timeout, because the two
            // conditions exclude each other.
            receiver.receiver.udp_stall_timeout_ns = receiver.receiver.stall_timeout_ns;
        }
        // Tests the transports finally chosen, not how they were chosen: --udp, --transport udp
        // and --transport tcp,udp all pass, while tcp is refused whether typed or left as the
        // default. This can only be judged here, since --transport may come after --loss-after.
        if (given("--loss-after") && receiver.receiver.transports == ReceiverTransports::tcp) {
            return std::string("--loss-after requires --udp or --transport with udp");
        }
    }
    // The model is there as soon as one of its options was stored. With --i-index 3 alone, the
    // loop below runs and asks for --i-period first.
    if (records.command == Command::sender && records.sender.frame_table.model) {
        // The I/P model needs both of its numbers; the first frame's index has a default.
        for (const char* needed : {"--i-period", "--i-size-multiplier"}) {
            // Names one missing option at a time, in the order of the list; the text in brackets
            // mentions both, so the user learns of the other as well.
            if (!given(needed)) {
                return std::string("the following required argument was not provided: ") + needed +
                       " (the I/P model takes --i-period and --i-size-multiplier together)";
            }
        }
    }
    return std::nullopt;
}
