/*
 * Turns recorded text, handed over in pieces cut anywhere, into runs of numbered streams with
 * their frames. add_bytes joins the pieces into lines and gives them to add_line, which starts a
 * run at a header line and otherwise sorts the line to the frame, page or announcement parsing.
 * Those fill the reader's members for the run being read; begin_run empties them and end_run
 * merges them into a RecordedRun. Runs closed by a later header wait in take_ended_runs, and the
 * last or the chosen one comes from finish, which is called after the last bytes. Errors come back
 * as text that mostly names the line, and parsing stops at the first.
 */
#include "analysis/recorded_output.hpp"

#include "analysis/report_lines.hpp"
#include "analysis/send_times.hpp"
#include "stream_format/frame_format.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {


// The digit check comes first because from_chars stops at the first other character and still
// reports success: "12x" would read as 12. What is left to fail is overflow, from
// 18446744073709551616 upwards. Leading zeros pass here; stream_number refuses them.
std::optional<uint64_t> whole_number(std::string_view text)
{
    uint64_t value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// Reads the sign apart from the digits, so "-" and "--5" fail in whole_number. The magnitude may
// reach INT64_MAX on either side, which keeps the negation from overflowing; the lowest int64_t
// value is refused.
std::optional<int64_t> signed_number(std::string_view text)
{
    const bool negative = text.starts_with('-');
    const auto magnitude = whole_number(negative ? text.substr(1) : text);
    if (!magnitude || *magnitude > uint64_t{INT64_MAX}) {
        return std::nullopt;
    }
    return negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
}

// A stream number as the receiver writes it: decimal, no leading zero.
std::optional<uint64_t> stream_number(std::string_view text)
{
    // One number has one spelling: "0" passes, "07" does not. Otherwise the prefixes "a7" and
    // "a07" would be two streams with the same number when end_run merges by number.
    if (text.size() > 1 && text[0] == '0') {
        return std::nullopt;
    }
    return whole_number(text);
}

// An exact, case-sensitive match against status_name, so the spelling is kept in one place.
// add_line also relies on a nullopt here to tell that a line is no frame line of a given layout.
std::optional<FrameStatus> status_of(std::string_view text)
{
    for (const FrameStatus status : {FrameStatus::ontime, FrameStatus::delayed, FrameStatus::lost}) {
        if (text == status_name(status)) {
            return status;
        }
    }
    return std::nullopt;
}

// Lines the receiver prints beside its frames, for people.
bool is_passed_over(std::string_view line)
{
    // The commas make the word count only as a whole field, and it is looked for anywhere because
    // the tag before it may hold commas. add_line asks this after trying the line as a frame, so a
    // tag with such a word in it does not hide a frame.
    for (std::string_view kind : {",SUMMARY,", ",INTERRUPTED,", ",BUFFER,", ",BUFFER_NEEDED,"}) {
        if (line.find(kind) != std::string_view::npos) {
            return true;
        }
    }
    return line.starts_with("VERDICT,") || line.starts_with("VIOLATION,") || line.starts_with("received message: ") ||
           (line.starts_with("stream ") && line.find(": the sender sends ") != std::string_view::npos);
}

// Keeps error messages short when a line is long: 80 bytes are shown whole, of 81 the first 80 and
// an ellipsis.
std::string quoted(std::string_view line)
{
    constexpr size_t SHOWN = 80;
    std::string text(1, '\'');
    text.append(line.substr(0, SHOWN));
    text += line.size() > SHOWN ? "…'" : "'";
    return text;
}

// In the order of the line, which is also the order of the values in add_frame; its loop takes the
// name for an error by the same index.
const char* const COLUMN_NAMES[] = {"frame_number", "frame_size_bytes", "frame_time_ns", "frame_delay_ns",
                                    "frame_arrival_ns"};

}  // namespace

// Names the line that line_number_ counts now, so add_line must raise the count before anything
// can fail.
std::string RecordedOutputReader::at_line(std::string_view why) const
{
    return "line " + std::to_string(line_number_) + ": " + std::string(why);
}

namespace {

// Holds no line number, because the callers differ: add_line has already counted its line, while
// add_bytes refuses one not yet counted and names line_number_ + 1.
std::string too_long()
{
    return "longer than " + std::to_string(MAX_RECORDED_LINE_BYTES) + " bytes, the longest line a receiver prints";
}

}  // namespace

