// The built sender's test-plan options against listeners of the test's own:
// parallel streams, a run planned in time, the JSON report, the source
// address and the congestion control refused before connecting.
#include "process.hpp"
#include "frame_metadata.hpp"
#include "stream_format/frame_format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A loopback listener that takes any number of connections, each read to its
// end on a thread of its own so that no stream waits for another.
class StreamSink {
public:
    // The port stays 0 from the zeroed address, so the kernel picks a free one at bind;
    // getsockname then reads it back for address(). Tests therefore need no fixed port and can
    // have several sinks open at once.
    explicit StreamSink(const char* ip = "127.0.0.1")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The backlog lets the kernel complete connections before accept is called.
        // connection_waiting depends on this: it sees a connection that nobody has accepted yet.
        EXPECT_EQ(::listen(fd_, 128), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
    }
    ~StreamSink() { ::close(fd_); }

    const std::string& address() const { return address_; }

    // Whether a connection arrives within timeout_ms (none is accepted).
    bool connection_waiting(int timeout_ms) const
    {
        pollfd waiting{fd_, POLLIN, 0};
        // A listening socket polls as readable once a connection is queued. With a timeout of 0
        // this answers at once, which is enough after the sender has exited.
        return ::poll(&waiting, 1, timeout_ms) == 1;
    }

    // Accepts count connections and reads each to its end: each one's bytes
    // and its peer's address, in the order they were accepted.
    void read_streams(size_t count)
    {
        std::vector<std::thread> readers;
        // Both vectors get their final size before the first thread starts. Growing them later
        // would move elements that running readers are appending to; as it is, each reader touches
        // just its own element.
        streams.resize(count);
        peers.resize(count);
        for (size_t k = 0; k < count; ++k) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            // Blocks until a connection comes, so count must not exceed the number of connections
            // the sender opens, or this never returns.
            const int connection = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &length);
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            peers[k] = ip;
            // k and connection are captured by value because the loop moves on while the thread
            // runs.
            readers.emplace_back([this, k, connection] {
                uint8_t chunk[65536];
                // Stops at 0, when the sender has closed its side, and also at -1 on an error;
                // what arrived until then is kept.
                for (ssize_t got; (got = ::read(connection, chunk, sizeof chunk)) > 0;) {
                    streams[k].insert(streams[k].end(), chunk, chunk + got);
                }
                ::close(connection);
            });
        }
        // After the joins no thread writes to streams any more, so the caller may read them
        // without a lock.
        for (std::thread& reader : readers) {
            reader.join();
        }
    }

    // Indexed by the order of acceptance, which need not be the sender's own stream number.
    std::vector<std::vector<uint8_t>> streams;
    std::vector<std::string> peers;

private:
    int fd_ = -1;
    std::string address_;
};

// The wire indexes of a whole stream's frames; empty when its framing or
// its end-of-stream marker is broken.
std::vector<uint32_t> frame_indexes(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> indexes;
    size_t at = 0;
    // A frame's length counts from the start of its own length field, so adding it to at leads to
    // the next frame. A length of 0 is the end marker and has to be the last four bytes. A stream
    // of nothing but the marker is valid and gives an empty list too.
    while (at + 4 <= bytes.size()) {
        const uint32_t length = decode_length(&bytes[at]);
        if (length == 0) {
            return at + 4 == bytes.size() ? indexes : std::vector<uint32_t>{};
        }
        // Checked before the metadata is decoded, so that no read goes past the buffer and at
        // moves on with each frame.
        if (length < FRAME_METADATA_SIZE || at + length > bytes.size()) {
            return {};
        }
        indexes.push_back(decode_metadata(&bytes[at]).index);
        at += length;
    }
    // The bytes ran out before an end marker was found.
    return {};
}

