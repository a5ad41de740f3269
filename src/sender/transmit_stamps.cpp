/*
 * Sets the departure options of a TCP socket and empties its error queue of the kernel's transmit
 * stamps. Stamps come only after request_transmit_stamps has succeeded on the socket.
 * read_transmit_stamps then moves each one from wall clock to steady time and gives it to the
 * ledger with the stream offset it belongs to.
 */
#include "sender/transmit_stamps.hpp"

#include "common/wall_clock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

int64_t nanoseconds_of(const timespec& time)
{
    return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

bool limit_unsent_bytes(int fd, uint32_t bytes)
{
    const int value = static_cast<int>(bytes);
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0;
}

bool request_transmit_stamps(int fd)
{
    // TSONLY: the error queue gives back the stamp alone, not a copy of the
    // frame's bytes.
    const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_ACK | SOF_TIMESTAMPING_SOFTWARE |
                      SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
    return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

size_t read_transmit_stamps(int fd, DepartureLedger& ledger, SendAccount& account)
{
    size_t read = 0;
    // The clock offset is read at the first usable stamp and kept for the rest of the call, so an
    // empty queue costs no clock reading.
    bool offset_known = false;
    int64_t offset_ns = 0;
    for (;;) {
        // Aligned because the control headers are read in place. The message is set up anew each
        // round, since recvmsg overwrites its lengths.
        alignas(cmsghdr) unsigned char control[256];
        msghdr message{};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // An empty queue (EAGAIN) is the usual way out; other errors end the loop in the same
            // way.
            return read;
        }
        const scm_timestamping* stamps = nullptr;
        const sock_extended_err* origin = nullptr;
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_TIMESTAMPING &&
                part->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
                stamps = reinterpret_cast<const scm_timestamping*>(CMSG_DATA(part));
            } else if (((part->cmsg_level == SOL_IP && part->cmsg_type == IP_RECVERR) ||
                        (part->cmsg_level == SOL_IPV6 && part->cmsg_type == IPV6_RECVERR)) &&
                       part->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
                origin = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(part));
            }
        }
        // A stamp is of use only with the part that says which bytes it is for. The kernel marks
        // such entries with ENOMSG; others are dropped, and being off the queue already they do
        // not come back.
        if (stamps == nullptr || origin == nullptr || origin->ee_errno != ENOMSG ||
            origin->ee_origin != SO_EE_ORIGIN_TIMESTAMPING) {
            continue;
        }
        StampKind kind;
        if (origin->ee_info == SCM_TSTAMP_SND) {
            kind = StampKind::left_host;
        } else if (origin->ee_info == SCM_TSTAMP_ACK) {
            kind = StampKind::acknowledged;
        } else {
            continue;
        }
        // The first of the three slots holds the software stamp; zero means that none was taken.
        const timespec software = stamps->ts[0];
        if (software.tv_sec == 0 && software.tv_nsec == 0) {
            continue;
        }
        if (!offset_known) {
            offset_ns = read_clock_pair().wall_minus_steady_ns;
            offset_known = true;
        }
        // Held at 0 before the cast, because a negative time would become a huge unsigned one.
        const int64_t steady_ns = std::max<int64_t>(nanoseconds_of(software) - offset_ns, 0);
        ledger.add_stamp(kind, origin->ee_data, static_cast<uint64_t>(steady_ns), account);
        ++read;
    }
}
