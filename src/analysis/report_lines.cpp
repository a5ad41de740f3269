/*
 * Builds the text of the receiver's CSV report in memory and writes nothing out itself. A frame
 * line grows in one buffer: format_report_line empties it and writes six columns and a line feed,
 * then the two append functions each overwrite that line feed with a comma, add their columns and
 * close the line again. The arrival column has to be added before the send times, since the
 * headers name them in that order.
 */
#include "analysis/report_lines.hpp"

#include <charconv>

namespace {

void append_number(std::string& out, uint64_t value)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars always has room
    // and its error code needs no check.
    char digits[20];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void append_signed(std::string& out, int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters with its sign.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Every header, built once: the arrival column comes before the send times.
struct Headers {
    std::string texts[2][2];
    Headers()
    {
        for (int arrivals = 0; arrivals < 2; ++arrivals) {
            for (int send = 0; send < 2; ++send) {
                std::string& text = texts[arrivals][send];
                text = arrivals ? REPORT_HEADER_WITH_ARRIVALS : REPORT_HEADER;
                if (send) {
                    // Drops the header's line feed. SEND_TIME_COLUMNS brings its own leading
                    // comma, so none is added here.
                    text.pop_back();
                    text += SEND_TIME_COLUMNS;
                    text += '\n';
                }
            }
        }
    }
};

}  // namespace

std::string_view report_header(ArrivalsColumn arrivals, SendTimeColumns send_times)
{
    // Built at the first call and kept until the program ends, so the returned view stays valid.
    static const Headers headers;
    return headers.texts[arrivals == ArrivalsColumn::written][send_times == SendTimeColumns::written];
}

void append_send_time_columns(std::string& line, const SentFacts* sent, const SendTimeLine::Judged& judged)
{
    // Needs a finished line: its last character, the line feed, becomes the comma before the first
    // new column.
    line.back() = ',';
    if (sent) {
        append_number(line, sent->write_start_wall_ns);
        line += ',';
        append_signed(line, sent->owd_ns);
        line += ',';
        append_number(line, judged.owd_var_ns);
        line += ',';
        append_signed(line, sent->send_late_ns);
        line += ',';
        append_number(line, sent->retransmissions);
        line += ',';
        append_number(line, sent->notsent_bytes);
        line += ',';
        append_number(line, sent->rtt_us);
        line += ',';
        // Without a cause the line ends in the comma just written, which leaves the last column
        // empty but present.
        if (judged.cause) {
            line += delay_cause_name(*judged.cause);
        }
    } else {
        // The comma set above and these 7 make 8 empty columns, so a reader finds the same number
        // of fields on every line.
        line.append(SEND_TIME_COLUMN_COUNT - 1, ',');
    }
    line += '\n';
}

void format_report_line(std::string& out, std::string_view tag, FrameStatus status, uint64_t stream_idx,
                        uint64_t frame_number, uint64_t size_bytes, uint64_t time_ns, uint64_t delay_ns)
{
    out.clear();
    out += tag;
    append_number(out, stream_idx);
    out += ',';
    out += status_name(status);
    out += ',';
    append_number(out, frame_number);
    out += ',';
    append_number(out, size_bytes);
    out += ',';
    append_number(out, time_ns);
    out += ',';
    append_number(out, delay_ns);
    out += '\n';
}

void append_arrival_column(std::string& line, int64_t arrival_ns)
{
    char digits[24];
    line.back() = ',';
    line.append(digits, std::to_chars(digits, digits + sizeof digits, arrival_ns).ptr);
    line += '\n';
}

std::string stream_start_line(uint64_t stream_idx, std::string_view peer)
{
    std::string line(STREAM_START);
    append_number(line, stream_idx);
    line += STREAM_START_FROM;
    line += peer;
    line += '\n';
    return line;
}

std::string fps_disagreement_line(uint64_t stream_idx, std::string_view peer, uint64_t sender_fps, uint64_t fps)
{
    return "stream " + std::to_string(stream_idx) + " from " + std::string(peer) + ": the sender sends " +
           std::to_string(sender_fps) + " fps; this receiver plays " + std::to_string(fps) + " fps\n";
}