// "k=v" fields of a "SUMMARY,..." text, values as numbers.
std::map<std::string, uint64_t> fields_of(const std::string& summary)
{
    std::map<std::string, uint64_t> fields;
    // Starting at the first comma skips the leading word. In "SUMMARY,frames=4,a=5" the commas are
    // at 7 and 16, so the first field is the 8 characters from 8 on, "frames=4".
    size_t at = summary.find(',');
    while (at != std::string::npos) {
        const size_t next = summary.find(',', at + 1);
        const std::string field = summary.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t equals = field.find('=');
        // stoull stops at the line break that may follow the last value, and throws on a value
        // that does not begin with a number.
        fields[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
        at = next;
    }
    return fields;
}

// Runs the sender against the sink and returns once it has exited and its streams are read to the
// end. streams must equal the number of connections the options make it open.
ProcessResult run_sender(StreamSink& sink, size_t streams, std::vector<std::string> options)
{
    std::vector<std::string> argv = {yux(), "sender", sink.address()};
    argv.insert(argv.end(), options.begin(), options.end());
    // The sink has to read while the sender runs: run_process returns only with the finished
    // result, and a sender whose socket buffers fill up would wait for a reader that had not
    // started.
    std::thread reader([&] { sink.read_streams(streams); });
    ProcessResult result = run_process(argv);
    reader.join();
    return result;
}

const std::vector<std::string> MODEL = {"--bitrate", "2M", "--i-period", "10", "--i-size-multiplier", "4"};

// Takes the options by value, so the caller's list is untouched and MODEL is appended to a copy.
std::vector<std::string> with_model(std::vector<std::string> options)
{
    options.insert(options.end(), MODEL.begin(), MODEL.end());
    return options;
}

}  // namespace

TEST(SenderPlan, EightParallelStreamsArriveWholeAndTheirSummariesAddUp)
{
    StreamSink sink;
    const ProcessResult result =
        run_sender(sink, 8, with_model({"--fps", "100", "--frames", "20", "--parallel", "8"}));
    ASSERT_EQ(result.status, 0) << result.err << result.out;

    // The wire index starts at 0 in each stream, unlike the logged frame number, which starts at
    // 1.
    std::vector<uint32_t> all_frames(20);
    for (uint32_t n = 0; n < 20; ++n) {
        all_frames[n] = n;
    }
    for (const auto& stream : sink.streams) {
        EXPECT_EQ(frame_indexes(stream), all_frames);
    }

    // Every line is tagged "k," with its stream; frame lines count from 1 in each.
    std::map<std::string, std::vector<uint64_t>> frames_logged;
    std::map<std::string, std::map<std::string, uint64_t>> summaries;
    std::map<std::string, uint64_t> total;
    for (const std::string& line : split_lines(result.out)) {
        // Splits "3,sending frame,1,..." into the tag "3" and the rest. The total has no tag, so
        // there the head is the word SUMMARY itself.
        const size_t comma = line.find(',');
        const std::string head = line.substr(0, comma);
        const std::string rest = line.substr(comma + 1);
        if (head == "SUMMARY") {
            EXPECT_TRUE(total.empty()) << "a second total: " << line;
            total = fields_of(line);
        } else if (rest.starts_with("sending frame,")) {
            // "sending frame," is 14 characters long; stoull reads the number after it and stops
            // at the next comma.
            frames_logged[head].push_back(std::stoull(rest.substr(14)));
        } else if (rest.starts_with("SUMMARY,")) {
            EXPECT_FALSE(summaries.contains(head)) << line;
            summaries[head] = fields_of(rest);
        } else {
            // What remains must be the size lines, which carry no stream tag.
            EXPECT_TRUE(line.starts_with("p-frame size is ") || line.starts_with("i-frame size is ")) << line;
        }
    }
    std::vector<uint64_t> numbered(20);
    for (uint64_t n = 0; n < 20; ++n) {
        numbered[n] = n + 1;
    }
    // Exactly eight different tags; together with the lookups of "0" to "7" below, this rules out
    // a stray one.
    ASSERT_EQ(frames_logged.size(), 8u);
    ASSERT_EQ(summaries.size(), 8u);
    uint64_t frames = 0, blocked = 0, late_max = 0, smallest_p50 = UINT64_MAX, largest_p99 = 0;
    for (int k = 0; k < 8; ++k) {
        const std::string tag = std::to_string(k);
        EXPECT_EQ(frames_logged[tag], numbered) << "stream " << tag;
        // Needed before the lookup, because operator[] would quietly create an empty account for a
        // missing stream.
        ASSERT_TRUE(summaries.contains(tag)) << tag;
        auto& summary = summaries[tag];
        EXPECT_EQ(summary["frames"], 20u);
        frames += summary["frames"];
        blocked += summary["write_blocked_ns"];
        late_max = std::max(late_max, summary["send_late_max_ns"]);
        smallest_p50 = std::min(smallest_p50, summary["send_late_p50_ns"]);
        largest_p99 = std::max(largest_p99, summary["send_late_p99_ns"]);
    }
    // Counts and blocked time add up over the streams, while the largest lateness is the maximum
    // of theirs.
    EXPECT_EQ(total["streams"], 8u);
    EXPECT_EQ(total["frames"], frames);
    EXPECT_EQ(total["write_blocked_ns"], blocked);
    EXPECT_EQ(total["send_late_max_ns"], late_max);
    // Percentiles of all frames lie between the streams' own.
    EXPECT_GE(total["send_late_p50_ns"], smallest_p50);
    EXPECT_LE(total["send_late_p99_ns"], largest_p99);
    EXPECT_TRUE(result.out.ends_with("\n")) << result.out;
}

