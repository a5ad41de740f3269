#include "common/errors.hpp"
#include "common/output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A pipe with a buffer of one page, so a reader that pauses is felt at once.
struct SmallPipe {
    int read_fd = -1, write_fd = -1;
    SmallPipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_fd = fds[0];
        write_fd = fds[1];
        ::fcntl(write_fd, F_SETPIPE_SZ, 4096);
    }
    ~SmallPipe()
    {
        ::close(read_fd);
        if (write_fd >= 0) {
            ::close(write_fd);
        }
    }
    // Reads until the write end is closed.
    std::string read_all() const
    {
        std::string all;
        char chunk[65536];
        for (ssize_t n; (n = ::read(read_fd, chunk, sizeof chunk)) > 0;) {
            all.append(chunk, size_t(n));
        }
        return all;
    }
};

std::string line_of(int producer, int k, size_t width = 0)
{
    std::string line = std::to_string(producer) + "," + std::to_string(k);
    line.resize(std::max(line.size(), width), '.');
    return line + "\n";
}

}  // namespace

TEST(LineWriter, LinesOfManyThreadsStayWholeAndInOrder)
{
    SmallPipe pipe;
    auto reader = std::async(std::launch::async, [&] { return pipe.read_all(); });
    constexpr int PRODUCERS = 4, LINES = 5000;
    {
        LineWriter writer(pipe.write_fd, {}, nullptr);
        std::vector<std::thread> producers;
        for (int p = 0; p < PRODUCERS; ++p) {
            producers.emplace_back([&writer, p] {
                for (int k = 0; k < LINES; ++k) {
                    writer.write(line_of(p, k, k % 97));
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
    }
    ::close(pipe.write_fd);
    pipe.write_fd = -1;
    std::istringstream text(reader.get());
    std::vector<int> next(PRODUCERS, 0);
    int count = 0;
    for (std::string line; std::getline(text, line); ++count) {
        const int p = std::stoi(line);
        ASSERT_EQ(line + "\n", line_of(p, next[p], next[p] % 97)) << "line " << count;
        ++next[p];
    }
    EXPECT_EQ(count, PRODUCERS * LINES);
}

// The writer is not woken per line: it comes by every period while lines
// come, and sleeps until one wakes it once they stop. No line may wait for
// a flush in either state.
TEST(LineWriter, LinesReachTheReaderWithoutAFlush)
{
    SmallPipe pipe;
    LineWriter writer(pipe.write_fd, {.wake_period_ns = 1'000'000}, nullptr);
    auto next_read = [&] {
        pollfd ready{pipe.read_fd, POLLIN, 0};
        if (::poll(&ready, 1, 60'000) != 1) {
            return std::string("(nothing within 60 s)");
        }
        char chunk[256];
        const ssize_t n = ::read(pipe.read_fd, chunk, sizeof chunk);
        return std::string(chunk, size_t(std::max<ssize_t>(n, 0)));
    };
    // A fresh writer sleeps until woken.
    writer.write("first\n");
    EXPECT_EQ(next_read(), "first\n");
    // Just written: it comes back within a period by itself.
    writer.write("second\n");
    EXPECT_EQ(next_read(), "second\n");
    // Twenty quiet periods later it sleeps until woken again.
    std::this_thread::sleep_for(100ms);
    writer.write("third\n");
    EXPECT_EQ(next_read(), "third\n");
}

TEST(LineWriter, AReaderThatPausesHoldsNoWriterBackAndLosesNothing)
{
    SmallPipe pipe;
    std::string expected;
    {
        LineWriter writer(pipe.write_fd, {}, nullptr);
        // 1 MiB into a pipe of 4 KiB that nobody reads yet: the writes return.
        auto producer = std::async(std::launch::async, [&] {
            for (int k = 0; k < 8192; ++k) {
                writer.write(line_of(0, k, 127));
            }
        });
        ASSERT_EQ(producer.wait_for(60s), std::future_status::ready) << "a write waited for the reader";
        for (int k = 0; k < 8192; ++k) {
            expected += line_of(0, k, 127);
        }
        // Now the reader comes back; the writer's end waits for it to catch up.
        auto reader = std::async(std::launch::async, [&] { return pipe.read_all(); });
        writer.flush();
        ::close(pipe.write_fd);
        pipe.write_fd = -1;
        EXPECT_EQ(reader.get(), expected);
    }
}

TEST(LineWriter, PastTheBoundWritersWaitAndSaySoOnce)
{
    SmallPipe pipe;
    std::atomic<int> said{0};
    LineWriter writer(pipe.write_fd, {.bound_bytes = 16 * 1024}, [&] { ++said; });
    std::string expected;
    for (int k = 0; k < 64; ++k) {
        expected += line_of(0, k, 1023);
    }
    auto producer = std::async(std::launch::async, [&] {
        for (int k = 0; k < 64; ++k) {
            writer.write(line_of(0, k, 1023));
        }
    });
    for (auto deadline = std::chrono::steady_clock::now() + 60s; said == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(said, 1);
    // Held until the reader reads: nothing is dropped to make room.
    EXPECT_EQ(producer.wait_for(50ms), std::future_status::timeout);
    auto reader = std::async(std::launch::async, [&] { return pipe.read_all(); });
    ASSERT_EQ(producer.wait_for(60s), std::future_status::ready);
    writer.flush();
    ::close(pipe.write_fd);
    pipe.write_fd = -1;
    EXPECT_EQ(reader.get(), expected);
    EXPECT_EQ(said, 1);
}

TEST(LineWriter, AFailedWriteIsReported)
{
    const int read_only = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(read_only, 0);
    LineWriter writer(read_only, {}, nullptr);
    writer.write("lost\n");
    try {
        writer.flush();
        ADD_FAILURE() << "flush did not report the failed write";
    } catch (const FatalError& error) {
        EXPECT_STREQ(error.what(), "failed printing to stdout: Bad file descriptor (os error 9)");
    }
    EXPECT_THROW(writer.write("later\n"), FatalError);
    ::close(read_only);
}

// A standard error nobody reads never holds the one with something to say:
// past the bound, diagnostics are dropped and counted, and the count is said
// once the reader comes back; what was kept comes whole and in order.
TEST(DiagnosticWriter, DropsPastItsBoundAndSaysHowMany)
{
    SmallPipe pipe;
    auto writer = std::make_unique<DiagnosticWriter>(pipe.write_fd, 1000);
    // 200 diagnostics of 100 bytes: 20 KB, five times what the pipe holds
    // and twenty times the bound. Were write() to wait for the reader, this
    // would never finish.
    auto wrote = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) {
            std::string text = "diagnostic " + std::to_string(1000 + i) + " ";
            text.resize(99, '.');
            writer->write(text + "\n");
        }
    });
    ASSERT_EQ(wrote.wait_for(10s), std::future_status::ready) << "write() waited for the reader";
    const uint64_t dropped = writer->dropped();
    // At most the pipe's 4 KiB and the bound's 1000 bytes were taken.
    EXPECT_GE(dropped, 200u - (4096 + 1000) / 100 - 2);
    // The reader comes back: what was kept, then the count.
    auto text = std::async(std::launch::async, [&] { return pipe.read_all(); });
    EXPECT_TRUE(writer->flush(10'000));
    writer.reset();
    ::close(pipe.write_fd);
    pipe.write_fd = -1;
    const std::string got = text.get();
    EXPECT_TRUE(got.starts_with("diagnostic 1000 ")) << got.substr(0, 200);
    // Every line is a diagnostic kept, in order, or the count of those
    // dropped where they were.
    int last = 999;
    uint64_t kept = 0, said_dropped = 0;
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             std::istringstream in(got);
             for (std::string line; std::getline(in, line);) {
                 lines.push_back(line);
             }
             return lines;
         }()) {
        if (line.starts_with("diagnostic 1")) {
            const int number = std::stoi(line.substr(11, 4));
            EXPECT_GT(number, last) << line;
            EXPECT_EQ(line.size(), 99u) << line;
            last = number;
            ++kept;
            continue;
        }
        const size_t words = line.find(" diagnostic");
        ASSERT_NE(words, std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" dropped: standard error was not read")) << line;
        said_dropped += std::stoull(line.substr(0, words));
    }
    EXPECT_EQ(said_dropped, dropped);
    EXPECT_EQ(kept + dropped, 200u);
}

// The bound counts what a queued line takes, not only its text: a flood of
// one-byte lines past a 64 KiB bound is held after a few hundred lines,
// never 64 Ki of them (each holds at least a string and a queue slot).
TEST(LineWriter, TheBoundCountsEachLinesMemory)
{
    SmallPipe pipe;
    constexpr size_t BOUND = 64 * 1024;
    LineWriter writer(pipe.write_fd, {.bound_bytes = BOUND}, nullptr);
    std::atomic<uint64_t> written{0};
    std::atomic<bool> stop{false};
    auto producer = std::async(std::launch::async, [&] {
        while (!stop) {
            writer.write("\n");
            ++written;
        }
    });
    // Until the producer is held: the pipe's 4 KiB are taken, and the bound.
    uint64_t seen = 0;
    for (int quiet = 0; quiet < 20; std::this_thread::sleep_for(10ms)) {
        const uint64_t now = written.load();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    const uint64_t least_per_line = sizeof(std::string) + sizeof(void*);
    EXPECT_LE(seen, 4096 + BOUND / least_per_line) << "lines queued past a bound of " << BOUND << " bytes";
    stop = true;
    auto reader = std::async(std::launch::async, [&] { return pipe.read_all(); });
    ASSERT_EQ(producer.wait_for(60s), std::future_status::ready);
    writer.flush();
    ::close(pipe.write_fd);
    pipe.write_fd = -1;
    EXPECT_EQ(reader.get(), std::string(written.load(), '\n'));
}
