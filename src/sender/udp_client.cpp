/*
 * Sends a stream of frames as UDP datagrams. udp_client checks the rates, the packet size and the
 * frame table before it opens the socket, so that bad settings send nothing. It then waits for
 * each frame's due time, cuts the frame into packets and sends each behind a freshly encoded
 * header, and closes with repeated end markers. now_ns drives the pacing and the account, while
 * the wall clock only fills the send time in the headers. A send error ends the stream after the
 * account so far is printed.
 */
#include "sender/udp_client.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"
#include "sender/bitrate.hpp"
#include "sender/client.hpp"
#include "sender/connection.hpp"
#include "sender/pacing.hpp"
#include "sender/send_account.hpp"
#include "sender/table_source.hpp"
#include "stream_format/datagram.hpp"
#include "stream_format/frame_format.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

struct AddrinfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string os_error_text(int error)
{
    return io_error_text(std::error_code(error, std::system_category()));
}

// A UDP socket connected to "host:port" ("[v6]:port"), so that plain
// sends reach the receiver and a port nobody listens on is reported.
Socket connect_udp(const std::string& receiver_address)
{
    // Always throws; the Socket return type only lets the callers below write it as a return.
    auto fail = [&](const std::string& reason) -> Socket {
        throw FatalError("Could not send to " + receiver_address + ": " + reason);
    };
    const std::optional<HostAndPort> parts = split_host_port(receiver_address);
    if (!parts) {
        return fail("invalid socket address (expected host:port, e.g. 192.0.2.7:4462)");
    }
    const std::string& host = parts->host;
    const std::string& port = parts->port;
    addrinfo hints{};
    // Takes IPv4 and IPv6 addresses alike. The port must be a number, as AI_NUMERICSERV rules out
    // service names.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
        // EAI_SYSTEM means that the reason is in errno; other codes have texts of their own.
        return fail(status == EAI_SYSTEM ? os_error_text(errno) : std::string(gai_strerror(status)));
    }
    std::unique_ptr<addrinfo, AddrinfoFree> addresses(found);
    std::string last_reason = "no address found";
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        // Connecting a UDP socket sends nothing: it fixes the peer and finds a route. The first
        // address that can be connected is therefore taken, whether or not a receiver listens
        // there, and the last failure is reported if none can.
        Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (socket.fd() < 0 || ::connect(socket.fd(), address->ai_addr, address->ai_addrlen) != 0) {
            last_reason = os_error_text(errno);
            continue;
        }
        // Room for a large frame's packets sent back to back; the kernel
        // caps it at net.core.wmem_max.
        const int send_buffer = 8 << 20;
        (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        return socket;
    }
    return fail(last_reason);
}

// What the path's first hop takes in one IP packet, and the IP and UDP
// headers a datagram adds; nothing when the system does not say.
void warn_if_fragmented(int fd, uint32_t packet_size_bytes, const std::string& receiver_address)
{
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int mtu = 0;
    socklen_t mtu_size = sizeof mtu;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        return;
    }
    const bool v6 = peer.ss_family == AF_INET6;
    // The system knows this MTU only for a connected socket, so connect_udp must come first.
    if (::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &mtu_size) != 0 || mtu <= 0) {
        return;
    }
    // IPv6 takes 40 bytes and IPv4 without options 20, with 8 for UDP on top. At an MTU of 1500
    // the largest packet size that fits is 1452 or 1472.
    const uint32_t headers = v6 ? 48 : 28;
    if (packet_size_bytes + headers > static_cast<uint32_t>(mtu)) {
        write_stderr("Datagrams of " + std::to_string(packet_size_bytes) + " bytes exceed the path MTU of " +
                     std::to_string(mtu) + " bytes towards " + receiver_address +
                     " (with " + std::to_string(headers) + " bytes of IP and UDP headers): they leave in fragments, "
                     "and a lost fragment loses the whole datagram. --packet-size " + std::to_string(mtu - headers) +
                     " fits.\n");
    }
}

