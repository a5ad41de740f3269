// Runs `server` in-process on a thread pool, as the live view does, with
// standard output captured, the events collected and a way to cancel it.
#pragma once

#include "main/args.hpp"
#include "main/errors.hpp"
#include "receiver/event_backlog.hpp"
#include "receiver/stream_listener.hpp"
#include "sender/frame_table.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <future>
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
    // ReceiverRun: starts server(args) and a consumer of its events.
    explicit ReceiverRun(ReceiverArgs args);
    ~ReceiverRun();

    // result: waits for server's end (at most timeout).
    std::expected<RunOutcome, UserEducationError> result(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // cancel: cancels server as the live view does on restart.
    void cancel();

    // drop_events: the consumer goes away, as a closed page's connection does.
    void drop_events();

    // events: every event offered so far.
    std::vector<ReceiverEvent> events();

private:
    boost::asio::io_context io_;
    std::shared_ptr<EventBacklog> events_;
    std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> stop_;
    std::future<std::expected<RunOutcome, UserEducationError>> result_;
    std::vector<ReceiverEvent> seen_;
    std::vector<std::thread> threads_;
};

// connect_stream: a blocking connection to the receiver's port, retried
// until it listens (or -1 after timeout).
int connect_stream(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// send_bytes: writes bytes to fd; false when the connection refused them.
bool send_bytes(int fd, const std::vector<uint8_t>& bytes);

// frame_bytes: one well-formed frame of length bytes with index.
std::vector<uint8_t> frame_bytes(uint32_t length, uint32_t index);

// port_is_free: true when the stream port can be bound right now.
bool port_is_free();

// Parsed report line.
struct ReportLine {
    std::string tag_and_stream;
    std::string status;
    uint64_t frame = 0, size = 0, time_ns = 0, delay_ns = 0;
};

// report_lines: the ONTIME/DELAYED lines of text, parsed.
std::vector<ReportLine> report_lines(const std::string& text);

// expect_whole_streams: nothing lost in out, the text of a receiver that took
// streams streams of frames frames each from senders using table: per stream,
// frame numbers 1..frames once and in order, each with the table's size.
void expect_whole_streams(const std::string& out, size_t streams, uint64_t frames, const FrameTable& table);
