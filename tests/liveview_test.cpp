// The real `yux receiver` with its live view, driven by a WebSocket client
// of the test's own, with BROWSER set to a script that records the URL.
#include "process.hpp"
#include "receiver_harness.hpp"

#include "common/errors.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::string_literals;

namespace {

// A receiver with its live view; the "browser" only writes the URL down.
// Its pages' receivers listen on free loopback ports unless extra says
// --listen.
class LiveView {
public:
    explicit LiveView(std::vector<std::string> extra = {}, const std::string& fps = "60")
        : url_file_(temp_path("url")), script_(temp_path("browser.sh"))
    {
        std::ofstream(script_) << "#!/bin/sh\necho \"$1\" > " << url_file_ << "\n";
        ::chmod(script_.c_str(), 0700);
        std::vector<std::string> argv = {yux(), "receiver", "--fps", fps, "--initial-queue-depth", "1"};
        if (std::find(extra.begin(), extra.end(), "--listen") == extra.end()) {
            extra.insert(extra.end(), {"--listen", LOOPBACK_ANY_PORT});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(argv, std::vector<std::string>{"BROWSER=" + script_});
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            const std::string url = read_file(url_file_);
            if (url.starts_with("http://127.0.0.1:") && url.ends_with("\n")) {
                port_ = static_cast<uint16_t>(std::stoi(url.substr(17)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_NE(port_, 0) << "the browser was never asked to open the page";
    }
    ~LiveView()
    {
        if (!stopped_) {
            child_->signal(SIGTERM);
            child_->wait();
        }
        ::unlink(url_file_.c_str());
        ::unlink(script_.c_str());
    }
    // Sends signal_number and waits for the program's end.
    ProcessResult stop(int signal_number)
    {
        stopped_ = true;
        child_->signal(signal_number);
        return child_->wait(std::chrono::seconds(8));
    }
    uint16_t port() const { return port_; }
    std::string out() const { return child_->out_so_far(); }
    std::string err() const { return child_->err_so_far(); }
    // Where the count-th receiver a page started listens.
    uint16_t stream_port(size_t count) const { return listening_port(*child_, count); }

private:
    std::string url_file_;
    std::string script_;
    std::unique_ptr<Child> child_;
    uint16_t port_ = 0;
    bool stopped_ = false;
};

// Sends request (a whole HTTP/1.1 request) and reads the answer to its end.
std::string http(uint16_t port, const std::string& request)
{
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string answer;
    boost::system::error_code error;
    char chunk[65536];
    while (!error) {
        const size_t got = socket.read_some(asio::buffer(chunk), error);
        answer.append(chunk, got);
    }
    return answer;
}

std::string body_of(const std::string& answer)
{
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

// A page's event socket.
class PageSocket {
public:
    // A small socket buffer makes a page that does not
    // read felt at once.
    explicit PageSocket(uint16_t port, const std::string& origin = "", int receive_buffer_bytes = 0) : socket_(io_)
    {
        if (receive_buffer_bytes > 0) {
            socket_.next_layer().open(tcp::v4());
            socket_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes));
        }
        // The socket's own connect (it opens the socket when needed):
        // asio::connect closes and reopens it, losing the buffer size above.
        socket_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
            if (!origin.empty()) {
                request.set(beast::http::field::origin, origin);
            }
        }));
        socket_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/events", error_);
    }
    bool open() const { return !error_; }
    unsigned handshake_status() const { return response_.result_int(); }
    // The code of the server's close frame, once a read saw it.
    unsigned close_code() const { return socket_.reason().code; }

    void send(const std::string& text) { socket_.write(asio::buffer(text)); }
    void close() { socket_.close(websocket::close_code::normal); }

    // The events of every batch received within timeout, until
    // count of them arrived. Receiver states on the way are kept for state().
    std::vector<nlohmann::json> events(size_t count, std::chrono::milliseconds timeout)
    {
        std::vector<nlohmann::json> seen = std::exchange(frames_, {});
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (seen.size() + missed_events_ < count) {
            const auto message = next(deadline);
            if (!message) {
                break;
            }
            if ((*message)["method"] == "receiver_state") {
                states_.push_back((*message)["args"]);
                continue;
            }
            if ((*message)["method"] == "settings_refused") {
                refusals_.push_back((*message)["args"]["reason"]);
                continue;
            }
            EXPECT_EQ((*message)["method"], "frames_received");
            ++batches_;
            if ((*message)["args"].contains("missed_events")) {
                missed_events_ = (*message)["args"]["missed_events"].get<uint64_t>();
            }
            for (const auto& event : (*message)["args"]["frames"]) {
                seen.push_back(event);
            }
        }
        return seen;
    }

