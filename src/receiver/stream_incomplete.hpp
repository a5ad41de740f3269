// How a stream ends when its peer stops early.
#pragma once

#include <stdexcept>

// A stream that ended before its end-of-stream marker: the peer's doing (a
// sender stopped or killed, a reset, a port probe), not a fault of the
// receiver. The frames that came before it are still played.
class StreamIncomplete : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
