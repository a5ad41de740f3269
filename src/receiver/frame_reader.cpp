#include "receiver/frame_reader.hpp"

#include "common/wall_clock.hpp"

#include "analysis/verdict.hpp"
#include "common/clock.hpp"
#include "receiver/frame_reader_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A frame at least this long ends a read of its own, so that its arrival is
// the packet that carried its last byte. Shorter ones (no video frame is)
// are taken many to a read and may share a time: a peer flooding tiny frames
// costs a read per SMALL_FRAMES_READ_BYTES, not one per frame.
constexpr uint32_t OWN_READ_FROM_BYTES = 64;
constexpr size_t SMALL_FRAMES_READ_BYTES = 2048;

int64_t nanoseconds_of(const timespec& time)
{
    return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

// The kernel stamps packets on the wall clock; the playout runs on the
// monotonic one, read together with it at every conversion.
uint64_t steady_ns_of_wall_clock(const timespec& stamp)
{
    const ClockPair clocks = read_clock_pair();
    const int64_t arrival = nanoseconds_of(stamp) - clocks.wall_minus_steady_ns;
    // Never after now, never before the clock's epoch.
    return static_cast<uint64_t>(std::clamp<int64_t>(arrival, 0, clocks.steady_ns));
}

std::optional<uint64_t> kernel_arrival(msghdr& message)
{
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPING &&
            part->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
            scm_timestamping stamps;
            std::memcpy(&stamps, CMSG_DATA(part), sizeof stamps);
            // ts[0] is the software stamp; zero when the packet had none.
            if (stamps.ts[0].tv_sec != 0 || stamps.ts[0].tv_nsec != 0) {
                return steady_ns_of_wall_clock(stamps.ts[0]);
            }
        }
    }
    return std::nullopt;
}

// Waits until the socket has bytes (or its end) to read, or until
// deadline_ns (none: no limit); a failed wait's error, else none.
asio::awaitable<boost::system::error_code> wait_readable(tcp::socket& socket, std::optional<uint64_t> deadline_ns)
{
    using namespace asio::experimental::awaitable_operators;
    if (!deadline_ns) {
        auto [error] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        co_return error;
    }
    asio::steady_timer silence(socket.get_executor(), time_point_of(*deadline_ns));
    auto woke = co_await (socket.async_wait(tcp::socket::wait_read, use_tuple) || silence.async_wait(use_tuple));
    auto [error] = woke.index() == 0 ? std::get<0>(woke) : std::get<1>(woke);
    co_return error;
}

}  // namespace

void stamp_arrivals(int socket_fd)
{
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    (void)::setsockopt(socket_fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

asio::awaitable<frame_reader_detail::StampedRead> frame_reader_detail::read_stamped(tcp::socket& socket,
                                                                                 uint8_t* buffer, size_t size,
                                                                                 std::optional<uint64_t> silent_until_ns)
{
    for (;;) {
        iovec part{buffer, size};
        alignas(cmsghdr) unsigned char control[256];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
        if (got > 0) {
            co_return frame_reader_detail::StampedRead{{}, static_cast<size_t>(got), kernel_arrival(message)};
        }
        if (got == 0) {
            co_return frame_reader_detail::StampedRead{asio::error::eof, 0, std::nullopt};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            co_return frame_reader_detail::StampedRead{boost::system::error_code(errno, boost::system::system_category()), 0,
                                  std::nullopt};
        }
        if (silent_until_ns && now_ns() >= *silent_until_ns) {
            // The socket was looked at once more above, after the timer:
            // bytes that came in the same moment are never taken for silence.
            co_return frame_reader_detail::StampedRead{{}, 0, std::nullopt, true};
        }
        if (auto error = co_await wait_readable(socket, silent_until_ns); error) {
            co_return frame_reader_detail::StampedRead{error, 0, std::nullopt};
        }
    }
}

void keep_alive(int socket_fd)
{
    // Probes after 15 s without traffic, then every 5 s; 4 unanswered ones
    // (a machine gone, a link cut without a reset) end the connection with
    // "Connection timed out", about 35 s after the peer's last sign of life.
    const int on = 1;
    const int idle_s = 15;
    const int interval_s = 5;
    const int probes = 4;
    (void)::setsockopt(socket_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(socket_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    (void)::setsockopt(socket_fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    (void)::setsockopt(socket_fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

size_t frame_reader_detail::next_read_size(tcp::socket& socket, const FrameSplitter& splitter, size_t chunk)
{
    if (splitter.rest_bytes() > 0) {
        return static_cast<size_t>(std::min<uint64_t>(splitter.rest_bytes(), chunk));
    }
    // Between frames or inside a length field: the next length, read
    // without taking it, says where the frame ends.
    uint8_t field[4];
    const std::span<const uint8_t> have = splitter.length_so_far();
    std::memcpy(field, have.data(), have.size());
    const size_t need = 4 - have.size();
    const ssize_t got = ::recv(socket.native_handle(), field + have.size(), need, MSG_PEEK | MSG_DONTWAIT);
    if (got < static_cast<ssize_t>(need)) {
        // Not all there yet: read only what belongs to the length field.
        return need;
    }
    const uint32_t length = decode_length(field);
    if (length < OWN_READ_FROM_BYTES) {
        return std::max(need, SMALL_FRAMES_READ_BYTES);
    }
    return static_cast<size_t>(std::min<uint64_t>(length - have.size(), chunk));
}

boost::asio::awaitable<ReadOutcome> read_frames(tcp::socket connection, std::shared_ptr<FrameChannel> frames,
                                                std::string label, uint64_t stall_timeout_ns,
                                                HandoverProbe on_hand_over)
{
    stamp_arrivals(connection.native_handle());
    keep_alive(connection.native_handle());
    FrameReadLimits limits;
    limits.stall_timeout_ns = stall_timeout_ns;
    limits.stall_why = "nothing arrived for " + duration_text(stall_timeout_ns) + " (--stall-timeout)";
    limits.silent_since_ns = now_ns();
    limits.on_hand_over = std::move(on_hand_over);
    // A wait that fails (or outlasts the stall timeout) is seen again by the
    // first read, whose own wait then ends at once.
    (void)co_await wait_readable(connection, stall_timeout_ns == 0 ? std::nullopt
                                                                   : std::optional<uint64_t>(*limits.silent_since_ns +
                                                                                             stall_timeout_ns));
    // Left uninitialised: every read fills what it reports, and nothing
    // else is ever looked at.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(frame_reader_detail::READ_CHUNK);
    co_return co_await read_frames_from(std::move(connection), buffer.get(), std::move(frames), std::move(label),
                                        limits);
}