    // The args of the next receiver state message (null when none
    // came within timeout). Batches on the way are kept for events().
    std::optional<nlohmann::json> state(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (states_.empty()) {
            const auto message = next(deadline);
            if (!message) {
                return std::nullopt;
            }
            if ((*message)["method"] == "receiver_state") {
                states_.push_back((*message)["args"]);
            } else if ((*message)["method"] == "settings_refused") {
                refusals_.push_back((*message)["args"]["reason"]);
            } else {
                for (const auto& event : (*message)["args"]["frames"]) {
                    frames_.push_back(event);
                }
            }
        }
        nlohmann::json first = states_.front();
        states_.erase(states_.begin());
        return first;
    }

    // The port of the next receiver state, which must say listening.
    uint16_t stream_port()
    {
        const auto listening = state();
        if (!listening || (*listening)["state"] != "listening") {
            ADD_FAILURE() << "the page's receiver does not listen: " << (listening ? listening->dump() : "no state");
            return 0;
        }
        const std::string address = (*listening)["address"];
        return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }

    // How many batches events() read so far.
    size_t batches() const { return batches_; }

    // The events the page missed by falling behind, as the last batch said.
    uint64_t missed_events() const { return missed_events_; }

    // Why settings this page sent were refused, as the answers read so far said.
    const std::vector<std::string>& refusals() const { return refusals_; }

private:
    // The next message before deadline; null when none came (the
    // socket is then unusable) or the connection ended.
    std::optional<nlohmann::json> next(std::chrono::steady_clock::time_point deadline)
    {
        beast::flat_buffer buffer;
        bool done = false;
        boost::system::error_code error;
        socket_.async_read(buffer, [&](boost::system::error_code e, size_t) {
            error = e;
            done = true;
        });
        io_.restart();
        io_.run_until(deadline);
        if (!done) {
            // Cancelling leaves the socket unusable: this is the last read.
            beast::get_lowest_layer(socket_).cancel();
            io_.restart();
            io_.run();
            return std::nullopt;
        }
        if (error) {
            return std::nullopt;
        }
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    }

    uint64_t missed_events_ = 0;
    size_t batches_ = 0;
    std::vector<nlohmann::json> frames_;
    std::vector<nlohmann::json> states_;
    std::vector<std::string> refusals_;
    asio::io_context io_;
    websocket::stream<tcp::socket> socket_;
    websocket::response_type response_;
    boost::system::error_code error_;
};

std::vector<std::string> sender_argv(uint16_t port, const std::string& frames)
{
    return {yux(), "sender", "127.0.0.1:" + std::to_string(port), "--fps", "60", "--bitrate", "2M", "--frames", frames,
            "--i-period", "10", "--i-size-multiplier", "4"};
}

// The sizes the sender above sends.
FrameTable sender_table()
{
    return build_model_table(2e6, 60, ModelFrameTableArgs{10, 4.0, 0}).table;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

const std::string HEADER = "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n";

}  // namespace

TEST(LiveView, ServesThePage)
{
    LiveView live;
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string first = http(live.port(), get);
    const std::string second = http(live.port(), get);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    EXPECT_NE(first.find("Content-Type: text/html\r\n"), std::string::npos) << first;
    EXPECT_EQ(body_of(first), body_of(second));
    EXPECT_NE(body_of(first).find("ws://127.0.0.1:" + std::to_string(live.port()) + "/events"), std::string::npos);
    EXPECT_NE(body_of(first).find("1.5.1"), std::string::npos);
    EXPECT_EQ(body_of(first).find("$$$"), std::string::npos);

    const std::string post = http(live.port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                               "Connection: close\r\n\r\nabc");
    EXPECT_EQ(body_of(post), body_of(first));
    EXPECT_TRUE(http(live.port(), "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(http(live.port(), "GET /events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 400"));
    PageSocket foreign(live.port(), "http://127.0.0.1:1");
    EXPECT_FALSE(foreign.open());
    EXPECT_EQ(foreign.handshake_status(), 403u);
    // The receiver listened before any of these, and none of them touched it.
    EXPECT_NE(live.stream_port(1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(live.out(), HEADER);
    EXPECT_EQ(count_of(live.err(), "Listening on"), 1u) << live.err();
}

TEST(LiveView, BatchesMatchTheReportLines)
{
    LiveView live;
    PageSocket page(live.port(), "http://127.0.0.1:" + std::to_string(live.port()));
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; })) << live.out();
    // Before any frame the page hears where its receiver listens.
    const auto listening = page.state();
    ASSERT_TRUE(listening.has_value());
    const uint16_t port = live.stream_port(1);
    EXPECT_EQ(*listening, nlohmann::json::parse(R"({"address":"127.0.0.1:)" + std::to_string(port) +
                                                R"(","fps":60,"initial_queue_depth":1,"reachable":[],"report":"",)"
                                                R"("state":"listening","streams":1,"tag":""})"));
    // At half the receiver's rate, so that frames come both ways.
    std::vector<std::string> argv = sender_argv(port, "30");
    argv[4] = "30";
    Child sender(argv);
    const auto events = page.events(30, std::chrono::seconds(10));
    EXPECT_EQ(sender.wait().status, 0);
    ASSERT_EQ(events.size(), 30u);
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == 30; })) << live.out();
    const auto lines = report_lines(live.out());
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e["status"] == "DELAYED"; }));
    // Its one stream done, the receiver has ended, and the page hears so.
    const auto ended = page.state();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["state"], "ended");
    EXPECT_EQ((*ended)["report"], "1 stream ended");
    EXPECT_EQ((*ended)["address"], "127.0.0.1:" + std::to_string(port));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["status"], lines[i].status) << i;
        EXPECT_EQ(events[i]["stream_idx"], 0);
        EXPECT_EQ(events[i]["frame_idx"], i + 1);
        EXPECT_EQ(events[i]["size_bytes"], lines[i].size);
        EXPECT_LE(events[i]["time_ns"].get<uint64_t>(), lines[i].time_ns);
        EXPECT_LE(events[i]["delay_ns"].get<uint64_t>(), lines[i].delay_ns);
        EXPECT_TRUE(events[i]["source"].get<std::string>().starts_with("127.0.0.1:"));
    }
}

