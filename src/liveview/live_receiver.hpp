// The live view's one receiver: it listens from the start with the command
// line's settings, whether a page is open or not, and every open page
// watches it. Settings from any page restart it for all of them.
#pragma once

#include "receiver/receiver_args.hpp"
#include "liveview/run_broadcast.hpp"
#include "runtime/worker_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

class LiveReceiver {
public:
    // The receiver runs on pool, and the pages' shares of it on a strand of
    // its own there, which no page ever holds while it sends; its streams
    // run on workers.
    LiveReceiver(const boost::asio::any_io_executor& pool, std::shared_ptr<StreamWorkers> workers);
    ~LiveReceiver();
    LiveReceiver(const LiveReceiver&) = delete;
    LiveReceiver& operator=(const LiveReceiver&) = delete;

    // Starts listening with args; from any thread.
    void start(ReceiverArgs args);

    // Restarts the receiver with a page's frame rate, queue depth, streams
    // and tag; where it listens and what its report holds stay the command
    // line's. The old run's streams end at once. From any thread; settings
    // sent while a restart is under way replace each other, the last wins.
    void apply(ReceiverArgs settings);

    // A page opens, and later goes; from any coroutine.
    boost::asio::awaitable<PageId> attach();
    void detach(PageId page);

    // What page has not taken yet, from its opening or its last take on.
    boost::asio::awaitable<PageUpdate> take(PageId page);

private:
    struct State;
    std::shared_ptr<State> state_;
};
