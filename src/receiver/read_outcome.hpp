// How a stream's reader ended, as a value its run counts and reports.
#pragma once

#include <string>

enum class ReadEnd {
    complete,   // the end-of-stream marker came
    broke_off,  // the peer's doing: the connection ended, a malformed length, a peer silent too long
    cancelled,  // the run stopped it
};

struct ReadOutcome {
    ReadEnd end = ReadEnd::complete;
    // For a stream that broke off, the one line that says so: which stream,
    // after how many frames, and why.
    std::string why;
    bool operator==(const ReadOutcome&) const = default;
};