TEST(LiveView, AHiddenPageGetsItsFramesInABatchASecond)
{
    // 90 frames at 60 fps take 1.5 s: a page that watches gets them in
    // dozens of batches, one hidden in two or three, every one of them.
    const struct {
        const char* view;
        size_t least_batches;
        size_t most_batches;
    } cases[] = {{R"({"view":"live"})", 10, 90}, {R"({"view":"hidden"})", 1, 3}, {R"({"view":"paused"})", 1, 3}};
    for (const auto& c : cases) {
        LiveView live;
        PageSocket page(live.port(), "http://127.0.0.1:" + std::to_string(live.port()));
        ASSERT_TRUE(page.open());
        const uint16_t port = page.stream_port();
        page.send(c.view);
        ASSERT_TRUE(wait_for([&] { return live.out().find("received message: ") != std::string::npos; })) << live.out();
        Child sender(sender_argv(port, "90"));
        const auto events = page.events(90, std::chrono::seconds(10));
        EXPECT_EQ(sender.wait().status, 0);
        EXPECT_EQ(events.size(), 90u) << c.view;
        EXPECT_EQ(page.missed_events(), 0u) << c.view;
        EXPECT_GE(page.batches(), c.least_batches) << c.view;
        EXPECT_LE(page.batches(), c.most_batches) << c.view;
        // A view message is no settings: nothing is refused, nothing restarts.
        EXPECT_TRUE(page.refusals().empty()) << c.view;
        EXPECT_EQ(count_of(live.out(), HEADER), 1u) << c.view;
    }
}

// Alone on the machine (see CMakeLists.txt): two cores busy for seconds
// would starve the tests beside it.
TEST(HeavyLoad, APageThatStopsReadingHoldsNoClock)
{
    // More frames than a page's backlog holds, while the page reads nothing:
    // the report goes on to the end, and when the page reads again every
    // frame is either in a batch or counted as missed.
    constexpr uint64_t FRAMES = 150'000;
    LiveView live({}, "100000");
    const std::string origin = "http://127.0.0.1:" + std::to_string(live.port());
    PageSocket page(live.port(), origin, 4096);
    ASSERT_TRUE(page.open());
    const uint16_t stream_port = page.stream_port();
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; })) << live.out();
    const std::string table = temp_path("ones");
    std::ofstream(table) << "1\n";
    Child sender({yux(), "sender", "127.0.0.1:" + std::to_string(stream_port), "--fps", "100000", "--bitrate", "20M", "--frames",
                  std::to_string(FRAMES), "--frame-table", table});
    EXPECT_EQ(sender.wait(std::chrono::seconds(120)).status, 0);
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == FRAMES; }, std::chrono::seconds(60)))
        << report_lines(live.out()).size() << " report lines";
    // Returns once every frame is accounted for; a sanitized client takes
    // a while to parse 150,000 events.
    const auto events = page.events(FRAMES, std::chrono::seconds(90));
    EXPECT_GT(page.missed_events(), 0u) << events.size() << " events arrived";
    EXPECT_EQ(events.size() + page.missed_events(), FRAMES);
    ::unlink(table.c_str());
}