// Between calls partial_ holds the start of a line whose line feed has not come, at most
// MAX_RECORDED_LINE_BYTES of it. On an error the rest of the bytes is left unread.
std::expected<void, std::string> RecordedOutputReader::add_bytes(std::string_view bytes)
{
    for (size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
        std::string_view line = bytes.substr(0, newline);
        if (!partial_.empty()) {
            // Checked before the append, so the buffer does not grow past the limit. A line lying
            // whole within bytes skips this and is viewed in place without a copy; add_line checks
            // its length.
            if (partial_.size() + line.size() > MAX_RECORDED_LINE_BYTES) {
                return std::unexpected("line " + std::to_string(line_number_ + 1) + ": " + too_long());
            }
            partial_.append(line);
            line = partial_;
        }
        if (auto added = add_line(line); !added) {
            return added;
        }
        // Not before add_line has returned: line may be a view of partial_.
        partial_.clear();
        bytes.remove_prefix(newline + 1);
    }
    // The tail without a line feed is measured too, or input that has no line feed would grow
    // partial_ without end.
    if (partial_.size() + bytes.size() > MAX_RECORDED_LINE_BYTES) {
        return std::unexpected("line " + std::to_string(line_number_ + 1) + ": " + too_long());
    }
    partial_.append(bytes);
    return {};
}

// Without a number every run is kept; with one, only the run for which run_number_ equals it.
RecordedOutputReader::RecordedOutputReader(std::optional<uint64_t> only_run) : only_run_(only_run) {}

namespace {

// The header texts end in a line feed and the lines compared with them do not. The last byte goes
// whatever it is, so the argument must end in one.
std::string_view without_line_feed(std::string_view header)
{
    return header.substr(0, header.size() - 1);
}

// Both values of each choice, so that loops over the two lists go through the four report layouts.
constexpr ArrivalsColumn ARRIVALS_COLUMNS[] = {ArrivalsColumn::omitted, ArrivalsColumn::written};
constexpr SendTimeColumns SEND_TIME_LAYOUTS[] = {SendTimeColumns::omitted, SendTimeColumns::written};

bool is_report_header(std::string_view line, ArrivalsColumn arrivals, SendTimeColumns send_times)
{
    return line == without_line_feed(report_header(arrivals, send_times));
}

// Compares whole lines with the four report headers and the page's one. A header with one column
// more or less is no header, and add_line then treats it as an ordinary line.
bool is_header(std::string_view line)
{
    for (const ArrivalsColumn arrivals : ARRIVALS_COLUMNS) {
        for (const SendTimeColumns send_times : SEND_TIME_LAYOUTS) {
            if (is_report_header(line, arrivals, send_times)) {
                return true;
            }
        }
    }
    return line == without_line_feed(PAGE_CSV_HEADER);
}

// The numbers after a frame line's status that a header announces.
size_t columns_after_status(Arrivals arrivals, SendTimeColumns send_times)
{
    // Gives 4, 5 with arrivals, 12 with send times and 13 with both. As add_line numbers its
    // fields from the end of the line, this is also the index at which the status must stand.
    return 4 + (arrivals == Arrivals::recorded ? 1 : 0) +
           (send_times == SendTimeColumns::written ? SEND_TIME_COLUMN_COUNT : 0);
}

}  // namespace

// Closes the run before, if there is one to keep, and then resets what belongs to a single run.
// line_number_, partial_ and ended_runs_ span runs and stay.
std::expected<void, std::string> RecordedOutputReader::begin_run(std::string_view header)
{
    if (header_seen_) {
        // The chosen run is not closed here: its streams and its number stay in the members, and
        // finish turns them into the result.
        if (only_run_ && run_number_ == *only_run_) {
            // The chosen run has ended: nothing after it is read.
            report_ended_ = true;
            return {};
        }
        // A skipped run has gathered nothing, so there is nothing to close.
        if (!skipping_) {
            auto run = end_run();
            if (!run) {
                return std::unexpected(run.error());
            }
            ended_runs_.push_back(std::move(*run));
        }
    }
    header_seen_ = true;
    // Raised before skipping_ is worked out, since the comparison is with the new run's number.
    ++run_number_;
    run_first_line_ = line_number_;
    skipping_ = only_run_ && run_number_ != *only_run_;
    layout_ = header == without_line_feed(PAGE_CSV_HEADER) ? RecordLayout::page : RecordLayout::receiver;
    // The page's header equals none of the report headers, so a page run gets neither arrivals nor
    // send times.
    arrivals_ = is_report_header(header, ArrivalsColumn::written, SendTimeColumns::omitted) ||
                        is_report_header(header, ArrivalsColumn::written, SendTimeColumns::written)
                    ? Arrivals::recorded
                    : Arrivals::absent;
    send_time_columns_ = is_report_header(header, ArrivalsColumn::omitted, SendTimeColumns::written) ||
                                 is_report_header(header, ArrivalsColumn::written, SendTimeColumns::written)
                             ? SendTimeColumns::written
                             : SendTimeColumns::omitted;
    announced_.clear();
    stream_of_prefix_.clear();
    streams_.clear();
    // SIZE_MAX stands for no stream. An index left from the last run would point into the emptied
    // streams_.
    last_stream_ = SIZE_MAX;
    // The period belongs to the run: the streams of one run share it, and the next run may have
    // another.
    period_ns_.reset();
    period_line_ = 0;
    return {};
}

