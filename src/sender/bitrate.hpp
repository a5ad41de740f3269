// Bitrate texts such as "3.5M" -> bits per second.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// The bitrate in bits per second of the first
// "<number><K|M|G>" found in spec, K/M/G being powers of 1000, or of 1024 when
// binary_units is set; otherwise the message saying why spec is not one.
// Texts of more than 256 bytes are refused.
std::expected<double, std::string> bitrate_spec_to_bps(std::string_view spec, bool binary_units);