// Alone on the machine too. One page reads while another reads nothing at
// all, its socket buffers full: the clocks play every frame to the report,
// the reading page gets every frame meanwhile, and the page that did not
// read, once it does, has every frame either shown or counted.
TEST(HeavyLoad, APageThatNeverReadsHoldsNeitherTheClocksNorAnotherPage)
{
    // About 9 MB of batches, more than the stalled page's socket buffers hold.
    constexpr uint64_t FRAMES = 60'000;
    LiveView live({}, "20000");
    PageSocket stalled(live.port(), "", 4096);
    PageSocket reading(live.port());
    ASSERT_TRUE(stalled.open());
    ASSERT_TRUE(reading.open());
    const uint16_t port = reading.stream_port();
    std::vector<nlohmann::json> seen;
    std::thread reader([&] { seen = reading.events(FRAMES, std::chrono::seconds(90)); });
    const std::string table = temp_path("ones");
    std::ofstream(table) << "1\n";
    Child sender({yux(), "sender", "127.0.0.1:" + std::to_string(port), "--fps", "20000", "--bitrate", "20M",
                  "--frames", std::to_string(FRAMES), "--frame-table", table});
    EXPECT_EQ(sender.wait(std::chrono::seconds(120)).status, 0);
    reader.join();
    EXPECT_EQ(seen.size(), FRAMES);
    EXPECT_EQ(reading.missed_events(), 0u);
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == FRAMES; }, std::chrono::seconds(60)))
        << report_lines(live.out()).size() << " report lines";
    const auto late = stalled.events(FRAMES, std::chrono::seconds(90));
    EXPECT_EQ(late.size() + stalled.missed_events(), FRAMES);
    ::unlink(table.c_str());
}

TEST(LiveView, SettingsMessagesRestartTheReceiver)
{
    LiveView live;
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; }));
    const uint16_t first_port = page.stream_port();

    const std::string refused = R"({"fps":29.97,"initial_queue_depth":1,"streams":9,"tag":""})";
    page.send(refused);
    ASSERT_TRUE(wait_for([&] { return live.out().find("received message") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(live.out(), HEADER + "received message: Text(Utf8Bytes(b\"{\\\"fps\\\":29.97,"
                                   "\\\"initial_queue_depth\\\":1,\\\"streams\\\":9,\\\"tag\\\":\\\"\\\"}\"))\n");

    page.send(R"({"fps":50,"initial_queue_depth":2,"streams":9,"tag":"new,"})");
    ASSERT_TRUE(wait_for([&] { return count_of(live.out(), HEADER) == 2; })) << live.out();
    // The new receiver runs with the new settings, at the command line's address.
    const auto restarted = page.state();
    ASSERT_TRUE(restarted.has_value());
    // The refused settings were answered, with the reason.
    EXPECT_EQ(page.refusals(), std::vector<std::string>{"invalid type: floating point `29.97`, expected u64"});
    const uint16_t port = live.stream_port(2);
    EXPECT_NE(port, first_port);
    EXPECT_EQ(*restarted, nlohmann::json::parse(R"({"address":"127.0.0.1:)" + std::to_string(port) +
                                                R"(","fps":50,"initial_queue_depth":2,"reachable":[],"report":"",)"
                                                R"("state":"listening","streams":9,"tag":"new,"})"));
    Child sender(sender_argv(port, "5"));
    EXPECT_EQ(sender.wait().status, 0);
    EXPECT_EQ(page.events(5, std::chrono::seconds(5)).size(), 5u);
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == 5; })) << live.out();
    EXPECT_EQ(report_lines(live.out())[0].tag_and_stream, "new,0");
}

TEST(LiveView, APageAsksForAnFpsWithoutAPeriod)
{
    // A billion and one frames per second would give slots 0 ns apart: the
    // page hears the command line's words, and the receiver runs on.
    LiveView live;
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    ASSERT_EQ(page.state().value_or(nullptr)["state"], "listening");
    page.send(R"({"fps":1000000001,"initial_queue_depth":1,"streams":9,"tag":""})");
    page.send(R"({"fps":40,"initial_queue_depth":1,"streams":9,"tag":""})");
    const auto restarted = page.state();
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ((*restarted)["fps"], 40);
    EXPECT_EQ(page.refusals(), std::vector<std::string>{"invalid value for `fps`: 1000000001 is no frame rate: a "
                                                        "frame rate is a whole number of frames per second from 1 "
                                                        "to 1000000000"});
}