// Hands over the closed runs and leaves the list empty, so a caller can call this between pieces
// to keep memory low. When one run was chosen the list stays empty; finish returns that run.
std::vector<RecordedRun> RecordedOutputReader::take_ended_runs()
{
    return std::exchange(ended_runs_, {});
}

// The order of the tests matters: a header is recognised before lines are skipped, so skipped runs
// are still counted, and a frame is tried before the other kinds of line, since its tag may hold
// any text.
std::expected<void, std::string> RecordedOutputReader::add_line(std::string_view line)
{
    // Blank and skipped lines count as well, so the numbers in messages agree with the recording.
    ++line_number_;
    if (line.size() > MAX_RECORDED_LINE_BYTES) {
        return std::unexpected(at_line(too_long()));
    }
    // Takes off one carriage return, for a recording with CRLF line ends. It still counted towards
    // the length above.
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    // Comes before the header test, so after the report's end or the chosen run's end a later
    // header starts nothing.
    if (report_ended_ || line.empty()) {
        return {};
    }
    if (is_header(line)) {
        return begin_run(line);
    }
    if (!header_seen_) {
        const std::string_view header = without_line_feed(REPORT_HEADER);
        return std::unexpected(at_line("not the output of yux receiver: it begins with its header line \"" +
                                       std::string(header) + "\" (with \",frame_arrival_ns\" after --arrivals), "
                                       "not " + quoted(line)));
    }
    // Lines of a run not asked for are not parsed, so a malformed one there is no error.
    if (skipping_) {
        return {};
    }
    if (layout_ == RecordLayout::page) {
        return add_page_line(line);
    }

    // A frame line ends in its status and 4 numbers (5 with arrivals, 8 more
    // with send times); the tag before them may hold commas of its own.
    constexpr size_t MOST = 4 + 1 + SEND_TIME_COLUMN_COUNT + 1;
    // Peeled from the right because the tag may hold commas. For "cam,3,ONTIME,1,500,0,0"
    // fields[0] to fields[3] are 0, 0, 500 and 1, fields[4] is the status and before[5] is
    // "cam,3", the prefix that names the stream.
    std::string_view fields[MOST];
    std::string_view before[MOST + 1];  // the line left of the fields peeled so far
    size_t count = 0;
    before[0] = line;
    while (count < MOST) {
        const size_t comma = before[count].rfind(',');
        if (comma == std::string_view::npos) {
            break;
        }
        fields[count] = before[count].substr(comma + 1);
        before[count + 1] = before[count].substr(0, comma);
        ++count;
    }
    const size_t numbers = columns_after_status(arrivals_, send_time_columns_);
    // More fields than numbers are needed, so that fields[numbers] and before[numbers + 1] have
    // been filled.
    if (count > numbers) {
        if (auto status = status_of(fields[numbers])) {
            const size_t send = send_time_columns_ == SendTimeColumns::written ? SEND_TIME_COLUMN_COUNT : 0;
            // The send-time columns are last in the line and so first in fields; stepping over
            // them leaves add_frame its 4 or 5 numbers.
            if (auto added = add_frame(before[numbers + 1], *status, fields + send, numbers - send); !added) {
                return added;
            }
            // Must follow add_frame, as it fills in the frame that call has just appended.
            return send > 0 ? add_send_times(fields) : std::expected<void, std::string>{};
        }
    }
    for (const Arrivals arrivals : {Arrivals::absent, Arrivals::recorded}) {
        for (const SendTimeColumns send_times : SEND_TIME_LAYOUTS) {
            const size_t other = columns_after_status(arrivals, send_times);
            // The line does not fit its header. If a status stands where another layout would have
            // it, the message can say which columns disagree instead of calling the line unknown.
            // The layouts' counts all differ, so an equal count is the header's own layout.
            if (other == numbers || count <= other || !status_of(fields[other])) {
                continue;
            }
            // Tested first, so when both kinds of column disagree the message speaks of the
            // arrivals. Past this point only the send times can differ.
            if (arrivals != arrivals_) {
                return std::unexpected(at_line(arrivals_ == Arrivals::recorded
                                                   ? "a frame line without frame_arrival_ns, which its header announces"
                                                   : "a frame line with a column after frame_delay_ns, which its "
                                                     "header does not announce"));
            }
            return std::unexpected(at_line(send_time_columns_ == SendTimeColumns::written
                                               ? "a frame line without the send-time columns, which its header "
                                                 "announces"
                                               : "a frame line with send-time columns, which its header does not "
                                                 "announce"));
        }
    }
    if (line.starts_with(STREAM_START)) {
        const std::string_view text = line.substr(STREAM_START.size());
        const size_t from = text.find(STREAM_START_FROM);
        const auto number = from == std::string_view::npos ? std::nullopt : stream_number(text.substr(0, from));
        // An absent separator leaves number empty, so the sum with from is not reached when from
        // is npos. The second test refuses an empty address.
        if (!number || from + STREAM_START_FROM.size() >= text.size()) {
            return std::unexpected(at_line("a stream start line other than \"Starting stream N from ADDRESS\": " +
                                           quoted(line)));
        }
        // A peer's address is printable: a control character (a second CR
        // of a CRLF file, say) would make the stream's source differ from
        // what the receiver printed.
        const std::string_view address = text.substr(from + STREAM_START_FROM.size());
        // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
        // be negative and count as control characters.
        const auto control = std::find_if(address.begin(), address.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        if (control != address.end()) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(*control)));
            return std::unexpected(at_line("stream " + std::to_string(*number) +
                                           "'s address holds a control character (" + code +
                                           "), which no receiver prints"));
        }
        // Repeated numbers are kept here with their lines; end_run chooses between them.
        announced_.push_back(Announcement{*number, line_number_, std::string(address)});
        return {};
    }
    if (is_passed_over(line)) {
        return {};
    }
    if (line == "Problems!") {
        // A report ends the run's output.
        report_ended_ = true;
        return {};
    }
    // Unknown lines are refused, not skipped, so a damaged frame line cannot drop out unnoticed.
    return std::unexpected(at_line("not a line of yux receiver's output: " + quoted(line)));
}

