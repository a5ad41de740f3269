/*
 * Runs the receiver's server inside the test process and gives tests the means to feed it and read
 * what it did. A ReceiverRun starts the server on its own threads; port() waits for the address
 * the server reports, connect_stream and send_bytes then play a sender, and result() waits for the
 * end. States cross from the server's threads under a mutex, the outcome through a promise. The
 * remaining helpers capture output, find ports, and parse report lines to check them against a
 * frame table.
 */
#include "receiver_harness.hpp"

#include "process.hpp"
#include "receiver/stream_listener.hpp"
#include "common/output.hpp"
#include "stream_format/frame_format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

StdoutCapture::StdoutCapture() : path_(temp_path("stdout"))
{
    // Text still buffered belongs to the old output; after dup2 it would land in the file.
    fflush(stdout);
    // Keeps the real standard output open, for the destructor to put back.
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture()
{
    // Both flushes must come before the descriptor is restored, or pending text would miss the
    // file.
    flush_stdout();
    fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Failure messages printed while capturing landed in the file too.
    if (testing::Test::HasFailure()) {
        // Printed only now that standard output is the real one again, and before the file is
        // unlinked.
        std::cout << "---- captured standard output ----\n" << text() << "---- end ----" << std::endl;
    }
    ::unlink(path_.c_str());
}

std::string StdoutCapture::text() const
{
    flush_stdout();
    return read_file(path_);
}

namespace {

}  // namespace

// GetCapturedStderr also ends the capture, so a test must have begun one with CaptureStderr, and
// gets its text once.
std::string captured_stderr()
{
    flush_stderr(10'000);
    return testing::internal::GetCapturedStderr();
}

ReceiverRun::ReceiverRun(ReceiverArgs args, std::shared_ptr<LineSink> lines, unsigned stream_threads,
                         std::function<void(uint64_t, ChannelSide)> on_hand_over)
    : workers_(std::make_shared<StreamWorkers>(stream_threads))
{
    events_ = std::make_shared<EventBacklog>();
    // The one buffered slot keeps a cancel() that comes before the server's coroutine is waiting
    // for it. The channel is the concurrent kind because the test's thread sends while an io_
    // thread receives.
    stop_ = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(io_, 1);
    std::promise<std::expected<RunOutcome, UserEducationError>> result;
    result_ = result.get_future();

    // Called on the server's side while the test may be reading states(), hence the lock.
    ReceiverStateObserver observer = [this](const ReceiverState& state) {
        std::lock_guard lock(states_mutex_);
        states_.push_back(state);
    };
    // Captures nothing: the lambda is gone when the constructor returns, while the coroutine runs
    // on. Its parameters live in the coroutine's own frame.
    auto run = [](ReceiverArgs args, ServerHooks hooks,
                  auto stop) -> asio::awaitable<std::expected<RunOutcome, UserEducationError>> {
        // Whichever side finishes first cancels the other; index 0 is the server's own outcome,
        // index 1 a stop.
        auto outcome = co_await (server(std::move(args), std::move(hooks)) || stop->async_receive(asio::use_awaitable));
        if (outcome.index() == 0) {
            co_return std::get<0>(outcome);
        }
        co_return std::unexpected(UserEducationError{"cancelled", ""});
    };
    // Two threads run io_, so the strand keeps the coroutine's steps from running at the same
    // time.
    asio::co_spawn(asio::make_strand(io_),
                   run(std::move(args),
                       ServerHooks{workers_, events_, std::move(observer), nullptr, nullptr, std::move(lines),
                                   std::move(on_hand_over)},
                       stop_),
                   [p = std::move(result)](std::exception_ptr failure, auto outcome) mutable {
                       // An exception from the server is handed on, to be rethrown in the test by
                       // result().
                       if (failure) {
                           p.set_exception(failure);
                       } else {
                           p.set_value(std::move(outcome));
                       }
                   });
    // Started after co_spawn: run() returns at once when io_ has no work.
    for (int i = 0; i < 2; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

// The threads are joined before the members go, since the observer and io_.run() use them through
// this.
ReceiverRun::~ReceiverRun()
{
    io_.stop();
    workers_->stop();
    for (auto& thread : threads_) {
        thread.join();
    }
}

// A timeout leaves the future untouched, so a test may still cancel() and ask again.
std::expected<RunOutcome, UserEducationError> ReceiverRun::result(std::chrono::milliseconds timeout)
{
    if (result_.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "server did not return in time";
        return std::unexpected(UserEducationError{"timeout", ""});
    }
    return result_.get();
}

uint16_t ReceiverRun::port(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const ReceiverState& state : states()) {
            if (state.state == ListenState::listening) {
                // The port follows the last colon, so colons inside the address do no harm:
                // "[::1]:5001" gives 5001.
                return static_cast<uint16_t>(std::stoi(state.address.substr(state.address.rfind(':') + 1)));
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "server never listened";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns a copy, so the caller can walk it while the observer appends.
std::vector<ReceiverState> ReceiverRun::states()
{
    std::lock_guard lock(states_mutex_);
    return states_;
}

// Doesn't wait for the server to stop; result() does, and then holds the "cancelled" error unless
// the server finished first.
void ReceiverRun::cancel()
{
    stop_->async_send(boost::system::error_code{}, asio::detached);
}

void ReceiverRun::drop_events()
{
    events_->close();
}

// seen_ is kept between calls, so events drained earlier are returned again. It has no lock here:
// call from one thread.
std::vector<ReceiverEvent> ReceiverRun::all_events()
{
    events_->drain_into(seen_);
    return seen_;
}

std::vector<ReceiverEvent> ReceiverRun::events()
{
    std::vector<ReceiverEvent> frames;
    // all_events() returns a copy, so moving events out of it leaves seen_ whole.
    for (ReceiverEvent& event : all_events()) {
        if (event.kind == EventKind::frame) {
            frames.push_back(std::move(event));
        }
    }
    return frames;
}

// Retries while the server is not listening yet, with a fresh socket for each attempt. The caller
// owns the returned descriptor; -1 after the timeout records no test failure.
int connect_stream(uint16_t port, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

bool send_bytes(int fd, const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL turns
        // a closed peer into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> frame_bytes(uint32_t length, uint32_t index)
{
    // Large enough for the metadata even when length is shorter; the resize below then cuts it,
    // giving a frame that ends inside its metadata.
    std::vector<uint8_t> bytes(std::max(length, FRAME_METADATA_SIZE), 0xAB);
    encode_metadata(bytes.data(), length, index);
    bytes.resize(length);
    return bytes;
}

bool port_is_free(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets bind succeed over old connections in TIME_WAIT, while a socket still listening on the
    // port makes it fail.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Port 0, from the zeroed address, lets the kernel choose, and getsockname tells which. The socket
// is closed again, so the port is not reserved for the caller.
uint16_t free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

uint16_t listening_port(const Child& child, size_t count, std::chrono::milliseconds timeout)
{
    const std::string prefix = "Listening on ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each round reads the whole text again, so the count starts afresh. count is from 1.
        size_t seen = 0;
        // Only whole lines: the last may still be on its way.
        const std::string err = child.err_so_far();
        // With no line feed yet, npos + 1 is 0 and nothing is parsed. A half-written ":50" of
        // ":5001" would otherwise pass for port 50.
        for (const std::string& line : split_lines(err.substr(0, err.rfind('\n') + 1))) {
            if (line.starts_with(prefix) && ++seen == count) {
                return static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no Listening line number " << count << " in: " << child.err_so_far();
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Fields are counted from the end, as a tag may hold commas: "a,b,3,ONTIME,1,500,20,0" has 8
// fields, the status at 8 - 5 = 3, and "a,b,3" before it. Lines without a status there are
// skipped, so other output may be mixed in.
std::vector<ReportLine> report_lines(const std::string& text)
{
    std::vector<ReportLine> lines;
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> fields;
        std::stringstream in(line);
        for (std::string field; std::getline(in, field, ',');) {
            fields.push_back(field);
        }
        if (fields.size() < 6) {
            continue;
        }
        const size_t n = fields.size();
        if (fields[n - 5] != "ONTIME" && fields[n - 5] != "DELAYED") {
            continue;
        }
        ReportLine parsed;
        for (size_t i = 0; i + 5 < n; ++i) {
            parsed.tag_and_stream += (i ? "," : "") + fields[i];
        }
        parsed.status = fields[n - 5];
        parsed.frame = std::stoull(fields[n - 4]);
        parsed.size = std::stoull(fields[n - 3]);
        parsed.time_ns = std::stoull(fields[n - 2]);
        parsed.delay_ns = std::stoull(fields[n - 1]);
        lines.push_back(parsed);
    }
    return lines;
}

void expect_whole_streams(const std::string& out, size_t streams, uint64_t frames, const FrameTable& table)
{
    // Lines of different streams may interleave; grouping keeps each stream's own order, which the
    // frame check below relies on.
    std::map<std::string, std::vector<ReportLine>> by_stream;
    for (const auto& line : report_lines(out)) {
        by_stream[line.tag_and_stream].push_back(line);
    }
    ASSERT_EQ(by_stream.size(), streams);
    for (const auto& [stream, lines] : by_stream) {
        ASSERT_EQ(lines.size(), frames) << stream;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].frame, i + 1) << stream;
            // Frame numbers start at 1 but the table is read from start_index(): frame 1 has the
            // size at start_index() + 0.
            EXPECT_EQ(lines[i].size, table.frame_size(table.start_index() + uint32_t(i))) << stream << " frame " << i + 1;
        }
    }
}
