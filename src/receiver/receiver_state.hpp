// What a receiver run tells its owner about its listening socket: where it
// listens (the real port when port 0 was asked for), or why it does not.
// Pure: the live view turns it into a message to its page.
#pragma once

#include <functional>
#include <string>

enum class ListenState {
    listening,  // bound; streams are accepted
    port_busy,  // the address is in use by another socket
    failed,     // refused before listening for another reason (see report)
};

struct ReceiverState {
    ListenState state = ListenState::listening;
    std::string address;  // as bound when listening, else as asked
    std::string report;   // the "Problems!" report of a failure; empty while listening
};

// Called on the receiver run's own executor, once per run, before any stream.
using ReceiverStateObserver = std::function<void(const ReceiverState&)>;