// A line of the page's saved CSV: "stream,source,status,frame_number,
// frame_size_bytes,frame_time_ns,frame_delay_ns", the source between double
// quotes (a quote in it doubled) when it holds a comma or a quote.
std::expected<void, std::string> RecordedOutputReader::add_page_line(std::string_view line)
{
    const auto refused = [&] {
        return std::unexpected(at_line("not a frame line of a live page's saved CSV (stream,source,status,"
                                       "frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns): " +
                                       quoted(line)));
    };
    // The number is read from the left, then the source, which may hold commas when quoted, and
    // the rest from the right.
    const size_t first_comma = line.find(',');
    if (first_comma == std::string_view::npos) {
        return refused();
    }
    const std::string_view number_text = line.substr(0, first_comma);
    const auto number = stream_number(number_text);
    if (!number) {
        return std::unexpected(at_line("stream is not a stream number: " + quoted(number_text)));
    }
    std::string_view rest = line.substr(first_comma + 1);
    std::string source;
    if (rest.starts_with('"')) {
        size_t at = 1;
        for (;;) {
            if (at >= rest.size()) {
                return refused();
            }
            // A doubled quote stands for one and reading goes on; a single one ends the source. So
            // "a,""b""" between its outer quotes gives a,"b".
            if (rest[at] == '"') {
                if (at + 1 < rest.size() && rest[at + 1] == '"') {
                    source += '"';
                    at += 2;
                    continue;
                }
                ++at;
                break;
            }
            source += rest[at++];
        }
        // at is now just past the closing quote, where a comma must follow; text between the two
        // is refused.
        if (at >= rest.size() || rest[at] != ',') {
            return refused();
        }
        rest.remove_prefix(at + 1);
    } else {
        const size_t comma = rest.find(',');
        if (comma == std::string_view::npos) {
            return refused();
        }
        source = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
    }
    // The fields last first, as add_frame takes them.
    std::string_view fields[5];
    size_t count = 0;
    // Takes four numbers from the right and leaves the status in rest: "ONTIME,1,500,0,0" gives 0,
    // 0, 500, 1 and "ONTIME". A comma still in rest means a field too many.
    for (size_t comma; (comma = rest.rfind(',')) != std::string_view::npos && count < 4;) {
        fields[count++] = rest.substr(comma + 1);
        rest = rest.substr(0, comma);
    }
    if (count != 4 || rest.find(',') != std::string_view::npos) {
        return refused();
    }
    const auto status = status_of(rest);
    if (!status) {
        return std::unexpected(at_line("status is neither ONTIME nor DELAYED: " + quoted(rest)));
    }
    // Checked before add_frame, so a refused source leaves no frame behind.
    const auto control = std::find_if(source.begin(), source.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (control != source.end()) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(*control)));
        return std::unexpected(at_line("stream " + std::to_string(*number) + "'s source holds a control character (" +
                                       code + "), which no receiver reports"));
    }
    // The number's text is the whole prefix, which is why end_run uses an empty tag for a page
    // run.
    if (auto added = add_frame(number_text, *status, fields, 4); !added) {
        return added;
    }
    // Page lines repeat the source, so the one on the stream's first frame is recorded as if it
    // were a start line, and those on later lines are not compared with it.
    if (streams_[last_stream_].record.frames.size() == 1) {
        announced_.push_back(Announcement{*number, line_number_, std::move(source)});
    }
    return {};
}

