// Whether the sender can send from a source address, found before the run by
// binding a socket to it once: a foreign or taken address is a usage error,
// not a failure after the table was built and the receiver reached.
#pragma once

#include "common/socket_address.hpp"

#include <optional>
#include <string>

// Why --bind address cannot be used on this machine; none when it can.
std::optional<std::string> source_address_problem(const SocketAddress& address);
