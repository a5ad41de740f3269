/*
 * Keeps one stream's frame count and its share of the common budget in step: each change to the
 * count is settled at once, so full() judges current figures.
 */
#include "receiver/queue_budget.hpp"

QueueBudget& playout_queue_budget()
{
    static QueueBudget budget(ALL_STREAMS_QUEUE_BYTES);
    return budget;
}

void QueueAccount::add(uint64_t frames)
{
    frames_ += frames;
    settle();
}

void QueueAccount::remove(uint64_t frames)
{
    // Never more than were added, or the unsigned count wraps.
    frames_ -= frames;
    settle();
}

bool QueueAccount::full() const
{
    const uint64_t bytes = frames_ * QUEUED_FRAME_BYTES;
    return frames_ >= limits_.max_frames || bytes >= limits_.max_bytes ||
           (bytes >= limits_.reserve_bytes && budget_.exhausted());
}

// Draws from the budget, or gives back to it, what the queue holds beyond
// its reserve.
void QueueAccount::settle()
{
    const uint64_t bytes = frames_ * QUEUED_FRAME_BYTES;
    // With a 65,536-byte reserve, 70,000 bytes queued draw 4,464; falling to 66,000 gives back
    // 4,000.
    const uint64_t beyond = bytes > limits_.reserve_bytes ? bytes - limits_.reserve_bytes : 0;
    if (beyond > drawn_bytes_) {
        budget_.draw(beyond - drawn_bytes_);
    } else if (beyond < drawn_bytes_) {
        budget_.give_back(drawn_bytes_ - beyond);
    }
    drawn_bytes_ = beyond;
}