// Takes the numbers last first: 4, or 5 when the arrival is among them. The frame is appended
// after the last check, so a refused line adds none, though it may leave a new stream without
// frames.
std::expected<void, std::string> RecordedOutputReader::add_frame(std::string_view prefix, FrameStatus status,
                                                                 std::string_view fields[], size_t count)
{
    uint64_t values[4];
    for (size_t i = 0; i < 4; ++i) {
        // Turns the order round: frame_number is fields[count - 1]. With 5 fields this leaves out
        // fields[0], the arrival, which may be negative and is read below.
        const auto value = whole_number(fields[count - 1 - i]);
        if (!value) {
            return std::unexpected(at_line(std::string(COLUMN_NAMES[i]) + " is not a whole number: '" +
                                           std::string(fields[count - 1 - i]) + "'"));
        }
        values[i] = *value;
    }
    const auto [frame_number, size_bytes, time_ns, delay_ns] = values;
    int64_t arrival_ns = 0;
    if (count == 5) {
        const auto arrival = signed_number(fields[0]);
        if (!arrival) {
            return std::unexpected(at_line("frame_arrival_ns is not a whole number of nanoseconds: '" +
                                           std::string(fields[0]) + "'"));
        }
        arrival_ns = *arrival;
    }
    // The bound is far below INT64_MAX, so a time can be handled as a signed number; the delay is
    // bounded with it, since it may not exceed the time.
    if (time_ns > MAX_RECORDED_NS) {
        return std::unexpected(at_line("frame_time_ns " + std::to_string(time_ns) + " is beyond " +
                                       std::to_string(MAX_RECORDED_NS) +
                                       " ns (31 years) after the playout start, longer than any run"));
    }
    if (arrival_ns > static_cast<int64_t>(MAX_RECORDED_NS) || arrival_ns < -static_cast<int64_t>(MAX_RECORDED_NS)) {
        return std::unexpected(at_line("frame_arrival_ns " + std::to_string(arrival_ns) + " is beyond " +
                                       std::to_string(MAX_RECORDED_NS) +
                                       " ns (31 years) from the playout start, farther than any run"));
    }
    // Compared at 64 bits, before the size is narrowed to 32 for the frame.
    if (size_bytes > MAX_FRAME_SIZE) {
        return std::unexpected(at_line("frame_size_bytes " + std::to_string(size_bytes) +
                                       " is larger than any frame the receiver reports (" +
                                       std::to_string(MAX_FRAME_SIZE) + ")"));
    }

    // Consecutive lines are often of one stream, and then the lookup is saved. The map holds
    // indexes, not pointers, because streams_ moves its elements as it grows.
    if (last_stream_ == SIZE_MAX || streams_[last_stream_].prefix != prefix) {
        auto [found, added] = stream_of_prefix_.try_emplace(std::string(prefix), streams_.size());
        if (added) {
            streams_.push_back(Stream{std::string(prefix), StreamRecord{}});
            streams_.back().record.arrivals = arrivals_;
        }
        last_stream_ = found->second;
    }
    StreamRecord& record = streams_[last_stream_].record;
    // Frames run from 1 without gaps in each stream, so a frame's place in the vector gives its
    // number: frame n is at n − 1.
    const uint64_t expected_number = record.frames.size() + 1;
    if (frame_number != expected_number) {
        if (layout_ == RecordLayout::page) {
            return std::unexpected(at_line("frame " + std::to_string(frame_number) + " of stream " +
                                           std::string(prefix) + " where frame " + std::to_string(expected_number) +
                                           " was due: the page did not hold every frame of the run (it fell behind, "
                                           "or came after the run began); the receiver's own output holds them all"));
        }
        return std::unexpected(at_line("frame " + std::to_string(frame_number) + " of '" + std::string(prefix) +
                                       "' where frame " + std::to_string(expected_number) +
                                       " was due: lines are missing or out of order"));
    }
    // The clock reads both times at one instant: time − delay is the frame's
    // slot, (n − 1) periods after the playout start.
    if (delay_ns > time_ns) {
        return std::unexpected(at_line("frame_delay_ns is larger than frame_time_ns: a frame's slot is never "
                                       "before its stream's playout start"));
    }
    // Cannot wrap after the check above. For frame 3 at 45,000,000 ns with a delay of 5,000,000
    // the slot is 40,000,000 ns, which is two periods of 20,000,000.
    const uint64_t slot_ns = time_ns - delay_ns;
    if (frame_number == 1 && slot_ns != 0) {
        return std::unexpected(at_line("frame 1's slot (frame_time_ns − frame_delay_ns) is " +
                                       std::to_string(slot_ns) + " ns, not the playout start"));
    }
    if (frame_number > 1) {
        // The first frame after a frame 1, in whichever stream, sets the period for the run. If
        // its slot does not divide evenly the period stays unset and the next test refuses the
        // line.
        if (!period_ns_ && slot_ns % (frame_number - 1) == 0) {
            // Frame rates of 1 to MAX_FPS: anything else divides by 0 or
            // wraps further on (a period of 2^64 − 1 ns).
            const uint64_t period_ns = slot_ns / (frame_number - 1);
            if (period_ns == 0 || period_ns > *frame_period_ns(1)) {
                return std::unexpected(at_line(
                    "a frame period of " + std::to_string(period_ns) + " ns (frame " + std::to_string(frame_number) +
                    "'s slot): frame rates of 1 to " + std::to_string(MAX_FPS) + " fps have periods of " +
                    std::to_string(*frame_period_ns(1)) + " to " + std::to_string(*frame_period_ns(MAX_FPS)) + " ns"));
            }
            period_ns_ = period_ns;
            period_line_ = line_number_;
        }
        // The product cannot wrap: the period is at most that of 1 fps, and frame_number is one
        // more than the frames already held in memory.
        if (!period_ns_ || slot_ns != *period_ns_ * (frame_number - 1)) {
            return std::unexpected(at_line(
                "frame " + std::to_string(frame_number) + "'s slot (frame_time_ns − frame_delay_ns) is " +
                std::to_string(slot_ns) + " ns, not " + std::to_string(frame_number - 1) + " frame periods" +
                (period_ns_ ? " of " + std::to_string(*period_ns_) + " ns (as on line " +
                                  std::to_string(period_line_) + ")"
                            : std::string()) +
                " after the playout start"));
        }
    }
    // Equal arrivals pass. The comparison is within one stream; different streams may interleave
    // freely.
    if (count == 5 && !record.frames.empty() && arrival_ns < record.frames.back().arrival_ns) {
        return std::unexpected(at_line("frame_arrival_ns goes back: frames arrive in the order they are played"));
    }
    record.frames.push_back(PlayedFrame{time_ns, delay_ns, arrival_ns, static_cast<uint32_t>(size_bytes), status});
    return {};
}

