// The receiver's CSV report: a header per run, one line per played frame.
#pragma once

#include "analysis/report_format.hpp"
#include "analysis/send_times.hpp"
#include "common/args.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Replaces out with "{tag}{stream},{ONTIME|DELAYED},{frame},{size},{time},{delay}\n";
// allocates nothing once out has room for the line.
void format_report_line(std::string& out, std::string_view tag, FrameStatus status, uint64_t stream_idx,
                        uint64_t frame_number, uint64_t size_bytes, uint64_t time_ns, uint64_t delay_ns);

// Turns a line of format_report_line into one ending in the frame's arrival
// column: "...,{delay},{arrival_ns}\n", the arrival signed.
void append_arrival_column(std::string& line, int64_t arrival_ns);

// The report header of a run with these columns.
std::string_view report_header(ArrivalsColumn arrivals, SendTimeColumns send_times);

// Turns a line of format_report_line (with or without the arrival column)
// into one ending in the send-time columns: the frame's facts (none: empty
// columns), the judged variation and a DELAYED frame's cause. Allocates
// nothing once line has room.
void append_send_time_columns(std::string& line, const SentFacts* sent, const SendTimeLine::Judged& judged);

// "Starting stream {stream_idx} from {peer}\n".
std::string stream_start_line(uint64_t stream_idx, std::string_view peer);

// "stream {stream_idx} from {peer}: the sender sends {sender_fps} fps; this receiver plays {fps} fps\n".
std::string fps_disagreement_line(uint64_t stream_idx, std::string_view peer, uint64_t sender_fps, uint64_t fps);
