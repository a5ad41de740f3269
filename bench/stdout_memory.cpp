// What lines queued for a standard output nobody reads cost in memory, against
// the queue's bound: lines of a given length are written until the writer
// holds them back, then the process's resident growth is compared with the
// bound (target: at most 1.5 times), and with the text it holds, the
// reference a bound of text alone would keep.
//   stdout_memory LINE_BYTES...
#include "common/output.hpp"

#include <cstdio>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const size_t length = std::stoul(argv[i]);
        // A child per length, so that each starts from a fresh heap.
        const pid_t child = ::fork();
        if (child == 0) {
            int fds[2];
            if (::pipe(fds) != 0) {
                _exit(1);
            }
            const long before_kib = resident_kib();
            auto* writer = new LineWriter(fds[1], LineWriterOptions{}, nullptr);
            std::atomic<uint64_t> lines{0};
            std::thread([&] {
                std::string line(length - 1, 'x');
                line += '\n';
                for (;;) {
                    writer->write(line);
                    ++lines;
                }
            }).detach();
            // Until the writer holds the producer back.
            uint64_t seen = 0;
            for (int quiet = 0; quiet < 20; ::usleep(20'000)) {
                const uint64_t now = lines.load();
                quiet = now == seen ? quiet + 1 : 0;
                seen = now;
            }
            const double grown_mib = (resident_kib() - before_kib) / 1024.0;
            const double bound_mib = STDOUT_QUEUE_BOUND_BYTES / 1048576.0;
            std::printf("lines of %zu bytes: %lu queued (%.1f MiB of text), resident +%.1f MiB for a bound of "
                        "%.0f MiB: %.2f x the bound (target <= 1.5)\n",
                        length, static_cast<unsigned long>(seen), seen * length / 1048576.0, grown_mib, bound_mib,
                        grown_mib / bound_mib);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}
