// What frames waiting to be played may cost: a bound per stream, in frames
// and in memory, and one budget for all streams together, so that peers
// flooding tiny frames faster than they are played cannot make the receiver
// hold more than a few tens of MiB however many of them there are.
#pragma once

#include "receiver/frame_splitter.hpp"

#include <atomic>
#include <cstdint>

// Memory one queued frame takes.
inline constexpr uint64_t QUEUED_FRAME_BYTES = sizeof(ArrivedFrame);

struct QueueLimits {
    // The most frames one stream's queue holds: hours of video at any usual
    // frame rate. A deeper initial fill starts playing at this many.
    uint64_t max_frames = 1'000'000;
    // The most memory one stream's queue holds (about 174,000 frames).
    uint64_t max_bytes = 4 * 1024 * 1024;
    // What each stream may always hold, whatever the others took (about
    // 2,700 frames: 45 s at 60 fps), so that flooders never starve a stream.
    uint64_t reserve_bytes = 64 * 1024;
};

// Memory all streams' queues may hold beyond their reserves.
inline constexpr uint64_t ALL_STREAMS_QUEUE_BYTES = 48 * 1024 * 1024;

// The budget the streams of a process share; thread-safe.
class QueueBudget {
public:
    explicit QueueBudget(uint64_t total_bytes) : total_bytes_(total_bytes) {}
    bool exhausted() const { return used_.load(std::memory_order_relaxed) >= total_bytes_; }
    uint64_t used_bytes() const { return used_.load(std::memory_order_relaxed); }
    void draw(uint64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    void give_back(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const uint64_t total_bytes_;
    std::atomic<uint64_t> used_{0};
};

// The process's budget for every stream's queue.
QueueBudget& playout_queue_budget();

// One stream's queue as the bounds see it. Frames taken in are never dropped:
// once full() says so, the stream takes no more (its reader waits, and TCP
// holds its sender back), so a queue may pass a bound by one read's frames.
class QueueAccount {
public:
    QueueAccount(QueueBudget& budget, QueueLimits limits) : budget_(budget), limits_(limits) {}
    ~QueueAccount() { budget_.give_back(drawn_bytes_); }
    QueueAccount(const QueueAccount&) = delete;
    QueueAccount& operator=(const QueueAccount&) = delete;

    void add(uint64_t frames);
    void remove(uint64_t frames);
    bool full() const;
    uint64_t frames() const { return frames_; }
    // What this stream holds of the shared budget.
    uint64_t drawn_bytes() const { return drawn_bytes_; }

private:
    void settle();

    QueueBudget& budget_;
    const QueueLimits limits_;
    uint64_t frames_ = 0;
    uint64_t drawn_bytes_ = 0;
};