TEST(SenderPlan, StaggeredStreamsStartApart)
{
    StreamSink sink;
    // Each stream's times count from its own start, so a stagger shows in
    // the order of the first frames, not in their elapsed times.
    const ProcessResult result = run_sender(
        sink, 3, with_model({"--fps", "100", "--frames", "3", "--parallel", "3", "--stagger", "150ms"}));
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> first_frames;
    for (const std::string& line : split_lines(result.out)) {
        // The comma after the 1 keeps the match to frame 1 and would exclude frame 10.
        if (line.find(",sending frame,1,") != std::string::npos) {
            first_frames.push_back(line.substr(0, line.find(',')));
        }
    }
    EXPECT_EQ(first_frames, (std::vector<std::string>{"0", "1", "2"})) << result.out;
    // Stream 2 starts 300 ms in: its last frame is logged after all of stream 0's.
    const size_t last_of_0 = result.out.find("0,SUMMARY,");
    const size_t first_of_2 = result.out.find("2,sending frame,1,");
    // Three frames at 100 fps are due at 0, 10 and 20 ms, so stream 0 has about 280 ms to print
    // its summary before stream 2 begins. The list checked above already proves that stream 2's
    // line exists.
    EXPECT_LT(last_of_0, first_of_2) << result.out;
}

