// The settings decoder against a plain reading of the rules: accepted
// exactly when the text is one JSON object (or four-element array) whose
// four fields, given once each, are unsigned 64-bit integers and a string.
#include "liveview/messages.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using nlohmann::json;

// Counts, with the SAX interface, how often each member name of the
// top-level object occurs: the DOM keeps only the last of repeated names.
struct TopLevelKeys : nlohmann::json_sax<json> {
    std::map<std::string, int> counts;
    int depth = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { ++depth; return true; }
    bool key(string_t& name) override
    {
        if (depth == 1) {
            ++counts[name];
        }
        return true;
    }
    bool end_object() override { --depth; return true; }
    bool start_array(std::size_t) override { ++depth; return true; }
    bool end_array() override { --depth; return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

const char* const FIELDS[] = {"fps", "initial_queue_depth", "streams", "tag"};

bool fields_fit(const json& fps, const json& depth, const json& streams, const json& tag)
{
    // A tag with a line break would forge report lines, and a rate of 0 or
    // above a billion has no frame period: both refused.
    return fps.is_number_unsigned() && fps.get<uint64_t>() >= 1 && fps.get<uint64_t>() <= 1'000'000'000 &&
           depth.is_number_unsigned() && streams.is_number_unsigned() && tag.is_string() &&
           tag.get<std::string>().find_first_of("\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto decoded = decode_settings(text);

    const json document = json::parse(text, nullptr, false);
    bool expected = false;
    // The parser skips a byte order mark; the settings rules allow only
    // white space around the value.
    const bool byte_order_mark = text.starts_with("\xEF\xBB\xBF");
    if (!document.is_discarded() && !byte_order_mark) {
        if (document.is_object()) {
            TopLevelKeys keys;
            json::sax_parse(text, &keys);
            bool present_once = true;
            for (const char* field : FIELDS) {
                present_once = present_once && keys.counts[field] == 1;
            }
            expected = present_once && fields_fit(document["fps"], document["initial_queue_depth"],
                                                  document["streams"], document["tag"]);
        } else if (document.is_array() && document.size() == 4) {
            expected = fields_fit(document[0], document[1], document[2], document[3]);
        }
    }
    if (decoded.has_value() != expected) {
        std::abort();
    }
    if (decoded) {
        const json& values = document.is_object() ? document : json{};
        const ReceiverArgs& args = *decoded;
        const bool same = document.is_object()
                              ? args.fps.per_second() == values["fps"].get<uint64_t>() && args.tag == values["tag"].get<std::string>()
                              : args.fps.per_second() == document[0].get<uint64_t>() && args.tag == document[3].get<std::string>();
        if (!same) {
            std::abort();
        }
    }
    return 0;
}
