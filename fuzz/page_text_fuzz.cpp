// What the receiver prints of a page's bytes: the rendering of a message it
// did not take as settings, and report lines carrying a page-given tag. The
// oracle: a rendering is one line of printable ASCII that reads back as the
// same bytes; a report line is the tag followed by the six fields, intact.
#include "liveview/messages.hpp"
#include "analysis/report_lines.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The bytes an escaped text stands for; nothing when it is not a
// well-formed escaping (a lone backslash, an unknown escape, a bare quote or
// anything outside printable ASCII).
std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E || c == '"') {
            return std::nullopt;
        }
        if (c != '\\') {
            out += char(c);
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '0': out += '\0'; break;
        case 'x': {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            unsigned value = 0;
            const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            if (error != std::errc{} || end != text.data() + i + 3) {
                return std::nullopt;
            }
            out += char(value);
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

// text less prefix and suffix, or nothing when it lacks either.
std::optional<std::string_view> inner(std::string_view text, std::string_view prefix, std::string_view suffix)
{
    if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
        return std::nullopt;
    }
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

void check_rendering(std::string_view rendered, std::string_view prefix, std::string_view suffix,
                     std::string_view bytes)
{
    const auto escaped = inner(rendered, prefix, suffix);
    check(escaped.has_value());
    const auto back = unescape(*escaped);
    check(back.has_value() && *back == bytes);
}

uint64_t take_u64(const uint8_t*& data, size_t& size)
{
    uint64_t value = 0;
    const size_t n = std::min<size_t>(8, size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_rendering(render_text_message(bytes), "Text(Utf8Bytes(b\"", "\"))", bytes);
    check_rendering(render_binary_message(bytes), "Binary(b\"", "\")", bytes);
    const unsigned code = size >= 2 ? unsigned(data[0]) << 8 | data[1] : 0;
    check_rendering(render_close_message(code, bytes), "Close(" + std::to_string(code) + ", b\"", "\")", bytes);

    // A report line: the first bytes give the numbers, the rest the tag.
    const uint8_t* at = data;
    size_t left = size;
    uint64_t numbers[5];
    for (auto& number : numbers) {
        number = take_u64(at, left);
    }
    const std::string_view tag(reinterpret_cast<const char*>(at), left);
    const FrameStatus status = size > 0 && data[0] & 1 ? FrameStatus::delayed : FrameStatus::ontime;
    std::string line;
    format_report_line(line, tag, status, numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]);
    check(line.starts_with(tag) && line.ends_with("\n"));
    std::string_view rest = std::string_view(line).substr(tag.size(), line.size() - tag.size() - 1);
    const std::string_view word = status == FrameStatus::ontime ? "ONTIME" : "DELAYED";
    // stream,STATUS,frame,size,time,delay
    for (int field = 0; field < 6; ++field) {
        const size_t comma = rest.find(',');
        const std::string_view text = rest.substr(0, comma);
        if (field == 1) {
            check(text == word);
        } else {
            const uint64_t want = numbers[field == 0 ? 0 : field - 1];
            uint64_t got = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), got);
            check(error == std::errc{} && end == text.data() + text.size() && got == want);
        }
        check((comma == std::string_view::npos) == (field == 5));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return 0;
}
