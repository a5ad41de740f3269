/*
 * Words a finished run's report: 3 streams with 1 incomplete give "3 streams ended (1 of them
 * before the end-of-stream marker)".
 */
#include "receiver/receiver_state.hpp"

ReceiverState ended_state(std::string address, uint64_t streams, uint64_t incomplete)
{
    std::string report = std::to_string(streams) + (streams == 1 ? " stream" : " streams") + " ended";
    if (incomplete > 0) {
        report += " (" + std::to_string(incomplete) + " of them before the end-of-stream marker)";
    }
    return ReceiverState{ListenState::ended, std::move(address), std::move(report)};
}
