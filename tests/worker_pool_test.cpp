// The event loop's threads: one per processor the process may run on, not
// per processor the machine has; a receiver's streams each on one of them.
#include "receiver_harness.hpp"
#include "runtime/worker_pool.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sched.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

// The calling thread's affinity, put back when it goes.
struct AffinityRestore {
    cpu_set_t saved;
    AffinityRestore() { sched_getaffinity(0, sizeof saved, &saved); }
    ~AffinityRestore() { sched_setaffinity(0, sizeof saved, &saved); }
};

}  // namespace

TEST(WorkerPool, CountsTheProcessorsOfTheAffinityMask)
{
    AffinityRestore restore;
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &restore.saved)) {
            allowed.push_back(cpu);
        }
    }
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(usable_processors(), allowed.size());
    // Limited to one, and where there are, to two: a machine with more
    // processors still gets one or two workers (as under taskset).
    for (const size_t count : {size_t{1}, size_t{2}}) {
        if (allowed.size() < count) {
            continue;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < count; ++i) {
            CPU_SET(allowed[i], &set);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(usable_processors(), count);
    }
}

// Streams go to the worker with the fewest streams, so a released place is
// the next one taken; each worker runs everything posted to it on one thread.
TEST(StreamWorkers, PlacesOnTheLeastLoadedAndRunsEachOnOneThread)
{
    StreamWorkers workers(3);
    ASSERT_EQ(workers.size(), 3u);
    std::vector<StreamWorkers::Placement> placed;
    for (int i = 0; i < 3; ++i) {
        placed.push_back(workers.place());
    }
    EXPECT_TRUE(placed[0].executor != placed[1].executor);
    EXPECT_TRUE(placed[1].executor != placed[2].executor);
    EXPECT_TRUE(placed[0].executor != placed[2].executor);
    // The second stream ends (both its tasks' holds go): the next one takes
    // its worker, though the turn is the first's.
    const boost::asio::any_io_executor freed = placed[1].executor;
    placed[1].hold.reset();
    const StreamWorkers::Placement next = workers.place();
    EXPECT_TRUE(next.executor == freed);

    // 20 handlers on each worker, posted from here: one thread per worker,
    // three threads in all.
    std::mutex mutex;
    std::map<size_t, std::set<std::thread::id>> ran_on;
    std::atomic<int> left = 60;
    for (size_t w = 0; w < 3; ++w) {
        for (int i = 0; i < 20; ++i) {
            boost::asio::post(placed[w].executor, [&, w] {
                std::lock_guard lock(mutex);
                ran_on[w].insert(std::this_thread::get_id());
                --left;
            });
        }
    }
    for (int waited = 0; left > 0 && waited < 5000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(left, 0);
    std::set<std::thread::id> all;
    for (const auto& [w, threads] : ran_on) {
        EXPECT_EQ(threads.size(), 1u) << "worker " << w;
        all.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

// Every batch a stream's reader hands over, and the clock's taking of it,
// run on one thread, whatever the stream's batches and however many streams
// run at once; streams open together are spread over the workers.
TEST(StreamWorkers, AStreamsHandOversNeverCrossThreads)
{
    constexpr uint64_t STREAMS = 3;
    constexpr uint32_t FRAMES = 40;
    std::mutex mutex;
    std::map<uint64_t, std::set<std::thread::id>> threads_of;
    std::map<std::pair<uint64_t, ChannelSide>, int> seen;
    StdoutCapture out;
    ReceiverRun run(ReceiverArgs{FrameRate::of(500), 1, STREAMS, "", SocketAddress{"127.0.0.1", 0}}, nullptr, 3,
                    [&](uint64_t stream, ChannelSide side) {
                        std::lock_guard lock(mutex);
                        threads_of[stream].insert(std::this_thread::get_id());
                        ++seen[{stream, side}];
                    });
    std::vector<int> fds;
    for (uint64_t s = 0; s < STREAMS; ++s) {
        fds.push_back(connect_stream(run.port()));
        ASSERT_GE(fds.back(), 0);
    }
    // Frames one by one and in bursts, the streams interleaved, so that
    // batches of one and of several frames are handed over.
    for (uint32_t i = 0; i < FRAMES; ++i) {
        for (const int fd : fds) {
            ASSERT_TRUE(send_bytes(fd, frame_bytes(2000 + i, i)));
        }
        if (i % 4 == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    for (const int fd : fds) {
        ASSERT_TRUE(send_bytes(fd, {0, 0, 0, 0}));
    }
    ASSERT_TRUE(run.result().has_value());
    for (const int fd : fds) {
        ::close(fd);
    }
    std::lock_guard lock(mutex);
    std::set<std::thread::id> all;
    ASSERT_EQ(threads_of.size(), STREAMS);
    for (const auto& [stream, threads] : threads_of) {
        const int handed = seen[{stream, ChannelSide::reader}];
        const int taken = seen[{stream, ChannelSide::clock}];
        EXPECT_GT(handed, 1) << "stream " << stream;
        EXPECT_EQ(handed, taken) << "stream " << stream;
        EXPECT_EQ(threads.size(), 1u) << "stream " << stream;
        all.insert(threads.begin(), threads.end());
    }
    EXPECT_EQ(all.size(), STREAMS);
}
