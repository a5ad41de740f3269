#include "sender/stream_write.hpp"

#include "common/clock.hpp"
#include "sender/stop_request.hpp"
#include "sender/transmit_stamps.hpp"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

namespace {

timespec timespec_of(uint64_t ns)
{
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The stop signal's pipe and, with events, the socket: polled together, so
// that a signal that came just before the wait still ends it.
int poll_with_stop(int fd, short events, const timespec* timeout, short& revents)
{
    pollfd fds[2] = {{fd, events, 0}, {stop_signal_fd(), POLLIN, 0}};
    const int ready = ::ppoll(fds, fds[1].fd >= 0 ? 2 : 1, timeout, nullptr);
    revents = fds[0].revents;
    return ready;
}

}  // namespace

WriteOutcome write_all(int fd, const uint8_t* data, size_t size, const WriteWaits& waits)
{
    // MSG_NOSIGNAL: a receiver that went away must be a report, not a
    // SIGPIPE. MSG_EOR closes the kernel's last buffer of the write: the next
    // frame's bytes go into a buffer of their own and cannot move this
    // write's stamp onto their last byte.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (waits.stamps == WriteStamps::per_write ? MSG_EOR : 0);
    uint64_t progress_ns = now_ns();
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, flags);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
            progress_ns = now_ns();
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return {WriteEnd::failed, std::error_code(errno, std::system_category())};
        }
        if (stop_signal() != 0) {
            return {WriteEnd::stopped, {}};
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        timespec left{};
        const timespec* timeout = nullptr;
        if (waits.stall_timeout_ns > 0) {
            const uint64_t waited_ns = now_ns() - progress_ns;
            if (waited_ns >= waits.stall_timeout_ns) {
                return {WriteEnd::stalled, {}};
            }
            left = timespec_of(waits.stall_timeout_ns - waited_ns);
            timeout = &left;
        }
        short revents = 0;
        if (poll_with_stop(fd, POLLOUT, timeout, revents) > 0 && (revents & POLLERR) != 0 &&
            waits.stamps == WriteStamps::per_write) {
            // Stamps of frames already written: the queue must not fill while
            // the network holds this one back.
            read_transmit_stamps(fd, *waits.ledger, *waits.account);
        }
    }
    return {WriteEnd::written, {}};
}

void await_acknowledgements(int fd, uint64_t idle_ns, const WriteWaits& waits)
{
    if (waits.stamps != WriteStamps::per_write) {
        return;
    }
    read_transmit_stamps(fd, *waits.ledger, *waits.account);
    const timespec idle = timespec_of(idle_ns);
    while (waits.ledger->awaiting() > 0 && stop_signal() == 0) {
        short revents = 0;
        const int ready = poll_with_stop(fd, 0, &idle, revents);
        if (ready == 0) {
            return;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        const size_t read = read_transmit_stamps(fd, *waits.ledger, *waits.account);
        // A peer that has closed (or reset) the connection acknowledges
        // nothing more; an error without stamps is such a reset.
        if ((revents & POLLHUP) != 0 || ((revents & POLLERR) != 0 && read == 0)) {
            return;
        }
    }
}