std::expected<void, std::string> RecordedOutputReader::add_send_times(std::string_view fields[])
{
    // Last first: cause, rtt, unsent, retransmissions, lateness, variation, owd, write start.
    PlayedFrame& frame = streams_[last_stream_].record.frames.back();
    const std::string_view cause = fields[0];
    bool any = false;
    for (size_t i = 0; i < SEND_TIME_COLUMN_COUNT; ++i) {
        any = any || !fields[i].empty();
    }
    // Columns that are all empty mean that nothing was carried for this frame, which then keeps
    // its default send_times. Once one is filled, the seven numbers must all be there; the cause
    // alone may be empty.
    if (!any) {
        return {};
    }
    const char* const NAMES[] = {"frame_write_start_wall_ns", "frame_owd_ns",      "frame_owd_var_ns",
                                 "frame_send_late_ns",        "tcp_retransmissions", "tcp_notsent_bytes",
                                 "tcp_rtt_us"};
    int64_t values[7];
    for (size_t i = 0; i < 7; ++i) {
        // Back to the order of the line: i = 0 reads fields[7], the write start, and i = 6 reads
        // fields[1], the round-trip time. fields[0] is the cause.
        const std::string_view text = fields[SEND_TIME_COLUMN_COUNT - 1 - i];
        // The one-way delay and the lateness may be negative; the other five may not.
        const bool is_signed = i == 1 || i == 3;
        std::optional<int64_t> value;
        if (is_signed) {
            value = signed_number(text);
        } else if (const auto whole = whole_number(text); whole && *whole <= uint64_t{INT64_MAX}) {
            value = static_cast<int64_t>(*whole);
        }
        // The last three are narrowed to 32 bits below, so a larger value is refused here instead
        // of being cut.
        if (!value || (i >= 4 && *value > int64_t{UINT32_MAX})) {
            return std::unexpected(at_line(std::string(NAMES[i]) + " is not a whole number" +
                                           (i >= 4 ? " below 2^32" : "") + ": '" + std::string(text) + "'"));
        }
        values[i] = *value;
    }
    // The cause is checked for its name and for fitting the frame's status, but is not stored with
    // the frame.
    if (!cause.empty()) {
        if (!delay_cause_of(cause)) {
            return std::unexpected(at_line("frame_cause is none of sender, retransmission, queue, receiver: '" +
                                           std::string(cause) + "'"));
        }
        if (frame.status != FrameStatus::delayed) {
            return std::unexpected(at_line("a frame_cause on a frame that is not DELAYED"));
        }
    }
    frame.send_times = SendTimes::carried;
    // The members' order is not the line's: delay and lateness come first, then the write start
    // and the three TCP numbers. values[2], the variation, is checked above and not kept.
    frame.sent = SentFacts{values[1],
                           values[3],
                           static_cast<uint64_t>(values[0]),
                           static_cast<uint32_t>(values[4]),
                           static_cast<uint32_t>(values[5]),
                           static_cast<uint32_t>(values[6])};
    return {};
}

