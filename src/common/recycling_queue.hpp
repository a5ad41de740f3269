// Items handed from any number of threads to one consumer, lock-free: a
// push waits neither for the consumer nor for another producer. Each item
// lives in a node that, once the consumer has taken its value, is kept for
// a later push instead of being freed, so that once as many items as wait
// now have been through, a push allocates nothing. What may wait is bounded
// by the user, who counts items (or their bytes) before pushing them.
// Included only by .cpp files: Boost.Lockfree is a heavy header.
#pragma once

#include <boost/lockfree/queue.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

template <typename T>
class RecyclingQueue {
public:
    // At most spare_limit nodes are kept, and only those keep() approves
    // (a string grown huge by one item is not worth keeping).
    explicit RecyclingQueue(size_t spare_limit, std::function<bool(const T&)> keep = nullptr)
        : spare_limit_(spare_limit), keep_(std::move(keep))
    {
    }

    ~RecyclingQueue()
    {
        T* node = nullptr;
        while (items_.pop(node)) {
            delete node;
        }
        while (spares_.pop(node)) {
            delete node;
        }
    }

    RecyclingQueue(const RecyclingQueue&) = delete;
    RecyclingQueue& operator=(const RecyclingQueue&) = delete;

    // Any thread: fill(T&) sets the value of a kept node (holding what its
    // last item left) or of a new one, which is then queued. False when the
    // queue's own bookkeeping is out of memory; the item is not queued.
    template <typename Fill>
    bool push(Fill&& fill)
    {
        T* node = nullptr;
        if (spares_.pop(node)) {
            spare_count_.fetch_sub(1, std::memory_order_relaxed);
        } else {
            node = new T();
            nodes_made_.fetch_add(1, std::memory_order_relaxed);
        }
        std::unique_ptr<T> owned(node);
        fill(*owned);
        if (!items_.push(owned.get())) {
            return false;
        }
        owned.release();
        return true;
    }

    // The one consumer: take(T&) gets the oldest item, whose node is kept
    // or freed afterwards. False when nothing waits.
    template <typename Take>
    bool pop(Take&& take)
    {
        T* node = nullptr;
        if (!items_.pop(node)) {
            return false;
        }
        std::unique_ptr<T> owned(node);
        take(*owned);
        if ((!keep_ || keep_(*owned)) && spare_count_.load(std::memory_order_relaxed) < spare_limit_ &&
            spares_.push(owned.get())) {
            spare_count_.fetch_add(1, std::memory_order_relaxed);
            owned.release();
        }
        return true;
    }

    // Nodes allocated so far (not reused ones).
    size_t nodes_made() const { return nodes_made_.load(std::memory_order_relaxed); }

private:
    const size_t spare_limit_;
    const std::function<bool(const T&)> keep_;
    boost::lockfree::queue<T*> items_{256};
    boost::lockfree::queue<T*> spares_{256};
    std::atomic<size_t> spare_count_{0};
    std::atomic<size_t> nodes_made_{0};
};
