/*
 * Puts into words how a run ended and why it could not listen. The first becomes a state for the
 * run's owner, the second an error pairing what happened with what to do.
 */
#include "receiver/receiver_state.hpp"

ReceiverState ended_state(std::string address, uint64_t streams, uint64_t incomplete)
{
    // Three streams with one incomplete give "3 streams ended (1 of them before the end-of-stream
    // marker)".
    std::string report = std::to_string(streams) + (streams == 1 ? " stream" : " streams") + " ended";
    if (incomplete > 0) {
        report += " (" + std::to_string(incomplete) + " of them before the end-of-stream marker)";
    }
    return ReceiverState{ListenState::ended, std::move(address), std::move(report)};
}

UserEducationError listen_failure(const SocketAddress& address, const std::error_code& error, std::string_view option)
{
    const std::string name(option);
    const std::string where = socket_address_text(address);
    const std::string port = std::to_string(address.port);
    const std::string cause = " (" + io_error_text(error) + ")";
    // Comparing with std::errc matches by meaning, so the error's category need not be the generic
    // one.
    if (error == std::errc::address_in_use) {
        return {"Cannot listen on " + where + ": another program holds port " + port + cause + ".",
                "Stop the program that holds port " + port + ", or use " + name + " ADDRESS:OTHER_PORT."};
    }
    if (error == std::errc::address_not_available) {
        return {"Cannot listen on " + where + ": " + address.ip + " is not an address of this machine" + cause + ".",
                "Give " + name + " one of this machine's addresses (`ip address` lists them), or 0.0.0.0 to listen "
                "on all of them."};
    }
    if (error == std::errc::permission_denied) {
        return {"Cannot listen on " + where + ": only a privileged program may listen on port " + port + cause + ".",
                "Use a port of 1024 or above with " + name + " ADDRESS:PORT."};
    }
    // No advice fits other errors: io_failure gets the error alone, without address or option.
    return io_failure(error);
}
