// The pacing benchmark's reference: the least a sender can do. Frames of one
// size on an absolute schedule: clock_nanosleep to just before the send time,
// a short spin, one write.
// Usage: reference_pacer PORT FPS FRAMES SIZE_BYTES
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// How long before the send time the sleep ends; the spin covers the rest, absorbing a wake-up up
// to 50 microseconds late.
constexpr uint64_t SPIN_NS = 50'000;

uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_nsec);
}

// Least significant byte first, as the reader decodes it: 300 becomes 44, 1, 0, 0.
void put_u32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = uint8_t(value >> (8 * i));
    }
}

bool send_all(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        // With MSG_NOSIGNAL a connection closed by the peer gives an error here instead of a
        // SIGPIPE that would end the process.
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: reference_pacer PORT FPS FRAMES SIZE_BYTES\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const uint64_t period_ns = 1'000'000'000ULL / std::strtoull(argv[2], nullptr, 10);
    const uint32_t frames = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const uint32_t size = uint32_t(std::strtoul(argv[4], nullptr, 10));

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("reference_pacer: connect");
        return 1;
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<uint8_t> block(size, 0x5A);
    const uint64_t start = now_ns();
    for (uint32_t k = 0; k < frames; ++k) {
        // Counted from start and not from the previous send, so one late frame does not delay
        // those after it.
        const uint64_t due = start + k * period_ns;
        // With less than the spin time left, or when already late, the sleep is skipped.
        if (due > now_ns() + SPIN_NS) {
            const uint64_t wake = due - SPIN_NS;
            timespec at{time_t(wake / 1'000'000'000), long(wake % 1'000'000'000)};
            // A signal can end the sleep early; as the wake time is absolute, calling again with
            // the same value does not lengthen the wait.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
        }
        while (now_ns() < due) {
        }
        // Only the first 12 bytes are rewritten for each frame: the length, four tag bytes and the
        // frame number. The remainder keeps its fill.
        put_u32(block.data(), size);
        std::memcpy(block.data() + 4, "YUXF", 4);
        put_u32(block.data() + 8, k);
        if (!send_all(fd, block.data(), size)) {
            return 1;
        }
    }
    // A zero length field tells the reader that the stream ended on purpose.
    const uint8_t marker[4] = {0, 0, 0, 0};
    send_all(fd, marker, 4);
    ::close(fd);
    return 0;
}
