// A rate a stream is paced or played at, with its frame period. Made only
// where outside input is read (the command line, a page's settings, a
// recording), so that the range is checked once and refused in one wording;
// everything past those edges takes a FrameRate and never checks again.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// Periods are whole nanoseconds: above this rate floor(1e9 / fps) would be
// 0, and every slot would be the playout start.
inline constexpr uint64_t MAX_FPS = 1'000'000'000;

class FrameRate {
public:
    // The rate of the live page's settings when its field is empty.
    constexpr FrameRate() = default;

    // fps from 1 to MAX_FPS, or frame_rate_refusal(fps).
    static std::expected<FrameRate, std::string> from_fps(uint64_t fps);

    // A rate written in the code itself; one out of range is a bug (FatalError).
    static FrameRate of(uint64_t fps);

    constexpr uint64_t per_second() const { return fps_; }
    // floor(1e9 / fps): the same for the sender's send times and the
    // receiver's slots, so that both count the same frame at the same moment.
    constexpr uint64_t period_ns() const { return period_ns_; }

    friend constexpr bool operator==(FrameRate a, FrameRate b) { return a.fps_ == b.fps_; }

private:
    constexpr explicit FrameRate(uint64_t fps) : fps_(fps), period_ns_(1'000'000'000ULL / fps) {}

    uint64_t fps_ = 30;
    uint64_t period_ns_ = 1'000'000'000ULL / 30;
};

// The periods a FrameRate can have: of MAX_FPS and of 1 fps.
inline constexpr uint64_t MIN_FRAME_PERIOD_NS = 1;
inline constexpr uint64_t MAX_FRAME_PERIOD_NS = 1'000'000'000;

// Why fps is no frame rate, in the words every edge uses:
// "0 is no frame rate: a frame rate is a whole number of frames per second from 1 to 1000000000".
std::string frame_rate_refusal(uint64_t fps);

// A decimal text of a frame rate ("30"), or why it is none: the refusal
// above, or what the text is instead of a whole number.
std::expected<FrameRate, std::string> parse_frame_rate(std::string_view text);
