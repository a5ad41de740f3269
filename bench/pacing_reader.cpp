// An independent timestamping reader for the pacing benchmark: listens on a
// loopback port the system chooses and prints "listening PORT", accepts
// STREAMS connections, and notes for each frame when its length field
// arrived: the kernel's receive time of the bytes that completed it (the
// moment the frame left the sender, on loopback), and the moment this reader
// woke with them. Prints, as JSON, the lateness of frame k, (t_k - t_0) -
// k * period less its minimum, pooled over the streams: percentiles, and how
// many frames came more than 1 ms late, of the kernel's times (p50_ns ...)
// and of the wake-ups (wake_p50_ns ...); and first_ns, the latest first
// frame of the streams by the kernel's times. The wake-ups add this reader's
// own scheduling to every sender's pacing alike; the kernel's times do not.
// Usage: pacing_reader STREAMS FPS
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

uint64_t now_ns()
{
    timespec t;
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // readings stay meaningful.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec);
}

// Loops because a read on a stream may give fewer bytes than asked for. End of stream and a read
// error both return false, and data may then be partly filled.
bool read_exactly(int fd, uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t got = ::read(fd, data, size);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= size_t(got);
    }
    return true;
}

// Reads size bytes; *kernel_ns: the receive time (CLOCK_REALTIME) the
// kernel gave the read that completed them.
bool read_stamped(int fd, uint8_t* data, size_t size, uint64_t* kernel_ns)
{
    while (size > 0) {
        iovec io{data, size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd, &message, 0);
        if (got <= 0) {
            return false;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                *kernel_ns = uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec);
            }
        }
        data += got;
        size -= size_t(got);
    }
    return true;
}

struct Arrivals {
    std::vector<uint64_t> kernel_ns;  // CLOCK_REALTIME
    std::vector<uint64_t> wake_ns;    // CLOCK_MONOTONIC
};

// When each length field of the stream on fd arrived; rest: where the
// frames' other bytes go.
Arrivals arrivals(int fd, std::vector<uint8_t>& rest)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Arrivals times;
    for (;;) {
        uint8_t length_field[4];
        uint64_t kernel_ns = 0;
        if (!read_stamped(fd, length_field, 4, &kernel_ns)) {
            break;
        }
        const uint64_t at = now_ns();
        const uint32_t length = uint32_t(length_field[0]) | uint32_t(length_field[1]) << 8 |
                                uint32_t(length_field[2]) << 16 | uint32_t(length_field[3]) << 24;
        if (length == 0) {
            break;
        }
        if (kernel_ns == 0) {
            std::fprintf(stderr, "pacing_reader: a frame came without its receive time\n");
            std::exit(1);
        }
        times.kernel_ns.push_back(kernel_ns);
        times.wake_ns.push_back(at);
        for (uint64_t left = length - 4; left > 0;) {
            const size_t piece = size_t(std::min<uint64_t>(left, rest.size()));
            if (!read_exactly(fd, rest.data(), piece)) {
                return times;
            }
            left -= piece;
        }
    }
    ::close(fd);
    return times;
}

// Every stream's lateness against its own first frame, pooled and sorted;
// *first_ns: the latest of the streams' first frames on the same measure.
std::vector<int64_t> pooled_lateness(const std::vector<const std::vector<uint64_t>*>& streams, uint64_t period_ns,
                                     int64_t* first_ns = nullptr)
{
    std::vector<int64_t> lateness;
    int64_t latest_first = 0;
    for (const auto* times : streams) {
        if (times->empty()) {
            continue;
        }
        std::vector<int64_t> late;
        for (size_t k = 0; k < times->size(); ++k) {
            late.push_back(int64_t((*times)[k] - (*times)[0]) - int64_t(k * period_ns));
        }
        const int64_t least = *std::min_element(late.begin(), late.end());
        for (int64_t value : late) {
            lateness.push_back(value - least);
        }
        latest_first = std::max(latest_first, late.front() - least);
    }
    std::sort(lateness.begin(), lateness.end());
    if (first_ns != nullptr) {
        *first_ns = latest_first;
    }
    return lateness;
}

// "PREFIXp50_ns": ..., "PREFIXp99_ns": ..., "PREFIXmax_ns": ..., "PREFIXover_1ms": ...
void print_figures(const char* prefix, const std::vector<int64_t>& lateness)
{
    auto rank = [&](double p) {
        return lateness.empty() ? 0 : lateness[std::min(lateness.size() - 1, size_t(p * double(lateness.size())))];
    };
    const size_t over_1ms = size_t(lateness.end() - std::upper_bound(lateness.begin(), lateness.end(), 1'000'000));
    std::printf("\"%sp50_ns\": %lld, \"%sp99_ns\": %lld, \"%smax_ns\": %lld, \"%sover_1ms\": %zu", prefix,
                (long long)rank(0.5), prefix, (long long)rank(0.99), prefix,
                (long long)(lateness.empty() ? 0 : lateness.back()), prefix, over_1ms);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pacing_reader STREAMS FPS\n");
        return 2;
    }
    const int streams = std::atoi(argv[1]);
    const uint64_t period_ns = 1'000'000'000ULL / std::strtoull(argv[2], nullptr, 10);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // On the listener, so that the connections it accepts stamp their first
    // bytes too.
    const int on = 1;
    if (::setsockopt(listener, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        std::perror("pacing_reader: SO_TIMESTAMPNS");
        return 1;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("pacing_reader: bind");
        return 1;
    }
    // Every stream's buffer is zeroed before any sender may start: done as
    // each connection came, it took the processor from the streams already
    // under way, whichever sender they came from.
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(streams), std::vector<uint8_t>(1 << 20));
    std::printf("listening %u\n", unsigned(ntohs(address.sin_port)));
    std::fflush(stdout);

    std::vector<Arrivals> per_stream(static_cast<size_t>(streams));
    std::vector<std::thread> readers;
    for (int s = 0; s < streams; ++s) {
        const int fd = ::accept(listener, nullptr, nullptr);
        readers.emplace_back([fd, &times = per_stream[size_t(s)], &rest = buffers[size_t(s)]] {
            times = arrivals(fd, rest);
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }

    std::vector<const std::vector<uint64_t>*> kernel, wake;
    for (const auto& times : per_stream) {
        kernel.push_back(&times.kernel_ns);
        wake.push_back(&times.wake_ns);
    }
    int64_t first_ns = 0;
    const std::vector<int64_t> kernel_lateness = pooled_lateness(kernel, period_ns, &first_ns);
    std::printf("{\"frames\": %zu, \"first_ns\": %lld, ", kernel_lateness.size(), (long long)first_ns);
    print_figures("", kernel_lateness);
    std::printf(", ");
    print_figures("wake_", pooled_lateness(wake, period_ns));
    std::printf("}\n");
    return 0;
}
