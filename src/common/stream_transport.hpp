// How frames travel between the two roles.
#pragma once

// How frames travel: a TCP connection, or paced UDP datagrams.
enum class StreamTransport { tcp, udp };
