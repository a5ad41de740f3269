// The program's version, as --version and the live page show it.
#pragma once

inline constexpr const char* YUX_VERSION = "1.5.1";