// Finds the text that each prefix begins with and that leaves a stream number, or nullopt.
// announced must be sorted, as it is searched by halves. It settles doubtful cases: "cam10" and
// "cam11" fit the tag "cam1" with streams 0 and 1, but if 10 and 11 were announced, the first pass
// refuses that and finds "cam".
std::optional<std::string> common_tag(const std::vector<std::string>& prefixes, std::span<const uint64_t> announced)
{
    if (prefixes.empty()) {
        return std::string();
    }
    const std::string& first = prefixes.front();
    // Streams that were announced first; a recording may have lost some
    // start lines.
    for (const bool only_announced : {true, false}) {
        // With nothing announced the first pass could fit no tag, so the second, which takes any
        // numbers, decides.
        if (only_announced && announced.empty()) {
            continue;
        }
        // Longest tag first: its stream number is the shortest digit suffix.
        // A stream number is the first prefix's trailing digits, 20 at most
        // (2^64 − 1): that many candidates, whatever the prefixes' length.
        const size_t last_other = first.find_last_not_of("0123456789");
        // "cam10" has its last other character at 2, so 5 − 1 − 2 = 2 trailing digits. A first
        // prefix that does not end in a digit gives 0 and so no candidate.
        const size_t trailing = last_other == std::string::npos ? first.size() : first.size() - 1 - last_other;
        const size_t most_digits = std::min<size_t>(trailing, 20);
        for (size_t digits = 1; digits <= most_digits; ++digits) {
            const std::string tag = first.substr(0, first.size() - digits);
            bool fits = true;
            for (const std::string& prefix : prefixes) {
                const auto number = prefix.starts_with(tag)
                                        ? stream_number(std::string_view(prefix).substr(tag.size()))
                                        : std::nullopt;
                // A leading zero in what is left also fails the tag, through stream_number.
                if (!number || (only_announced && !std::binary_search(announced.begin(), announced.end(), *number))) {
                    fits = false;
                    break;
                }
            }
            if (fits) {
                return tag;
            }
        }
    }
    return std::nullopt;
}

