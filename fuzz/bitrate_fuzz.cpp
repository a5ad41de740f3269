// The bitrate parser: never a crash; a refusal quotes the bitrate text; a rate
// is never negative; and a text with no K, M or G at all is always refused.
#include "sender/bitrate.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string spec(reinterpret_cast<const char*>(data), size);
    for (bool binary : {false, true}) {
        const auto bps = bitrate_spec_to_bps(spec, binary);
        if (spec.find_first_of("KMG") == std::string::npos && bps.has_value()) {
            std::abort();
        }
        if (bps && !(*bps >= 0)) {
            std::abort();
        }
        if (!bps && bps.error().find(spec) == std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
