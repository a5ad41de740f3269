// What a stream's playout left behind: one record per played frame, as its
// report line shows it.
#pragma once

#include "analysis/report_format.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whose time a frame's arrival is: the kernel's receive time of the packet
// that carried its last byte, or, where the kernel gave none, the moment the
// receiver got the bytes (later, when the process was not running).
enum class ArrivalClock : uint8_t { process, kernel };

// Whether a frame told when it was sent: a yux sender writes its send
// times into every frame with room for them.
enum class SendTimes : uint8_t { absent, carried };

// What a frame's send times and the sender's TCP said of it. The one-way
// delay is across two wall clocks: it means what it says only when they are
// synchronised; its rise above the stream's minimum means the same either way.
struct SentFacts {
    int64_t owd_ns = 0;                // the kernel's arrival − the write start
    int64_t send_late_ns = 0;          // the write start − the frame's due time
    uint64_t write_start_wall_ns = 0;  // on the sender's wall clock
    uint32_t retransmissions = 0;      // the connection's, as the frame was written
    uint32_t notsent_bytes = 0;        // written before it and not yet sent then
    uint32_t rtt_us = 0;               // the sender's smoothed round trip then
    bool operator==(const SentFacts&) const = default;
};

// 64 bytes a frame: an hour at 60 fps keeps about 14 MB.
struct PlayedFrame {
    uint64_t time_ns = 0;    // playout start to the frame's playout
    uint64_t delay_ns = 0;   // the frame's slot to its playout
    int64_t arrival_ns = 0;  // playout start to the frame's arrival; negative when queued before it
    uint32_t size_bytes = 0;
    FrameStatus status = FrameStatus::ontime;
    ArrivalClock arrival_clock = ArrivalClock::kernel;
    SendTimes send_times = SendTimes::absent;
    SentFacts sent{};  // only with send times carried
    bool operator==(const PlayedFrame&) const = default;
};

// Whether arrival_ns means anything: a run recorded without --arrivals
// has no arrival times.
enum class Arrivals { absent, recorded };

// How a stream ended: with its end-of-stream marker, broken off before it
// (the connection lost, the peer silent too long), or stopped with the run;
// a recording does not say.
enum class StreamEnd { unknown, marker, broke_off, stopped };

// A stream that ended while its player was waiting for a frame whose slot
// had come: the frame that never came, and how long it was waited for.
struct OpenWait {
    int64_t slot_ns = 0;   // the frame's slot, from the playout start
    int64_t ended_ns = 0;  // when the stream ended, from the playout start
    bool operator==(const OpenWait&) const = default;
};

// What a UDP stream's packets came to; a TCP stream has none of it.
struct PacketFigures {
    uint64_t packets_sent = 0;  // as the sender numbered them
    uint64_t packets_received = 0;
    uint64_t packets_lost = 0;
    uint64_t packets_duplicated = 0;
    uint64_t packets_reordered = 0;
    uint64_t max_reorder_distance = 0;
    uint64_t packets_refused = 0;
    uint64_t jitter_ns = 0;  // RFC 3550 interarrival jitter at the stream's end
    uint64_t jitter_p99_ns = 0;
    bool operator==(const PacketFigures&) const = default;
};

struct StreamRecord {
    uint64_t stream_idx = 0;
    std::string source;  // peer address; empty when the recording does not name it
    Arrivals arrivals = Arrivals::absent;
    std::vector<PlayedFrame> frames;
    StreamEnd end = StreamEnd::unknown;
    std::optional<PacketFigures> packets = std::nullopt;
    std::optional<OpenWait> open_wait{};
    // Frames that had arrived and were never shown: queued when the run
    // stopped (in the initial fill, or in the buffer).
    uint64_t unplayed_frames = 0;
    // The frame rate the sender said it sends (its send block), none when
    // no frame said.
    std::optional<uint64_t> sender_fps = std::nullopt;
};
