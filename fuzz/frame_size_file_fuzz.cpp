// The frame size file parser: accepted exactly when every line matches the
// number grammar, with the values strtod gives; a byte order mark may lead.
#include "sender/frame_table.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::regex& grammar()
{
    static const std::regex NUMBER(
        R"([+-]?(([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?|[iI][nN][fF]([iI][nN][iI][tT][yY])?|[nN][aA][nN]))");
    return NUMBER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_frame_size_file(text);

    // Lines: after a UTF-8 byte order mark, which is the file's, cut at line
    // feeds, a CR before the LF dropped, no empty last line.
    std::vector<std::string> lines;
    size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    bool all_numbers = true;
    for (const auto& line : lines) {
        all_numbers = all_numbers && line.find('\0') == std::string::npos && std::regex_match(line, grammar());
    }
    if (parsed.has_value() != all_numbers) {
        std::abort();
    }
    if (parsed) {
        if (parsed->size() != lines.size()) {
            std::abort();
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            const double expected = std::strtod(lines[i].c_str(), nullptr);
            const double got = (*parsed)[i];
            if (!(std::isnan(expected) ? std::isnan(got) : std::memcmp(&expected, &got, sizeof got) == 0)) {
                std::abort();
            }
        }
    }
    return 0;
}