TEST(LiveView, ArrivalsColumnOutlivesARestartFromThePage)
{
    const std::string header =
        "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns,frame_arrival_ns\n";
    LiveView live({"--arrivals"});
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(wait_for([&] { return live.out() == header; })) << live.out();
    // The page sets frame rate, depth, streams and tag; the columns stay.
    page.send(R"({"fps":50,"initial_queue_depth":2,"streams":9,"tag":"new,"})");
    ASSERT_TRUE(wait_for([&] { return count_of(live.out(), header) == 2; })) << live.out();
    Child sender(sender_argv(live.stream_port(2), "5"));
    EXPECT_EQ(sender.wait().status, 0);
    ASSERT_TRUE(wait_for([&] { return count_of(live.out(), "\nnew,0,ONTIME,") + count_of(live.out(), "\nnew,0,DELAYED,") == 5; }))
        << live.out();
    for (const std::string& line : split_lines(live.out())) {
        if (line.starts_with("new,0,")) {
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 7) << line;
        }
    }
}

// Frames of one batch list, compared as the page would show them.
std::vector<std::tuple<uint64_t, uint64_t, uint64_t, std::string>> shown(const std::vector<nlohmann::json>& events)
{
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, std::string>> frames;
    for (const auto& event : events) {
        frames.emplace_back(event["stream_idx"], event["frame_idx"], event["size_bytes"], event["status"]);
    }
    return frames;
}

// The receiver listens from the start: a sender that comes before any page
// is served, and a page that opens afterwards shows its run.
TEST(LiveView, ASenderBeforeAnyPageIsServedAndALatePageShowsItsRun)
{
    LiveView live;
    const uint16_t port = live.stream_port(1);
    ASSERT_NE(port, 0);
    Child sender(sender_argv(port, "12"));
    EXPECT_EQ(sender.wait().status, 0);
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == 12; })) << live.out();
    // Its one stream taken, it says on the terminal that it listens no more.
    ASSERT_TRUE(wait_for([&] { return live.err().find("Stopped listening") != std::string::npos; })) << live.err();
    EXPECT_NE(live.err().find("Stopped listening on 127.0.0.1:" + std::to_string(port) +
                              ": 1 stream ended, all the streams it was to take (streams 1); Apply in the live "
                              "view's settings listens again.\n"),
              std::string::npos)
        << live.err();

    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    const auto started = page.state();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ((*started)["state"], "listening");
    EXPECT_EQ((*started)["address"], "127.0.0.1:" + std::to_string(port));
    const auto events = page.events(12, std::chrono::seconds(5));
    const auto ended = page.state();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ((*ended)["state"], "ended");
    EXPECT_EQ((*ended)["report"], "1 stream ended");
    ASSERT_EQ(events.size(), 12u);
    EXPECT_EQ(page.missed_events(), 0u);
    const auto lines = report_lines(live.out());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["frame_idx"], i + 1);
        EXPECT_EQ(events[i]["size_bytes"], lines[i].size) << i;
        EXPECT_EQ(events[i]["status"], lines[i].status) << i;
    }
}

