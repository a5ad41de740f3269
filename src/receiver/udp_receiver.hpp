// The receiver's UDP side: one socket on the run's port number takes every
// stream's datagrams; each stream is played by its UdpPlayout and reported
// as a TCP stream is (lines, page events, summaries, metrics), with LOST
// frames beside ONTIME and DELAYED ones. It never sends a datagram: nothing
// a forged source sends is answered.
#pragma once

#include "common/args.hpp"
#include "common/errors.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/stream_summary.hpp"
#include "runtime/line_sink.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The stream numbers of one receiver run, shared by its TCP and UDP sides
// (on their own threads): --streams counts both.
class StreamNumbers {
public:
    explicit StreamNumbers(uint64_t limit) : limit_(limit) {}
    // The next stream's number; none once limit streams were opened (0: no
    // limit). Taking the last one tells every on_full, on the taker's thread.
    std::optional<uint64_t> take();
    bool full() const;
    uint64_t opened() const;
    // Heard, once, when the last number is taken: a side that waits for
    // new streams stops waiting.
    void on_full(std::function<void()> told);

private:
    const uint64_t limit_;
    mutable std::mutex mutex_;
    uint64_t opened_ = 0;
    std::vector<std::function<void()>> told_;
};

// The UDP socket bound to listen, stamping each datagram with the kernel's
// receive time and counting what its full buffer dropped; its descriptor.
std::expected<int, UserEducationError> open_udp_socket(const SocketAddress& listen);
// The address a UDP socket is bound to, as the report names addresses.
std::string udp_bound_address(int fd);

// What the UDP side gives the run besides its streams' own reports.
struct UdpOutcome {
    uint64_t streams = 0;     // streams it opened
    uint64_t broken_off = 0;  // of them, those that ended without an end marker
};

struct UdpHooks {
    std::shared_ptr<EventBacklog> events;    // none when no page watches
    std::shared_ptr<RunSummaries> summaries; // none: no summary lines
    std::shared_ptr<LineSink> lines;
    std::shared_ptr<StreamNumbers> numbers;
    uint64_t run_start_ns = 0;  // when the run began listening: the page's clock
};

// Takes the datagrams on fd (closing it when done) until numbers is full
// and every stream it opened has ended, or until the task is cancelled,
// which ends the streams in progress as broken off. outcome is filled in
// before it returns.
boost::asio::awaitable<void> receive_udp(int fd, ReceiverArgs args, UdpHooks hooks,
                                         std::shared_ptr<UdpOutcome> outcome);
