// What a paced thread does per frame must neither allocate nor make another
// thread run: either would put yux's own delay into the frame's timing. This
// binary counts the allocations of the thread under test with a replaced
// operator new; the writer thread's wake-ups are counted by the writer.
#include "common/output.hpp"
#include "sender/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Allocations of the thread that set counting, while it is set.
thread_local bool counting = false;
thread_local uint64_t allocations = 0;

}  // namespace

// The replaced pair allocates with malloc and frees with free; GCC cannot
// see that they match once it inlines them into a caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size)
{
    if (counting) {
        ++allocations;
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}

#pragma GCC diagnostic pop

namespace {

// Allocations made by this thread while body runs.
template <typename Body>
uint64_t allocations_of(Body&& body)
{
    allocations = 0;
    counting = true;
    body();
    counting = false;
    return allocations;
}

struct DevNull {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ~DevNull() { ::close(fd); }
};

std::string line_of(size_t width, int k)
{
    std::string line = std::to_string(k) + ",";
    line.resize(width - 1, 'x');
    return line + "\n";
}

// The thread of the writer made last, found by its name.
pid_t newest_writer_thread()
{
    pid_t newest = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const pid_t tid = std::stoi(task.path().filename().string());
        if (name == "yux-stdout" && tid > newest) {
            newest = tid;
        }
    }
    return newest;
}

// Waits until the thread sleeps, as a writer between two frames does.
void wait_until_asleep(pid_t tid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "tid (comm) S ...": the state follows the name's closing parenthesis.
        const size_t name_end = text.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer thread never slept";
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

// A sender's frame line, a receiver's report line, one with a long --tag.
class LineHandover : public testing::TestWithParam<size_t> {};

INSTANTIATE_TEST_SUITE_P(LineLengths, LineHandover, testing::Values(size_t{40}, size_t{90}, size_t{400}));

// Each line is handed over while the writer sleeps, as a paced thread's
// line is: that is when a wake per line would show.
TEST_P(LineHandover, NeitherAllocatesNorWakesTheWriterPerLine)
{
    // 58 KB of the longest lines, as the writer counts them: below the
    // bytes that wake it.
    constexpr int LINES = 100;
    static_assert(LINES * (400 + LINE_OVERHEAD_BYTES) < WRITER_WAKE_BYTES);
    DevNull out;
    // A writer that never comes by on its own within the test: lines wait
    // for it, as they do between its rounds.
    LineWriter writer(out.fd, {.wake_period_ns = 3600'000'000'000}, nullptr);
    const pid_t writer_thread = newest_writer_thread();
    ASSERT_NE(writer_thread, 0);
    std::vector<std::string> lines;
    for (int k = 0; k < 2 * LINES; ++k) {
        lines.push_back(line_of(GetParam(), k));
    }
    // Strings are reused once written. The writer asleep in its round, it
    // takes none of these until the byte bound (above LINES lines) wakes
    // it: that many strings wait at once and are there for the lines below.
    writer.write(lines[0]);
    writer.flush();
    wait_until_asleep(writer_thread);
    for (const std::string& line : lines) {
        writer.write(line);
    }
    writer.flush();

    const uint64_t wakes_before = writer.wakes_by_writes();
    uint64_t allocated = 0;
    int refused = 0;
    for (int k = 0; k < LINES; ++k) {
        wait_until_asleep(writer_thread);
        // Every other line as a playout clock hands it over, never waiting.
        allocated += allocations_of([&] {
            if (k % 2 == 0) {
                writer.write(lines[k]);
            } else if (!writer.try_write(lines[k])) {
                ++refused;
            }
        });
    }
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(refused, 0);
    // The writer sleeps in its round: no line may wake it.
    EXPECT_EQ(writer.wakes_by_writes() - wakes_before, 0u);
    writer.flush();
}

namespace {

// A loopback listener that reads one connection to its end.
struct Sink {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    std::thread reader;

    Sink()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        reader = std::thread([this] {
            const int connection = ::accept(listener, nullptr, nullptr);
            char chunk[65536];
            while (::read(connection, chunk, sizeof chunk) > 0) {
            }
            ::close(connection);
        });
    }
    ~Sink()
    {
        reader.join();
        ::close(listener);
    }
};

// Standard output sent to /dev/null while it lives, flushed before it is given back.
struct QuietStdout {
    int saved = ::dup(STDOUT_FILENO);
    QuietStdout()
    {
        DevNull null;
        ::dup2(null.fd, STDOUT_FILENO);
    }
    ~QuietStdout()
    {
        flush_stdout();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
};

// Allocations of the thread that runs a whole stream of frames.
uint64_t stream_allocations(uint32_t frames, uint64_t sleep_margin_ns)
{
    Sink sink;
    SenderArgs args;
    args.receiver_address = "127.0.0.1:" + std::to_string(sink.port);
    args.fps = 1000;
    args.bitrate_spec = "10M";
    args.frames = frames;
    args.frame_table.model = ModelFrameTableArgs{30, 5.0, 0};
    args.sleep_margin_ns = sleep_margin_ns;
    uint64_t allocated = 0;
    {
        QuietStdout quiet;
        allocated = allocations_of([&] { EXPECT_TRUE(client(args).has_value()); });
    }
    return allocated;
}

// Gives standard output's writer a thousand reusable strings as long as a
// frame line: handed over at once, right after a flush, while the writer
// sleeps in its round, they all wait together.
void fill_stdout_spares()
{
    QuietStdout quiet;
    write_stdout("\n");
    flush_stdout();
    for (int k = 0; k < 1000; ++k) {
        write_stdout(line_of(40, k));
    }
}

}  // namespace

TEST(SenderHandover, AFrameAllocatesNothing)
{
    fill_stdout_spares();
    // Connecting, building a table: first-time allocations of the library.
    stream_allocations(20, 0);
    // Without a margin every frame is only spun for; with 200 µs of the
    // 1 ms period, slept for twice, then spun.
    for (const uint64_t margin_ns : {uint64_t{0}, uint64_t{200'000}}) {
        const uint64_t short_stream = stream_allocations(20, margin_ns);
        const uint64_t long_stream = stream_allocations(300, margin_ns);
        // What a stream allocates is its table, its connection and its summary;
        // 280 more frames add nothing while fewer than a thousand lines wait for
        // the writer (50 at a time here, but for a stall of the machine). A
        // string per frame would add 560.
        EXPECT_LT(long_stream, short_stream + 28) << "margin " << margin_ns << " ns";
    }
}
