// Runs `server` in-process on a thread pool, as the live view does, with
// standard output captured, the events collected and a way to cancel it.
#pragma once

#include "receiver/receiver_args.hpp"
#include "common/errors.hpp"
#include "process.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/receiver_state.hpp"
#include "receiver/stream_listener.hpp"
#include "sender/frame_table.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Standard output goes to a file while this lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text() const;

private:
    int saved_ = -1;
    std::string path_;
};

class ReceiverRun {
public:
    // Starts server(args) and a consumer of its events; its lines go to
    // lines (none: standard output), its streams run on stream_threads
    // workers, and on_hand_over (when set) hears of each hand-over.
    explicit ReceiverRun(ReceiverArgs args, std::shared_ptr<LineSink> lines = nullptr, unsigned stream_threads = 2,
                         std::function<void(uint64_t, ChannelSide)> on_hand_over = nullptr);
    ~ReceiverRun();

    // Waits for server's end (at most timeout).
    std::expected<RunOutcome, UserEducationError> result(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Cancels server as the live view does on restart.
    void cancel();

    // The consumer goes away, as a closed page's connection does.
    void drop_events();

    // The port server listens on, once it does (0 when it never does).
    uint16_t port(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // What server told its observer so far.
    std::vector<ReceiverState> states();

    // Every frame's event offered so far.
    std::vector<ReceiverEvent> events();

    // Every event offered so far, the streams' end notices among them.
    std::vector<ReceiverEvent> all_events();

private:
    boost::asio::io_context io_;
    // After io_: its threads end, and its streams' handlers go, first.
    std::shared_ptr<StreamWorkers> workers_;
    std::shared_ptr<EventBacklog> events_;
    std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> stop_;
    std::future<std::expected<RunOutcome, UserEducationError>> result_;
    std::vector<ReceiverEvent> seen_;
    std::vector<std::thread> threads_;
    std::mutex states_mutex_;
    std::vector<ReceiverState> states_;
};

// What standard error got since testing::internal::CaptureStderr(), once
// every diagnostic queued for it is written.
std::string captured_stderr();

// A blocking connection to 127.0.0.1:port, retried until
// it listens (or -1 after timeout).
int connect_stream(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Writes bytes to fd; false when the connection refused them.
bool send_bytes(int fd, const std::vector<uint8_t>& bytes);

// One well-formed frame of length bytes with index.
std::vector<uint8_t> frame_bytes(uint32_t length, uint32_t index);

// True when port can be bound on every interface right now.
bool port_is_free(uint16_t port = STREAM_PORT);

// A port that nothing on this machine listens on: bound and
// let go, so another test may still take it (rarely: the system hands out
// bound ports at random).
uint16_t free_port();

// The port of the count-th "Listening on ADDRESS:PORT" line
// of child's standard error, once it is there (0 after timeout). The
// timeout bounds a failure only: a sanitized build starting beside a test
// that loads both cores may take seconds.
uint16_t listening_port(const Child& child, size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What tests pass to --listen, so that they run side by side.
inline const std::string LOOPBACK_ANY_PORT = "127.0.0.1:0";

// Parsed report line.
struct ReportLine {
    std::string tag_and_stream;
    std::string status;
    uint64_t frame = 0, size = 0, time_ns = 0, delay_ns = 0;
};

// The ONTIME/DELAYED lines of text, parsed.
std::vector<ReportLine> report_lines(const std::string& text);

// Nothing lost in out, the text of a receiver that took
// streams streams of frames frames each from senders using table: per stream,
// frame numbers 1..frames once and in order, each with the table's size.
void expect_whole_streams(const std::string& out, size_t streams, uint64_t frames, const FrameTable& table);