// Every open page watches the same receiver; settings from one restart it
// for all of them, and a page that goes leaves it running.
TEST(LiveView, TwoPagesWatchOneReceiverAndApplyFromEitherRestartsItForBoth)
{
    LiveView live({"--streams", "2"});
    PageSocket first(live.port());
    auto second = std::make_unique<PageSocket>(live.port());
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second->open());
    const auto first_state = first.state();
    const auto second_state = second->state();
    ASSERT_TRUE(first_state.has_value());
    ASSERT_TRUE(second_state.has_value());
    EXPECT_EQ(*first_state, *second_state);
    EXPECT_EQ((*first_state)["state"], "listening");
    EXPECT_EQ((*first_state)["streams"], 2);
    const uint16_t port = live.stream_port(1);

    Child sender(sender_argv(port, "10"));
    EXPECT_EQ(sender.wait().status, 0);
    const auto first_frames = first.events(10, std::chrono::seconds(5));
    EXPECT_EQ(first_frames.size(), 10u);
    EXPECT_EQ(shown(first_frames), shown(second->events(10, std::chrono::seconds(5))));

    // The second page applies; both hear the new run, and its frames.
    second->send(R"({"fps":50,"initial_queue_depth":2,"streams":9,"tag":"b,"})");
    const auto first_restarted = first.state();
    const auto second_restarted = second->state();
    ASSERT_TRUE(first_restarted.has_value());
    ASSERT_TRUE(second_restarted.has_value());
    EXPECT_EQ(*first_restarted, *second_restarted);
    EXPECT_EQ((*first_restarted)["state"], "listening");
    EXPECT_EQ((*first_restarted)["fps"], 50);
    EXPECT_EQ((*first_restarted)["tag"], "b,");
    // The new run's header passes through standard output's writer, which
    // may come by after the pages heard of the run.
    EXPECT_TRUE(wait_for([&] { return count_of(live.out(), HEADER) == 2; })) << live.out();
    // The moment between the two runs, when a sender would be refused, is said.
    EXPECT_NE(live.err().find("Restarting with a page's settings: not listening on 127.0.0.1:" + std::to_string(port) +
                              " until the new run does.\n"),
              std::string::npos)
        << live.err();
    const uint16_t restarted_port = live.stream_port(2);
    Child next(sender_argv(restarted_port, "5"));
    EXPECT_EQ(next.wait().status, 0);
    const auto first_after = first.events(5, std::chrono::seconds(5));
    EXPECT_EQ(first_after.size(), 5u);
    EXPECT_EQ(shown(first_after), shown(second->events(5, std::chrono::seconds(5))));

    // The second page goes: the receiver goes on for the first.
    second->close();
    second.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Child third(sender_argv(restarted_port, "4"));
    EXPECT_EQ(third.wait().status, 0);
    EXPECT_EQ(first.events(4, std::chrono::seconds(5)).size(), 4u);
    EXPECT_EQ(count_of(live.out(), HEADER), 2u);
}

// A receiver that cannot listen says so on the terminal, with what to do,
// and to every page; the live view goes on serving.
TEST(LiveView, AReceiverThatCannotListenSaysWhy)
{
    const uint16_t port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    LiveView holder({"--listen", address});
    ASSERT_EQ(holder.stream_port(1), port);
    LiveView live({"--listen", address});
    ASSERT_TRUE(wait_for([&] { return live.err().find("Not listening for streams: ") != std::string::npos; }))
        << live.err();
    EXPECT_NE(live.err().find("Not listening for streams: Cannot listen on " + address + ": another program holds port " +
                              std::to_string(port) + " (Address already in use (os error 98)). Stop the program "
                              "that holds port " + std::to_string(port) +
                              ", or use --listen ADDRESS:OTHER_PORT.\n"),
              std::string::npos)
        << live.err();
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    const auto busy = page.state();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ((*busy)["state"], "port_busy");
    EXPECT_EQ((*busy)["address"], address);
    EXPECT_TRUE((*busy)["report"].get<std::string>().starts_with(
        "Problems!\n\nWhat happened?\n==============\n"
        "Cannot listen on " + address + ": another program holds port " + std::to_string(port) +
        " (Address already in use (os error 98)).\n"))
        << *busy;
    // Once the port is free, Apply listens.
    holder.stop(SIGTERM);
    ASSERT_TRUE(wait_for([&] { return port_is_free(port); }));
    page.send(R"({"fps":60,"initial_queue_depth":1,"streams":1,"tag":""})");
    EXPECT_EQ(page.stream_port(), port);
    // It was not listening before, and had said so already.
    EXPECT_EQ(live.err().find("Restarting"), std::string::npos) << live.err();
}

// A machine without a browser (reached over SSH) still gets its page: the
// address is said once and the receiver goes on serving.
TEST(LiveView, ABrowserThatCannotBeOpenedLeavesThePageServed)
{
    // /bin/false fails; with PATH emptied, xdg-open cannot be found either.
    Child receiver({yux(), "receiver", "--fps", "30", "--initial-queue-depth", "1", "--listen", LOOPBACK_ANY_PORT},
                   {"BROWSER=/bin/false", "PATH=/nonexistent"});
    const std::string said = "No browser could be opened (could not open http://127.0.0.1:";
    std::string err;
    ASSERT_TRUE(wait_for([&] {
        err = receiver.err_so_far();
        return err.find(said) != std::string::npos && err.ends_with("\n");
    })) << err;
    EXPECT_NE(err.find("/bin/false exited with status 1"), std::string::npos) << err;
    EXPECT_NE(err.find("xdg-open"), std::string::npos) << err;
    const size_t url_at = err.find(". Open http://127.0.0.1:");
    ASSERT_NE(url_at, std::string::npos) << err;
    EXPECT_NE(err.find(" in a browser yourself; --no-browser prints the address without trying.\n", url_at),
              std::string::npos)
        << err;
    const uint16_t port = static_cast<uint16_t>(std::stoi(err.substr(url_at + 24)));
    const std::string answer = http(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    receiver.signal(SIGINT);
    const ProcessResult result = receiver.wait(std::chrono::seconds(10));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("Problems!"), std::string::npos) << result.out;
}

