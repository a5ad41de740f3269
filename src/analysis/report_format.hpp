// The receiver's CSV report as both its writer (the playout clock) and its
// readers (`analyze`) know it.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::string_view REPORT_HEADER =
    "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";

// With --arrivals every frame line ends in one more column.
inline constexpr std::string_view REPORT_HEADER_WITH_ARRIVALS =
    "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n";

// With --send-times every frame line ends in 8 more columns (after the
// arrival's, when there is one): the frame's write start on the sender's
// wall clock, its one-way delay, that delay above the stream's lowest so
// far, the sender's lateness, TCP's retransmissions, unsent bytes and RTT
// as the frame was written, and a DELAYED frame's cause. A frame that
// carried no send times leaves them all empty.
inline constexpr std::string_view SEND_TIME_COLUMNS =
    ",frame_write_start_wall_ns,frame_owd_ns,frame_owd_var_ns,frame_send_late_ns,tcp_retransmissions,"
    "tcp_notsent_bytes,tcp_rtt_us,frame_cause";
inline constexpr size_t SEND_TIME_COLUMN_COUNT = 8;

// A stream start line: "Starting stream {stream_idx} from {peer}".
inline constexpr std::string_view STREAM_START = "Starting stream ";
inline constexpr std::string_view STREAM_START_FROM = " from ";

// LOST only over UDP: a frame still incomplete at its deadline, which the
// player skipped.
enum class FrameStatus : uint8_t { ontime, delayed, lost };

// The status column's text, which the page's events also carry.
constexpr std::string_view status_name(FrameStatus status)
{
    return status == FrameStatus::lost ? "LOST" : status == FrameStatus::delayed ? "DELAYED" : "ONTIME";
}