// Sends one datagram whole; a full send buffer waits (the call blocks).
// A receiver's port that refuses (ICMP) is not an error of this stream:
// UDP has no peer to lose, and the receiver may come later.
std::error_code send_datagram(int fd, const uint8_t* header, const uint8_t* part, size_t part_size)
{
    // The header and the frame's bytes are gathered from two places into one datagram, without a
    // copy into a common buffer. The casts are there because iovec has no const form; sendmsg only
    // reads through it.
    iovec pieces[2] = {{const_cast<uint8_t*>(header), DATAGRAM_HEADER_SIZE}, {const_cast<uint8_t*>(part), part_size}};
    msghdr message{};
    message.msg_iov = pieces;
    // An end marker has no frame bytes and goes out as the header alone.
    message.msg_iovlen = part_size > 0 ? 2 : 1;
    for (;;) {
        if (::sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) {
            return {};
        }
        // Only an interrupted call is tried again. A refusal is returned as success at once,
        // without a second try.
        if (errno == EINTR || errno == ECONNREFUSED) {
            if (errno == ECONNREFUSED) {
                return {};
            }
            continue;
        }
        return std::error_code(errno, std::system_category());
    }
}

uint64_t wall_clock_ns()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

std::expected<void, UserEducationError> udp_client(SenderArgs args)
{
    auto bitrate_bps = bitrate_spec_to_bps(args.bitrate_spec, args.binary_units);
    if (!bitrate_bps) {
        throw FatalError(bitrate_bps.error());
    }
    // Left empty when no pacing rate is given: a frame's packets then go out back to back.
    std::optional<double> pacing_bps;
    if (!args.pacing_rate_spec.empty()) {
        auto rate = bitrate_spec_to_bps(args.pacing_rate_spec, args.binary_units);
        if (!rate) {
            throw FatalError(rate.error());
        }
        pacing_bps = *rate;
    }
    // At least one byte must remain for the frame. The test also keeps the subtraction for
    // part_bytes from going below zero.
    if (args.packet_size_bytes <= DATAGRAM_HEADER_SIZE) {
        return std::unexpected(UserEducationError{
            "A packet of " + std::to_string(args.packet_size_bytes) + " bytes has no room for a frame's bytes after " +
                "its header of " + std::to_string(DATAGRAM_HEADER_SIZE) + " bytes.",
            "Use --packet-size from " + std::to_string(DATAGRAM_HEADER_SIZE + 1) + " to " +
                std::to_string(MAX_DATAGRAM_SIZE) + "; 1200 suits every usual path.",
        });
    }
    const uint64_t period_ns = args.fps.period_ns();
    auto table = build_frame_table(args.frame_table, *bitrate_bps, args.fps.per_second());
    if (!table) {
        return pass_up(table);
    }
    const uint16_t part_bytes = static_cast<uint16_t>(args.packet_size_bytes - DATAGRAM_HEADER_SIZE);
    // With no frames to send, the table's sizes do not matter and only the end markers go out.
    // Otherwise these tests keep to the limits that decode_datagram enforces, so a size it would
    // refuse is reported before anything is sent.
    if (args.frames > 0) {
        if (table->empty() || table->min_frame_size() == 0) {
            return std::unexpected(UserEducationError{
                "The size table gives a frame of 0 bytes: there is nothing to send in it.",
                "Raise --bitrate or lower --fps, or give --frame-table or --script-frame-table sizes above 0.",
            });
        }
        // packets_for_frame gives 0 for more than 65535 packets. If the largest frame passes, the
        // smaller ones do too.
        if (table->max_frame_size() > MAX_FRAME_SIZE ||
            packets_for_frame(table->max_frame_size(), part_bytes) == 0) {
            return std::unexpected(UserEducationError{
                "The largest frame of the size table is " + std::to_string(table->max_frame_size()) +
                    " bytes: more than a receiver takes in one frame (" + std::to_string(MAX_FRAME_SIZE) +
                    " bytes), or more than 65535 packets of --packet-size " +
                    std::to_string(args.packet_size_bytes) + ".",
                "Lower --bitrate, raise --fps or --packet-size, or use a flatter size table.",
            });
        }
    }

    Socket socket = connect_udp(args.receiver_address);
    warn_if_fragmented(socket.fd(), args.packet_size_bytes, args.receiver_address);

    // One block as large as the largest frame serves the whole stream: each frame is sent from its
    // start, so frames share their bytes.
    const size_t block_size = args.frames > 0 ? table->max_frame_size() : 1;
    std::unique_ptr<uint8_t[]> block(new uint8_t[block_size]);
    std::mt19937_64 engine(std::random_device{}());
    for (size_t i = 0; i < block_size; ++i) {
        block[i] = static_cast<uint8_t>(engine());
    }
    DatagramHeader header;
    // One random id for the run, carried by the packets and the end markers alike.
    header.stream_id = static_cast<uint32_t>(engine());
    header.packet_payload_bytes = part_bytes;
    uint8_t header_bytes[DATAGRAM_HEADER_SIZE];

    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const uint64_t sleep_margin_ns = args.sleep_margin_ns;
    const uint32_t start_index = table->start_index();
    char line[MAX_SENDING_FRAME_LINE];
    SendAccount account;
    // Prints the account before the error is returned, so the figures gathered up to the failure
    // are not lost.
    auto fail = [&](std::error_code error) {
        write_stdout(account.line());
        return std::unexpected(io_failure(error));
    };
    // Runs on across frames and is not reset, so each packet of the stream has its own number
    // until 32 bits wrap.
    uint32_t sequence = 0;
    const uint64_t stream_start = now_ns();
    for (uint32_t n = 0; n < args.frames; ++n) {
        const uint32_t size = table->frame_size(start_index + n);
        // Counted from the start of the stream and not from the frame before, so one late frame
        // does not shift the rest. At a period of 20 ms, frame n = 3 is due at 60 ms.
        const uint64_t send_time = uint64_t{n} * period_ns;
        wait_until_ns(stream_start + send_time, sleep_margin_ns);
        const uint64_t write_start = now_ns();
        // Frames count from 1 on the wire, as the decoder refuses index 0.
        header.frame_index = n + 1;
        header.frame_size_bytes = size;
        header.packet_count = packets_for_frame(size, part_bytes);
        std::error_code error;
        for (uint16_t k = 0; k < header.packet_count && !error; ++k) {
            header.packet_index = k;
            header.packet_sequence = sequence++;
            const uint32_t offset = uint32_t{k} * part_bytes;
            if (pacing_bps && k > 0) {
                // Packet k leaves when the bytes before it have at the pacing rate.
                const double bits = static_cast<double>(offset + uint64_t{k} * DATAGRAM_HEADER_SIZE) * 8.0;
                // Headers count towards the rate. With packets of 1250 bytes at 10 Mbit/s, packet
                // 2 has 20000 bits before it and leaves 2 ms after write_start.
                wait_until_ns(write_start + static_cast<uint64_t>(bits / *pacing_bps * 1e9), sleep_margin_ns);
            }
            // Taken after the pacing wait, so that the wait does not count as time under way.
            header.send_time_ns = wall_clock_ns();
            encode_datagram_header(header_bytes, header);
            const uint64_t send_start = now_ns();
            error = send_datagram(socket.fd(), header_bytes, block.get() + offset, packet_payload_length(header));
            account.add_write(now_ns() - send_start);
        }
        // Printed before the error is looked at, so a frame that failed part way still has its
        // line.
        write_stdout(std::string_view(
            line, write_sending_frame_line(line, uint64_t{n} + 1, size, write_start - stream_start)));
        if (error) {
            return fail(error);
        }
        // How late the frame began: due at 60 ms and begun at 61 ms gives 1 ms. The subtraction is
        // unsigned and relies on the wait not ending before the due time.
        account.add_frame(write_start - stream_start - send_time);
    }
    DatagramHeader end;
    end.kind = DatagramKind::end_marker;
    end.stream_id = header.stream_id;
    // The number after the last packet's: packets 0 to 9 are followed by 10. The repeats share it,
    // as they are one marker sent several times.
    end.packet_sequence = sequence;
    // In an end marker this field holds the number of frames in the stream, not the place of one.
    end.frame_index = args.frames;
    const uint64_t end_start = now_ns();
    for (unsigned i = 0; i < END_MARKER_REPEATS; ++i) {
        // The markers are due 0, 10 and 20 ms after end_start.
        wait_until_ns(end_start + i * END_MARKER_GAP_NS, sleep_margin_ns);
        end.send_time_ns = wall_clock_ns();
        encode_datagram_header(header_bytes, end);
        if (const std::error_code error = send_datagram(socket.fd(), header_bytes, nullptr, 0)) {
            return fail(error);
        }
    }
    write_stdout(account.line());
    return {};
}
