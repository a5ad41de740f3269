/*
 * Checks frame rates from numbers or text and words their refusals in one place. Text is parsed
 * first and then goes through the same range check as a number.
 */
#include "common/frame_rate.hpp"

#include "common/errors.hpp"

#include <charconv>

namespace {

std::string refusal_of(std::string shown)
{
    shown.append(" is no frame rate: a frame rate is a whole number of frames per second from 1 to ");
    shown.append(std::to_string(MAX_FPS));
    return shown;
}

}  // namespace

std::expected<FrameRate, std::string> FrameRate::from_fps(uint64_t fps)
{
    // Zero must be stopped before the constructor, which divides by fps.
    if (fps == 0 || fps > MAX_FPS) {
        return std::unexpected(frame_rate_refusal(fps));
    }
    return FrameRate(fps);
}

FrameRate FrameRate::of(uint64_t fps)
{
    auto rate = from_fps(fps);
    if (!rate) {
        throw FatalError(rate.error());
    }
    return *rate;
}

std::string frame_rate_refusal(uint64_t fps)
{
    return refusal_of(std::to_string(fps));
}

std::expected<FrameRate, std::string> parse_frame_rate(std::string_view text)
{
    const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    uint64_t fps = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fps);
    // Text that is not all digits is quoted in the refusal, so that empty text still shows as ''.
    if (!digits_only) {
        std::string quoted(1, '\'');
        quoted.append(text).push_back('\'');
        return std::unexpected(refusal_of(quoted));
    }
    // Only digits get here, so a failure means the number exceeds 64 bits; the refusal shows it as
    // typed.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(refusal_of(std::string(text)));
    }
    return FrameRate::from_fps(fps);
}