TEST(SenderPlan, TimeGivesTheFramesThatFitInIt)
{
    // The frame count is the time divided by the frame period, rounded down: 100 ms over 10 ms
    // gives 10, and 9 ms over 10 ms gives 0.
    struct Case {
        std::string time;
        std::string fps;
        uint32_t frames;
        std::string line;
    } cases[] = {
        {"100ms", "100", 10, "sending 10 frames: 100ms at 100 fps"},
        // A period of 142857142 ns fits 7 times in 1 s, with 6 ns to spare.
        {"1s", "7", 7, "sending 7 frames: 1s at 7 fps"},
        // Shorter than a period: only the end-of-stream marker.
        {"9ms", "100", 0, "sending 0 frames: 9ms at 100 fps"},
    };
    for (const Case& c : cases) {
        StreamSink sink;
        const ProcessResult result = run_sender(sink, 1, with_model({"--fps", c.fps, "--time", c.time}));
        ASSERT_EQ(result.status, 0) << result.err;
        const auto lines = split_lines(result.out);
        // The plan is expected as the third line of the output, so at least three must exist
        // before it is indexed.
        ASSERT_GE(lines.size(), 3u) << result.out;
        EXPECT_EQ(lines[2], c.line);
        EXPECT_EQ(frame_indexes(sink.streams[0]).size(), c.frames) << c.time;
    }
    // More frames than a stream can number.
    StreamSink unused;
    // At 1,000,000,000 fps a period is 1 ns, so 5 s holds 5,000,000,000 frames, above the 32-bit
    // limit of 4,294,967,295. run_process is called directly because a reader would wait for a
    // connection that must not come.
    const ProcessResult refused =
        run_process({yux(), "sender", unused.address(), "--fps", "1000000000", "--time", "5s", "--bitrate", "1G",
                     "--i-period", "1", "--i-size-multiplier", "1"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.out.find("--time 5s at --fps 1000000000 is 5000000000 frames, more than the 4294967295 a "
                               "stream can number."),
              std::string::npos)
        << refused.out;
    // The sender has exited by now, so a connection it had made would already be queued.
    EXPECT_FALSE(unused.connection_waiting(0));
}

TEST(SenderPlan, JsonReportHoldsSettingsWallClockAccountsAndTable)
{
    const std::string json_path = temp_path("sender.json");
    const std::string sizes_path = temp_path("sizes.txt");
    // The temporary stream is closed at the end of this statement, so the sizes are on disk before
    // the sender opens the file.
    std::ofstream(sizes_path) << "3\n1\n";
    StreamSink sink;
    const ProcessResult result = run_sender(
        sink, 2,
        {"--fps", "100", "--frames", "10", "--parallel", "2", "--bitrate", "800K", "--frame-table", sizes_path,
         "--dscp", "CS5", "--json", json_path});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto document = nlohmann::json::parse(read_file(json_path));
    EXPECT_EQ(document["schema_version"], 1);
    const auto& settings = document["settings"];
    EXPECT_EQ(settings["receiver_address"], sink.address());
    EXPECT_EQ(settings["fps"], 100);
    EXPECT_EQ(settings["frames"], 10);
    EXPECT_EQ(settings["parallel"], 2);
    // Class selector 5 is the code point 5 * 8 = 40; the report holds the number, not the name.
    EXPECT_EQ(settings["dscp"], 40);
    // Options that were not given appear as null. The keys still have to be present, since
    // document is const and its operator[] cannot add them.
    EXPECT_TRUE(settings["congestion"].is_null() && settings["bind"].is_null() && settings["duration_ns"].is_null());
    EXPECT_EQ(settings["bitrate_bps"], 800000.0);

    // 10 frames at 100 fps: the last one leaves 90 ms after the start.
    const auto& wall = document["wall_clock"];
    const uint64_t start_ns = wall["start_ns"], end_ns = wall["end_ns"];
    EXPECT_GE(end_ns - start_ns, 90'000'000u);
    // A loose bound for slow machines. The difference is unsigned, so an end before the start
    // would wrap to a huge value and fail here.
    EXPECT_LT(end_ns - start_ns, 60'000'000'000u);
    // Compares the length alone, 30 characters: date, time, nine fractional digits and the Z.
    EXPECT_EQ(wall["start"].get<std::string>().size(), std::string("2027-01-03T00:06:20.123456789Z").size());
    EXPECT_TRUE(wall["start"].get<std::string>().ends_with("Z"));

    // 800 kbit/s at 100 fps is 1000 bytes a frame on average: 3:1 of 2000 bytes.
    EXPECT_EQ(document["frame_table"], nlohmann::json::parse(R"({"kind": "file", "source": ")" + sizes_path +
                                                             R"(", "sizes_bytes": [1500, 500], "start_index": 0})"));

    // Each stream's account is its SUMMARY line, member for member.
    std::map<std::string, std::map<std::string, uint64_t>> printed;
    // The tagged form is tested first, with a comma in front of SUMMARY; the total's line begins
    // with the word and so cannot match it.
    for (const std::string& line : split_lines(result.out)) {
        if (line.find(",SUMMARY,") != std::string::npos) {
            printed[line.substr(0, line.find(','))] = fields_of(line.substr(line.find(',') + 1));
        } else if (line.starts_with("SUMMARY,")) {
            printed["total"] = fields_of(line);
        }
    }
    ASSERT_EQ(document["streams"].size(), 2u);
    for (const auto& stream : document["streams"]) {
        const std::string tag = std::to_string(stream["stream"].get<int>());
        ASSERT_TRUE(printed.contains(tag)) << result.out;
        // Goes through the printed fields, so each must be in the report with the same value.
        // Members that exist in the report alone are checked separately below.
        for (const auto& [name, value] : printed[tag]) {
            EXPECT_EQ(stream[name], value) << name;
        }
        EXPECT_EQ(stream["complete"], true);
        EXPECT_TRUE(stream["failure"].is_null());
        // The port is picked by the system, so the address is compared up to the colon.
        EXPECT_TRUE(stream["local_address"].get<std::string>().starts_with("127.0.0.1:"));
    }
    for (const auto& [name, value] : printed["total"]) {
        EXPECT_EQ(document["total"][name], value) << name;
    }
    EXPECT_EQ(document["total"]["streams"], 2);
}

TEST(SenderPlan, SendsFromTheBoundAddress)
{
    // All of 127.0.0.0/8 is this machine's, on the loopback.
    StreamSink sink;
    const ProcessResult result =
        run_sender(sink, 2, with_model({"--fps", "100", "--frames", "2", "--parallel", "2", "--bind", "127.0.0.2"}));
    ASSERT_EQ(result.status, 0) << result.err;
    // These are the source addresses the sink saw at accept, so both streams must have been bound,
    // not just the first.
    EXPECT_EQ(sink.peers, (std::vector<std::string>{"127.0.0.2", "127.0.0.2"}));
    // A source address of the other family reaches no IPv4 receiver.
    StreamSink v4_only;
    // No connection is expected here, so run_sender would hang in accept; the process is run
    // without a reader.
    const ProcessResult other_family = run_process(
        {yux(), "sender", v4_only.address(), "--fps", "100", "--frames", "2", "--bind", "::1", "--bitrate", "2M",
         "--i-period", "10", "--i-size-multiplier", "4"});
    EXPECT_EQ(other_family.status, 101);
    EXPECT_NE(other_family.err.find("Could not connect to " + v4_only.address() +
                                    ": no address of the receiver is of the family of the source address ::1"),
              std::string::npos)
        << other_family.err;
}

TEST(SenderPlan, CongestionControlTheKernelDoesNotAllowIsRefusedBeforeConnecting)
{
    const std::string allowed_file = read_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control");
    if (allowed_file.empty()) {
        GTEST_SKIP() << "this kernel does not list its allowed congestion controls";
    }
    std::string allowed;
    std::istringstream words(allowed_file);
    // Reading word by word drops the line break at the end of the file. "reno cubic" becomes
    // "reno, cubic", the form the error message uses.
    for (std::string word; words >> word;) {
        allowed += (allowed.empty() ? "" : ", ") + word;
    }
    StreamSink sink;
    const ProcessResult result = run_process(
        {yux(), "sender", sink.address(), "--fps", "30", "--congestion", "no-such-control", "--bitrate", "2M",
         "--i-period", "10", "--i-size-multiplier", "4"});
    // The refusal goes to the error output with status 2, and nothing is printed to the standard
    // output before it.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("error: the kernel does not allow the congestion control 'no-such-control'; it "
                                       "allows: " +
                                       allowed + " (/proc/sys/net/ipv4/tcp_allowed_congestion_control)\n"))
        << result.err;
    EXPECT_FALSE(sink.connection_waiting(0));
}