// Closes the run still held in the members. end_run moves their contents out, so this is called
// once, at the end.
std::expected<RecordedRun, std::string> RecordedOutputReader::finish()
{
    std::optional<uint64_t> cut_line;
    if (!partial_.empty()) {
        // Only a cut within the run being read concerns it.
        if (!report_ended_ && !skipping_) {
            cut_line = line_number_ + 1;
        }
        // The unfinished line is dropped, not parsed: a number cut from 1500 to 15 would still
        // read as valid. cut_line tells the caller where it was.
        partial_.clear();
    }
    if (!header_seen_) {
        return std::unexpected(std::string("no lines: not the output of yux receiver, which begins with its header "
                                           "line"));
    }
    // Equality is enough, because a chosen run that a later header ended is still the one held.
    if (only_run_ && run_number_ < *only_run_) {
        return std::unexpected("there is no run " + std::to_string(*only_run_) + ": the recording holds " +
                               std::to_string(run_number_) + (run_number_ == 1 ? " run" : " runs") +
                               ", one per report header");
    }
    auto run = end_run();
    if (run) {
        run->cut_line = cut_line;
    }
    return run;
}

// Merges announcements and frames into one record for each stream number, in rising order. It
// moves addresses and frames out of the members, so they must be reset before another run is read.
std::expected<RecordedRun, std::string> RecordedOutputReader::end_run()
{
    // A stream announced twice takes its last start line's address. Vectors,
    // not maps: a recording may announce hundreds of thousands of streams.
    std::sort(announced_.begin(), announced_.end(), [](const Announcement& a, const Announcement& b) {
        return a.number < b.number || (a.number == b.number && a.line < b.line);
    });
    size_t kept = 0;
    for (size_t i = 0; i < announced_.size(); ++i) {
        // Equal numbers are neighbours, sorted by line, so overwriting leaves the latest. Numbers
        // 3, 3, 5 become the second 3 and the 5, with kept at 2.
        if (kept > 0 && announced_[kept - 1].number == announced_[i].number) {
            announced_[kept - 1] = std::move(announced_[i]);
        } else {
            // Moving an element onto itself could empty its address.
            if (kept != i) {
                announced_[kept] = std::move(announced_[i]);
            }
            ++kept;
        }
    }
    announced_.resize(kept);
    std::vector<uint64_t> announced;
    announced.reserve(announced_.size());
    for (const Announcement& announcement : announced_) {
        announced.push_back(announcement.number);
    }
    std::vector<std::string> prefixes;
    for (const Stream& stream : streams_) {
        prefixes.push_back(stream.prefix);
    }
    // The page's lines carry no tag.
    const auto tag = layout_ == RecordLayout::page ? std::optional<std::string>("") : common_tag(prefixes, announced);
    if (!tag) {
        const std::string run_name = run_number_ > 1 ? "run " + std::to_string(run_number_) + " (from line " +
                                                           std::to_string(run_first_line_) + "): "
                                                     : std::string();
        return std::unexpected(run_name + "the frame lines do not share one tag followed by a stream number");
    }
    // Gives the memory back before the streams are built; clear would keep the capacity.
    std::vector<uint64_t>().swap(announced);
    RecordedRun run;
    run.number = run_number_;
    run.first_line = run_first_line_;
    run.layout = layout_;
    run.tag = *tag;
    run.arrivals = arrivals_;
    run.send_time_columns = send_time_columns_;
    // Stays empty when no stream of the run got beyond frame 1.
    run.period_ns = period_ns_;
    // The played streams by number, merged with the announced ones.
    std::vector<std::pair<uint64_t, size_t>> played;
    for (size_t i = 0; i < streams_.size(); ++i) {
        // The number is there to dereference: common_tag accepted the tag for each prefix, and
        // add_page_line checked the page's. The index is kept because streams_ is in order of
        // first appearance.
        played.emplace_back(*stream_number(std::string_view(streams_[i].prefix).substr(tag->size())), i);
    }
    std::sort(played.begin(), played.end());
    auto next_announced = announced_.begin();
    auto next_played = played.begin();
    while (next_announced != announced_.end() || next_played != played.end()) {
        // Takes the smaller of the two next numbers, or the one list's when the other is used up.
        // Announced 1 and 3 with played 2 and 3 give stream 1 without frames, stream 2 without a
        // source and stream 3 with both.
        const uint64_t number = next_played == played.end() ? next_announced->number
                                : next_announced == announced_.end()
                                    ? next_played->first
                                    : std::min(next_announced->number, next_played->first);
        StreamRecord& record = run.streams.emplace_back();
        record.stream_idx = number;
        record.arrivals = arrivals_;
        if (next_announced != announced_.end() && next_announced->number == number) {
            record.source = std::move(next_announced->address);
            ++next_announced;
        }
        if (next_played != played.end() && next_played->first == number) {
            record.frames = std::move(streams_[next_played->second].record.frames);
            ++next_played;
        }
    }
    return run;
}
