// What a receiver run tells its owner about its listening socket: where it
// listens (the real port when port 0 was asked for), or why it does not.
// Pure: the live view turns it into a message to its page.
#pragma once

#include "common/errors.hpp"
#include "common/socket_address.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

enum class ListenState {
    listening,  // bound; streams are accepted
    port_busy,  // the address is in use by another socket
    failed,     // refused before listening for another reason (see report)
    ended,      // every stream the run was to take has ended; the port is closed (report says how many)
};

struct ReceiverState {
    ListenState state = ListenState::listening;
    std::string address;  // as bound when listening, else as asked
    std::string report;   // the "Problems!" report of a failure, or what ended; empty while listening
    // Listening on a wildcard: this machine's addresses a sender can use.
    std::vector<std::string> reachable = {};
};

// The state of a run that ended on its own after accepting streams, of
// which incomplete ones broke off before their end-of-stream marker.
ReceiverState ended_state(std::string address, uint64_t streams, uint64_t incomplete);

// Why the receiver cannot listen on address, in words that say what to do:
// a port another program holds, an address this machine does not have, a
// port below 1024 without the right to it; else the system's own words.
// option: the command line's option that named the address.
UserEducationError listen_failure(const SocketAddress& address, const std::error_code& error,
                                  std::string_view option = "--listen");

// Called on the receiver run's own executor, once per run, before any
// stream; its owner may call it once more when the run ends on its own.
using ReceiverStateObserver = std::function<void(const ReceiverState&)>;