TEST(LiveView, HeadAndQueriesOfThePage)
{
    LiveView live;
    const std::string get_answer = http(live.port(), "GET /?from=bookmark HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(get_answer.starts_with("HTTP/1.1 200 OK\r\n")) << get_answer.substr(0, 200);
    const std::string page = body_of(get_answer);
    // HEAD and then GET on one connection: the HEAD answer carries the
    // page's length but no body, so the GET's answer follows right after it.
    const std::string both = http(live.port(), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const size_t head_end = both.find("\r\n\r\n") + 4;
    const std::string head = both.substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos) << head;
    const std::string second = both.substr(head_end);
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second.substr(0, 200);
    EXPECT_EQ(body_of(second), page);
}

TEST(LiveView, PingsAndACloseFollowedByAResetArePrinted)
{
    LiveView live;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), live.port()});
    asio::write(socket, asio::buffer("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"s));
    asio::streambuf answer;
    asio::read_until(socket, answer, "\r\n\r\n");
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; })) << live.out();
    // Client frames, masked with a key of zeros: a ping "hi", then a close
    // 1001 (going away), and the connection reset at once, as a closing tab does.
    const std::string ping = "\x89\x82\0\0\0\0hi"s;
    const std::string close = "\x88\x82\0\0\0\0\x03\xe9"s;
    asio::write(socket, asio::buffer(ping));
    ASSERT_TRUE(wait_for([&] { return live.out().find("Ping(") != std::string::npos; })) << live.out();
    asio::write(socket, asio::buffer(close));
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
    ASSERT_TRUE(wait_for([&] { return live.out().find("Close(") != std::string::npos; })) << live.out();
    EXPECT_EQ(live.out(), HEADER + "received message: Ping(b\"hi\")\n" + "received message: Close(1001, b\"\")\n");
}

TEST(LiveView, SlowClientsDoNotHoldThePageBack)
{
    LiveView live;
    // 200 clients that start a request and never finish it.
    asio::io_context io;  // outlives the sockets below
    std::vector<std::unique_ptr<tcp::socket>> slow;
    for (int i = 0; i < 200; ++i) {
        auto socket = std::make_unique<tcp::socket>(io);
        socket->connect({asio::ip::make_address("127.0.0.1"), live.port()});
        asio::write(*socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
        slow.push_back(std::move(socket));
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string page = http(live.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page.substr(0, 200);
}

// A page that closes mid-stream stops nothing: the stream plays to its end,
// and the next page gets the whole run.
TEST(LiveView, APageClosedMidStreamLeavesTheRunToTheNextPage)
{
    LiveView live;
    auto page = std::make_unique<PageSocket>(live.port());
    ASSERT_TRUE(page->open());
    const uint16_t port = page->stream_port();
    Child sender(sender_argv(port, "40"));
    EXPECT_GE(page->events(5, std::chrono::seconds(5)).size(), 5u);
    page->close();
    page.reset();
    EXPECT_EQ(sender.wait(std::chrono::seconds(10)).status, 0);
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == 40; })) << live.out();
    PageSocket next(live.port());
    ASSERT_TRUE(next.open());
    EXPECT_EQ(next.events(40, std::chrono::seconds(5)).size(), 40u);
    EXPECT_EQ(count_of(live.out(), HEADER), 1u);
}

// Ctrl-C ends the live view normally, with every line it printed out.
TEST(LiveView, AnInterruptEndsItWithEveryLineOut)
{
    LiveView live;
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; }));
    Child sender(sender_argv(page.stream_port(), "5"));
    EXPECT_EQ(sender.wait().status, 0);
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == 5; })) << live.out();
    const ProcessResult result = live.stop(SIGINT);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(report_lines(result.out).size(), 5u) << result.out;
}

// A restart from the page ends the old receiver's streams at once: a sender
// that has gone silent sees its connection closed, not left open for ever.
TEST(LiveView, ARestartClosesASilentStream)
{
    LiveView live;
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; }));
    const int fd = connect_stream(page.stream_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, frame_bytes(2000, 0)));
    ASSERT_TRUE(wait_for([&] { return live.out().find("Starting stream 0") != std::string::npos; }));
    page.send(R"({"fps":60,"initial_queue_depth":1,"streams":9,"tag":""})");
    ASSERT_TRUE(wait_for([&] { return count_of(live.out(), HEADER) == 2; })) << live.out();
    // Closed by the time the new receiver listens, long before the 2 s a
    // read may wait here; nothing about the stream on standard error.
    timeval wait{2, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char byte = 0;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    ::close(fd);
    EXPECT_EQ(live.err().find("no one receives"), std::string::npos) << live.err();
}

