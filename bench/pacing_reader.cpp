// An independent timestamping reader for the pacing benchmark: listens on a
// loopback port the system chooses and prints "listening PORT", accepts
// STREAMS connections, notes when each frame's length field has arrived, and
// prints the lateness of frame k, (t_k - t_0) - k * period less its minimum,
// pooled over the streams, as JSON: percentiles, and how many frames came
// more than 1 ms late.
// Usage: pacing_reader STREAMS FPS
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The time each length field of the stream on fd was complete.
std::vector<uint64_t> arrivals(int fd)
{
    // Timer slack belongs to the calling thread, so it is set here, inside each reader's own
    // thread, and not once in main.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<uint64_t> times;
    std::vector<uint8_t> rest(1 << 20);
    for (;;) {
        uint8_t length_field[4];
        if (!read_exactly(fd, length_field, 4)) {
            break;
        }
        // Taken before the rest of the frame is read, so the time a large frame needs to come
        // through does not count as lateness.
        const uint64_t at = now_ns();
        // Little-endian, and the length counts its own four bytes: a field of 12 leaves 8 bytes to
        // read.
        const uint32_t length = uint32_t(length_field[0]) | uint32_t(length_field[1]) << 8 |
                                uint32_t(length_field[2]) << 16 | uint32_t(length_field[3]) << 24;
        // A zero length is the sender's end marker and gets no time of its own.
        if (length == 0) {
            break;
        }
        times.push_back(at);
        // The payload is read only to reach the next length field, and each piece overwrites the
        // last. With 2,500,000 bytes left the pieces are 1,048,576, 1,048,576 and 402,848. If the
        // stream ends inside a frame, that frame's time is already kept.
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pacing_reader STREAMS FPS\n");
        return 2;
    }
    const int streams = std::atoi(argv[1]);
    // Whole nanoseconds, rounded down: 60 frames a second give 16,666,666. reference_pacer divides
    // the same way, so the two schedules do not drift apart.
    const uint64_t period_ns = 1'000'000'000ULL / std::strtoull(argv[2], nullptr, 10);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("pacing_reader: bind");
        return 1;
    }
    std::printf("listening %u\n", unsigned(ntohs(address.sin_port)));
    // Output to a pipe is buffered, so without the flush a program waiting for the port would not
    // see it while accept blocks below.
    std::fflush(stdout);

    // Given its full size before any thread starts, since the threads keep references to the
    // elements and growing the vector would invalidate them. Each thread writes only its own
    // element, so no lock is needed; the joins below come before the first read.
    std::vector<std::vector<uint64_t>> per_stream(static_cast<size_t>(streams));
    std::vector<std::thread> readers;
    for (int s = 0; s < streams; ++s) {
        const int fd = ::accept(listener, nullptr, nullptr);
        readers.emplace_back([fd, &times = per_stream[size_t(s)]] { times = arrivals(fd); });
    }
    for (auto& reader : readers) {
        reader.join();
    }

    std::vector<int64_t> lateness;
    for (const auto& times : per_stream) {
        if (times.empty()) {
            continue;
        }
        std::vector<int64_t> late;
        for (size_t k = 0; k < times.size(); ++k) {
            // Signed, as a frame may come early against frame 0. With a 10 ms period, arrivals at
            // 0, 9 and 21 ms give 0, -1 and 1 ms; less the minimum that is 1, 0 and 2, so a late
            // first frame does not hide the lateness of others.
            late.push_back(int64_t(times[k] - times[0]) - int64_t(k * period_ns));
        }
        const int64_t least = *std::min_element(late.begin(), late.end());
        for (int64_t value : late) {
            lateness.push_back(value - least);
        }
    }
    std::sort(lateness.begin(), lateness.end());
    auto rank = [&](double p) {
        // The index is p times the count, rounded down and kept within the last element: with 5
        // values, 0.5 picks index 2, the middle one.
        return lateness.empty() ? 0 : lateness[std::min(lateness.size() - 1, size_t(p * double(lateness.size())))];
    };
    // Strictly more than 1 ms: a lateness of exactly 1,000,000 ns is not counted.
    const size_t over_1ms = size_t(lateness.end() - std::upper_bound(lateness.begin(), lateness.end(), 1'000'000));
    std::printf("{\"frames\": %zu, \"p50_ns\": %lld, \"p99_ns\": %lld, \"max_ns\": %lld, \"over_1ms\": %zu}\n",
                lateness.size(), (long long)rank(0.5), (long long)rank(0.99),
                (long long)(lateness.empty() ? 0 : lateness.back()), over_1ms);
    return 0;
}