TEST(LiveView, RestartDuringAStreamLosesAtMostTheFramesInFlight)
{
    LiveView live;
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; }));
    Child sender(sender_argv(page.stream_port(), "600"));
    const auto before = page.events(10, std::chrono::seconds(5));
    ASSERT_GE(before.size(), 10u);
    page.send(R"({"fps":60,"initial_queue_depth":1,"streams":9,"tag":""})");
    ASSERT_TRUE(wait_for([&] { return count_of(live.out(), HEADER) == 2; })) << live.out();
    EXPECT_EQ(sender.wait(std::chrono::seconds(10)).status, 1);
    // Every line printed before the restart reached the page, but for the
    // record waiting in the old channel and those still pending at the cut.
    const auto after = page.events(10000, std::chrono::milliseconds(300));
    const size_t lines_before_restart = report_lines(live.out().substr(0, live.out().rfind(HEADER))).size();
    const size_t events_seen = before.size() + after.size();
    EXPECT_LE(events_seen, lines_before_restart + 1);
    EXPECT_GE(events_seen + 2, lines_before_restart) << "lost more than the records in flight";
    // The new receiver serves the next stream whole.
    Child next(sender_argv(page.stream_port(), "5"));
    EXPECT_EQ(next.wait().status, 0);
    EXPECT_TRUE(wait_for([&] { return report_lines(live.out()).size() >= lines_before_restart + 5; }));
}

TEST(LiveView, ManyStreamsReachThePageWhole)
{
    constexpr size_t STREAMS = 8;
    constexpr uint64_t FRAMES = 40;
    LiveView live({"--streams", std::to_string(STREAMS)});
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(wait_for([&] { return live.out() == HEADER; }));
    const uint16_t port = page.stream_port();
    std::vector<std::unique_ptr<Child>> senders;
    for (size_t i = 0; i < STREAMS; ++i) {
        senders.push_back(std::make_unique<Child>(sender_argv(port, std::to_string(FRAMES))));
    }
    const auto events = page.events(STREAMS * FRAMES, std::chrono::seconds(30));
    for (auto& sender : senders) {
        EXPECT_EQ(sender->wait().status, 0);
    }
    ASSERT_TRUE(wait_for([&] { return report_lines(live.out()).size() == STREAMS * FRAMES; })) << live.out();
    expect_whole_streams(live.out(), STREAMS, FRAMES, sender_table());

    // Per stream, the page saw exactly the report's frames, in the same order
    // and with the same sizes.
    std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> seen, reported;
    for (const auto& event : events) {
        seen[event["stream_idx"].get<uint64_t>()].emplace_back(event["frame_idx"], event["size_bytes"]);
    }
    for (const auto& line : report_lines(live.out())) {
        const std::string& tag_and_stream = line.tag_and_stream;
        reported[std::stoull(tag_and_stream.substr(tag_and_stream.rfind(',') + 1))].emplace_back(line.frame, line.size);
    }
    EXPECT_EQ(seen, reported);
}

TEST(LiveView, OversizedRequestsAndMessagesAreRefused)
{
    LiveView live;
    const std::string pad(7000, 'a');
    struct Case {
        std::string request;
        std::string status_line;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b'),
         "HTTP/1.1 200 OK"},
        {"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8193\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: " + pad + "\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: " + pad + pad + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        const std::string answer = http(live.port(), c.request);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.request.substr(0, 80);
    }

    // A message at the bound is taken (and printed, not being settings);
    // one byte more closes the connection with "message too big".
    const std::string largest = R"({"tag":")" + std::string(64 * 1024 - 10, 'x') + R"("})";
    ASSERT_EQ(largest.size(), 64u * 1024);
    {
        PageSocket page(live.port());
        ASSERT_TRUE(page.open());
        page.send(largest);
        EXPECT_TRUE(wait_for([&] { return live.out().find(std::string(1000, 'x')) != std::string::npos; }));
    }
    const size_t printed = live.out().size();
    PageSocket page(live.port());
    ASSERT_TRUE(page.open());
    page.send(largest + " ");
    EXPECT_EQ(page.events(1, std::chrono::seconds(5)).size(), 0u);
    EXPECT_EQ(page.close_code(), unsigned(websocket::close_code::too_big));
    EXPECT_EQ(live.out().substr(printed).find("received message"), std::string::npos);
    // Neither page restarted the receiver.
    EXPECT_EQ(count_of(live.out(), HEADER), 1u);
}
