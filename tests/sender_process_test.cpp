// The built sender against a listener of the test's own: exact bytes on the
// wire, log lines, and every way the sender refuses or stops.
#include "process.hpp"
#include "sender/connection.hpp"
#include "sender/transmit_stamps.hpp"
#include "frame_metadata.hpp"
#include "stream_format/frame_format.hpp"
#include "stream_format/send_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <arpa/inet.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

uint64_t wall_clock_now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000 + uint64_t(now.tv_nsec);
}

// A one-connection TCP listener on an ephemeral loopback port.
class Listener {
public:
    // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads the
    // choice back after bind. From listen on, the kernel completes connections by itself, so a
    // sender may connect before accept is called. EXPECT is used because ASSERT macros do not work
    // in a constructor.
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Closes just the listening socket; the read methods close the connections they accept. Pass a
    // Listener by reference, since a copy would close the same descriptor.
    ~Listener() { ::close(fd_); }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Accepts one connection and reads it to its end.
    std::vector<uint8_t> read_all()
    {
        // accept blocks until a sender connects, so this is for runs that get as far as
        // connecting.
        int connection = ::accept(fd_, nullptr, nullptr);
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        for (;;) {
            ssize_t got = ::read(connection, chunk, sizeof chunk);
            // 0 is the orderly end of the stream; an error ends the reading too, and the bytes
            // that came so far are returned for the caller to judge.
            if (got <= 0) {
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        ::close(connection);
        return bytes;
    }

    // Accepts one connection, reads limit bytes, then resets it.
    void read_then_reset(size_t limit)
    {
        int connection = ::accept(fd_, nullptr, nullptr);
        std::vector<uint8_t> chunk(limit);
        size_t got = 0;
        // One read may return less than asked, so the loop goes on until limit bytes are in or the
        // stream ends.
        while (got < limit) {
            ssize_t n = ::read(connection, chunk.data() + got, limit - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        // Linger switched on with a time of 0 makes close send a reset instead of the normal end,
        // so the sender sees its connection fail.
        linger reset{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(connection);
    }

    // A receive buffer this small for the connections accepted from now on.
    void shrink_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    int accept_one() { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Reads one accepted connection to its end on a thread of its own, counting
// what came so far.
class BackgroundReader {
public:
    explicit BackgroundReader(int connection)
        : connection_(connection), thread_([this] {
              uint8_t chunk[65536];
              for (;;) {
                  const ssize_t got = ::read(connection_, chunk, sizeof chunk);
                  if (got <= 0) {
                      break;
                  }
                  received_ += static_cast<size_t>(got);
              }
          })
    {
    }
    ~BackgroundReader()
    {
        thread_.join();
        ::close(connection_);
    }

    size_t received() const { return received_; }
    // Waits for the end of the stream; the bytes it held.
    size_t finish()
    {
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

private:
    int connection_;
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

std::string write_temp(const std::string& stem, const std::string& content)
{
    const std::string path = temp_path(stem);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a sender opens it. Binary mode keeps line ends and byte order marks as given.
    // Callers unlink the path.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Frame k's sizes from the bytes of a whole stream; checks every frame's
// metadata, that each frame with room carries an intact send block (given to
// blocks) and that payloads otherwise share one random block.
std::vector<uint32_t> parse_stream(const std::vector<uint8_t>& bytes, std::vector<SendBlock>* blocks = nullptr)
{
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> block(FRAME_METADATA_SIZE);  // payload bytes at their frame offsets
    std::vector<bool> known(FRAME_METADATA_SIZE);     // seen in a frame where they are filler
    size_t at = 0;
    for (;;) {
        EXPECT_LE(at + 4, bytes.size()) << "stream ends inside a length field";
        if (at + 4 > bytes.size()) {
            return sizes;
        }
        const uint32_t length = decode_length(&bytes[at]);
        if (length == 0) {
            EXPECT_EQ(at + 4, bytes.size()) << "bytes after the end-of-stream marker";
            return sizes;
        }
        EXPECT_GE(length, FRAME_METADATA_SIZE);
        EXPECT_LE(at + length, bytes.size());
        if (length < FRAME_METADATA_SIZE || at + length > bytes.size()) {
            return sizes;
        }
        const FrameMetadata metadata = decode_metadata(&bytes[at]);
        EXPECT_EQ(metadata.magic, FRAME_MAGIC);
        EXPECT_EQ(metadata.index, sizes.size());
        const bool has_block = length >= MIN_FRAME_SIZE_WITH_BLOCK;
        if (has_block) {
            const auto send = decode_send_block(std::span<const uint8_t>(&bytes[at + FRAME_METADATA_SIZE], SEND_BLOCK_SIZE));
            EXPECT_TRUE(send.has_value()) << "frame " << sizes.size() << " has room but no intact block";
            if (send && blocks) {
                blocks->push_back(*send);
            }
        }
        for (size_t i = FRAME_METADATA_SIZE; i < length; ++i) {
            if (has_block && i < MIN_FRAME_SIZE_WITH_BLOCK) {
                if (i >= block.size()) {
                    block.push_back(0);
                    known.push_back(false);
                }
                continue;
            }
            if (i < block.size() && known[i]) {
                EXPECT_EQ(bytes[at + i], block[i]) << "frame " << sizes.size() << " byte " << i;
                if (bytes[at + i] != block[i]) {
                    break;
                }
            } else if (i < block.size()) {
                block[i] = bytes[at + i];
                known[i] = true;
            } else {
                block.push_back(bytes[at + i]);
                known.push_back(true);
            }
        }
        sizes.push_back(length);
        at += length;
    }
}

ProcessResult run_sender_into(Listener& listener, std::vector<std::string> options, std::vector<uint8_t>* bytes)
{
    std::vector<std::string> argv = {yux(), "sender", listener.address()};
    argv.insert(argv.end(), options.begin(), options.end());
    // Reading has to go on while the sender runs: once the socket buffers were full, a sender
    // without a reader would block in its write. bytes may be used after the join, when the reader
    // has finished with it.
    std::thread reader([&] { *bytes = listener.read_all(); });
    ProcessResult result = run_process(argv);
    reader.join();
    return result;
}

// The key=value fields after "SUMMARY," of the sender's summary line.
std::map<std::string, uint64_t> summary_fields(const std::string& line)
{
    std::map<std::string, uint64_t> fields;
    EXPECT_TRUE(line.starts_with("SUMMARY,")) << line;
    // at is the comma before the current field and next the one after it, or npos for the last. In
    // "SUMMARY,frames=0,send_late_p50_ns=0" at is 7 and next is 16, which cuts out the 8
    // characters "frames=0".
    size_t at = line.find(',');
    while (at != std::string::npos) {
        const size_t next = line.find(',', at + 1);
        const std::string field = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const size_t equals = field.find('=');
        fields[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
        at = next;
    }
    return fields;
}

}  // namespace

TEST(SenderProcess, ModelStreamBytesAndLog)
{
    Listener listener;
    std::vector<uint8_t> bytes;
    const ProcessResult result = run_sender_into(
        listener, {"--fps", "200", "--bitrate", "3.5M", "--i-period", "4", "--i-size-multiplier", "5", "--frames", "9",
                   "--i-index", "1"},
        &bytes);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    // bitrate / (fps / period) / (period + mult - 1) bits per P-frame.
    const uint32_t p = static_cast<uint32_t>(3.5e6 / (200.0 / 4) / 8) / 8;
    // 3.5e6 bits per second in 50 groups a second are 70000 bits a group; divided by 4 + 5 - 1 = 8
    // that is 8750 bits for a P-frame and 43750 for an I-frame. Only whole bytes count: 1093 and
    // 5468.
    const uint32_t i = static_cast<uint32_t>(5 * (3.5e6 / (200.0 / 4) / 8)) / 8;
    // With a period of 4 and --i-index 1, the I-frames are the fourth and the eighth frame.
    const std::vector<uint32_t> expected = {p, p, p, i, p, p, p, i, p};
    EXPECT_EQ(parse_stream(bytes), expected);

    const auto lines = split_lines(result.out);
    // Two size lines, one line per frame and the summary make 2 + 9 + 1 = 12, so frame n is at
    // lines[n + 1].
    ASSERT_EQ(lines.size(), 2 + expected.size() + 1) << result.out;
    EXPECT_TRUE(lines[0].starts_with("p-frame size is ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("i-frame size is ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("sending frame,1," + std::to_string(p / 1024) + "kB,")) << lines[2];
    EXPECT_TRUE(lines[5].starts_with("sending frame,4," + std::to_string(i / 1024) + "kB,")) << lines[5];
    EXPECT_TRUE(lines[10].starts_with("sending frame,9,")) << lines[10];
    // Frame 9 is due 40 ms after the start: its log time is at least that.
    EXPECT_TRUE(lines[10].ends_with("ms")) << lines[10];
    // Just the lower bound is checked, as a busy machine may send later. The time is the last
    // column, and stod stops at the "ms".
    EXPECT_GE(std::stod(lines[10].substr(lines[10].rfind(',') + 1)), 40.0) << lines[10];
}

// Every frame with room says what the stream is and when the frame was due
// and left, on the wall clock: due times exactly a period apart, each write
// started at or after its due time and inside the run.
TEST(SenderProcess, SendBlocksCarrySettingsAndSendTimes)
{
    Listener listener;
    std::vector<uint8_t> bytes;
    const uint64_t before_ns = wall_clock_now_ns();
    const ProcessResult result =
        run_sender_into(listener,
                        {"--fps", "200", "--bitrate", "3.5M", "--i-period", "4", "--i-size-multiplier", "5", "--frames", "20"},
                        &bytes);
    const uint64_t after_ns = wall_clock_now_ns();
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<SendBlock> blocks;
    ASSERT_EQ(parse_stream(bytes, &blocks).size(), 20u);
    ASSERT_EQ(blocks.size(), 20u);
    for (size_t k = 0; k < blocks.size(); ++k) {
        const SendBlock& block = blocks[k];
        EXPECT_EQ(block.fps, 200u);
        EXPECT_EQ(block.bitrate_bps, 3'500'000u);
        EXPECT_EQ(block.table_kind, TableKind::model);
        EXPECT_EQ(block.due_wall_ns - blocks[0].due_wall_ns, k * 5'000'000) << k;
        EXPECT_GE(block.write_start_wall_ns + 10'000, block.due_wall_ns) << k;  // the two clocks' mapping: 10 µs
        EXPECT_GE(block.write_start_wall_ns, before_ns) << k;
        EXPECT_LE(block.write_start_wall_ns, after_ns) << k;
        // A connected socket always has a congestion window.
        EXPECT_GT(block.tcp.cwnd_segments, 0u) << k;
    }
    // By the last frame TCP has measured the loopback's round trip.
    EXPECT_GT(blocks.back().tcp.rtt_us, 0u);
}

TEST(SenderProcess, FileAndScriptTables)
{
    const std::string file = write_temp("sizes.txt", "5\r\n1\r\n1\r\n1\r\n");
    const std::string script = write_temp("sizes.lua", "return {5, 1, 1, 1}");
    for (const auto& option : {std::vector<std::string>{"--frame-table", file},
                               std::vector<std::string>{"--script-frame-table", script}}) {
        Listener listener;
        std::vector<uint8_t> bytes;
        std::vector<std::string> options = {"--fps", "1000", "--bitrate", "400K", "--frames", "6",
                                            "--first-frame-index", "6"};
        options.insert(options.end(), option.begin(), option.end());
        const ProcessResult result = run_sender_into(listener, options, &bytes);
        ASSERT_EQ(result.status, 0) << result.err;
        // 400000 / 1000 / 8 = 50 bytes on average; 5:1:1:1 of it, from position 2.
        std::vector<SendBlock> blocks;
        EXPECT_EQ(parse_stream(bytes, &blocks), (std::vector<uint32_t>{25, 25, 125, 25, 25, 25}));
        // Only the 125-byte frame has room for a send block.
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].table_kind, option[0] == "--frame-table" ? TableKind::file : TableKind::script);
        EXPECT_EQ(blocks[0].fps, 1000u);
        EXPECT_EQ(blocks[0].bitrate_bps, 400'000u);
        EXPECT_TRUE(result.out.starts_with("Using frame sizes (kB): [0, 0, 0, 0]\nsending frame,1,0kB,")) << result.out;
    }
    ::unlink(file.c_str());
    ::unlink(script.c_str());
}

TEST(SenderProcess, ZeroFramesSendsOnlyTheMarker)
{
    Listener listener;
    std::vector<uint8_t> bytes;
    const ProcessResult result =
        run_sender_into(listener, {"--fps", "30", "--bitrate", "1M", "--frames", "0", "--i-period", "1",
                                   "--i-size-multiplier", "1"}, &bytes);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(bytes, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(result.out.find("sending frame"), std::string::npos);
}

TEST(SenderProcess, ReceiverClosingEarlyGivesTheIoReport)
{
    Listener listener;
    std::thread reader([&] { listener.read_then_reset(1000); });
    // 2G at 1000 fps is 250,000 bytes a frame and 125 MB in all, far more than socket buffers
    // usually take up, so the sender is still writing when the reset comes after 1000 bytes.
    const ProcessResult result =
        run_process({yux(), "sender", listener.address(), "--fps", "1000", "--bitrate", "2G", "--frames", "500",
                     "--i-period", "1", "--i-size-multiplier", "1"});
    reader.join();
    EXPECT_EQ(result.status, 1) << result.err;
    // The account of the frames that went out comes before the report.
    const size_t summary = result.out.find("\nSUMMARY,frames=");
    // The search includes the newline so that SUMMARY is found at the start of a line; summary + 1
    // below skips it. Without a match the position would be npos, so the test stops here.
    ASSERT_NE(summary, std::string::npos) << result.out;
    const std::string summary_line = result.out.substr(summary + 1, result.out.find('\n', summary + 1) - summary - 1);
    const uint64_t sent = summary_fields(summary_line).at("frames");
    EXPECT_LT(sent, 500u) << summary_line;
    EXPECT_LT(summary, result.out.find("Problems!"));
    const std::string prefix = "Problems!\n\nWhat happened?\n==============\n"
                               "The OS reported a network or filesystem operation failed: ";
    EXPECT_TRUE(result.out.find(prefix) != std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" (os error "), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Ensure network connectivity between DUTs"), std::string::npos);
}

namespace {

struct Refusal {
    std::vector<std::string> options;
    int status;
    std::string in_out;
    std::string err;
};

// Runs a sender that must stop before it connects (or, where err says so,
// fail to connect to port 9, where nothing listens on loopback).
void expect_refusals(const std::vector<Refusal>& cases)
{
    for (const auto& c : cases) {
        std::vector<std::string> argv = {yux(), "sender", "127.0.0.1:9"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (std::find(c.options.begin(), c.options.end(), "--bitrate") == c.options.end()) {
            argv.insert(argv.end(), {"--bitrate", "3M"});
        }
        const ProcessResult result = run_process(argv);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.options) << result.out << result.err;
        EXPECT_NE(result.out.find(c.in_out), std::string::npos) << result.out;
        if (c.status != 2) {
            EXPECT_EQ(result.err, c.err);
        } else {
            // A usage error's first line, then the usage: err is that line, if given.
            EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
        }
        if (c.status == 1) {
            EXPECT_TRUE(result.out.ends_with("\n\n")) << result.out;
            EXPECT_NE(result.out.find("Problems!\n"), std::string::npos) << result.out;
        }
    }
}

}  // namespace

TEST(SenderProcess, RefusalsBeforeConnecting)
{
    const std::string empty = write_temp("empty.txt", "");
    const std::string bad = write_temp("bad.txt", "5\nfive\n");
    const std::string not_list = write_temp("bad.lua", "return 5");
    const std::string syntax = write_temp("syntax.lua", "return {");
    const std::string tiny = write_temp("tiny.txt", "20\n1\n1\n1\n");
    const std::string zeros = write_temp("zeros.txt", "0\n0\n");
    const std::string nan = write_temp("nan.txt", "1\nnan\n");
    const std::string inf = write_temp("inf.txt", "1\ninf\n");
    const std::string overflowing = write_temp("overflowing.txt", "1e308\n1e308\n");
    const std::string zero_script = write_temp("zero.lua", "return {0, 0, 0}");
    const std::string exits = write_temp("exits.lua", "os.exit(7)");
    const std::string shebang = write_temp("shebang.lua", "\xEF\xBB\xBF#!/usr/bin/env lua\nreturn {1}");
    const std::string nan_sd = write_temp("nan_sd.lua", "return {random.normal(1, 0/0)}");
    const std::vector<Refusal> cases = {
        {{"--fps", "0", "--i-period", "1", "--i-size-multiplier", "1"}, 2, "", ""},
        {{"--fps", "1000000001", "--i-period", "1", "--i-size-multiplier", "1"}, 2, "", ""},
        {{"--fps", "30", "--i-period", "0", "--i-size-multiplier", "1"}, 1, "--i-period 0 is out of range", ""},
        {{"--fps", "30", "--i-period", "4294967296", "--i-size-multiplier", "1"}, 1, "--i-period 4294967296", ""},
        {{"--fps", "30", "--frame-table", empty}, 1, "The frame size table is empty", ""},
        // 1100 bits per second at 10 fps with 20:1:1:1 shares: 47, 2, 2, 2 bytes.
        {{"--fps", "10", "--bitrate", "1.1K", "--frame-table", tiny}, 1,
         "The size table gives a frame of 2 bytes, less than the 12 bytes", ""},
        {{"--fps", "30", "--frame-table", zeros}, 1, "gives a frame of 0 bytes", ""},
        {{"--fps", "30", "--frame-table", nan}, 1, "gives a frame of 0 bytes", ""},
        {{"--fps", "30", "--frame-table", inf}, 1, "gives a frame of 0 bytes", ""},
        // Each share is finite, their sum is not: every frame 0 bytes.
        {{"--fps", "30", "--frame-table", overflowing}, 1, "gives a frame of 0 bytes", ""},
        {{"--fps", "30", "--script-frame-table", zero_script}, 1, "gives a frame of 0 bytes", ""},
        // P-frames of 1.98 bits (0 bytes) between I-frames of 24 bytes.
        {{"--fps", "1000", "--bitrate", "100K", "--i-period", "2", "--i-size-multiplier", "100"}, 1,
         "gives a frame of 0 bytes", ""},
        // With a period of 1 the too small P-frames are never sent: every
        // frame is an I-frame of 12 bytes, and the sender goes on to connect.
        {{"--fps", "1000", "--bitrate", "100K", "--i-period", "1", "--i-size-multiplier", "100"}, 101,
         "i-frame size is", "Could not connect to 127.0.0.1:9: Connection refused (os error 111); is the receiver running? Start yux "
         "receiver there first, or give the address and port of its \"Listening on\" line\n"},
        {{"--fps", "1", "--i-period", "1000", "--i-size-multiplier", "1000"}, 1,
         "more than the 12000000 bytes", ""},
        {{"--fps", "30", "--frame-table", "/nonexistent/sizes.txt"}, 1,
         "Could not open \"/nonexistent/sizes.txt\": No such file or directory (os error 2)\n\nHow to solve it?\n"
         "================\nMake sure \"/nonexistent/sizes.txt\" exists in the directory yux is being run from.\n",
         ""},
        {{"--fps", "30", "--frame-table", bad}, 101, "",
         "Frame size table file contains non-numeric data: " + bad + ", line 2: invalid float literal\n"},
        {{"--fps", "30", "--frame-table", bad, "--i-period", "3"}, 2, "", ""},
        // Two tables are a usage error, named as the sender would.
        {{"--fps", "30", "--frame-table", bad, "--script-frame-table", bad}, 2, "",
         "error: Model, file, and script size tables are mutually exclusive.\n"},
        {{"--fps", "30", "--i-period", "3", "--i-size-multiplier", "2", "--script-frame-table", bad}, 2, "",
         "error: Model, file, and script size tables are mutually exclusive.\n"},
        // An unreadable script is reported like an unreadable size file.
        {{"--fps", "30", "--script-frame-table", "/nonexistent/s.lua"}, 1,
         "Could not open the specified frame size script file: \"/nonexistent/s.lua\": No such file or directory (os "
         "error 2)\n\nHow to solve it?\n================\nMake sure \"/nonexistent/s.lua\" exists in the directory yux "
         "is being run from.\n",
         ""},
        {{"--fps", "30", "--script-frame-table", not_list}, 101, "",
         "Script must return a list or iterator of frame sizes.\n"},
        {{"--fps", "30", "--script-frame-table", syntax}, 101, "unexpected symbol near <eof>\n",
         "Could not generate a frame size table due to the above error.\n"},
        // Inputs that would hang the sender or exhaust its memory.
        {{"--fps", "30", "--frame-table", "/dev/zero"}, 1,
         "\"/dev/zero\" (--frame-table) cannot be used: it holds more than 64 MiB (67108864 bytes), the most a frame "
         "size table or script may hold.\n",
         ""},
        {{"--fps", "30", "--script-frame-table", "/dev/zero"}, 1,
         "\"/dev/zero\" (--script-frame-table) cannot be used: it holds more than 64 MiB", ""},
        {{"--fps", "30", "--script-frame-table", exits}, 1,
         "The frame size script \"" + exits + "\" called os.exit (status 7) instead of returning its sizes; nothing "
         "was sent.\n",
         ""},
        {{"--fps", "30", "--script-frame-table", nan_sd}, 101,
         ":1: bad argument #2 to 'normal' (standard deviation is not a number)\n",
         "Could not generate a frame size table due to the above error.\n"},
        // Accepted: the sender goes on to connect.
        {{"--fps", "30", "--script-frame-table", shebang}, 101, "Using frame sizes (kB): [12]\n",
         "Could not connect to 127.0.0.1:9: Connection refused (os error 111); is the receiver running? Start yux "
         "receiver there first, or give the address and port of its \"Listening on\" line\n"},
    };
    expect_refusals(cases);
    for (const auto& path : {empty, bad, not_list, syntax, tiny, zeros, nan, inf, overflowing, zero_script, exits,
                             shebang, nan_sd}) {
        ::unlink(path.c_str());
    }
}

// The sender's own time limit, shortened from 10 s to 200 ms for the test
// through the environment; the report names the limit in force.
TEST(SenderProcess, AScriptThatNeverEndsIsStopped)
{
    const std::string endless = write_temp("endless.lua", "while true do end");
    Child child({yux(), "sender", "127.0.0.1:9", "--fps", "30", "--bitrate", "3M", "--script-frame-table", endless},
                {"YUX_SCRIPT_TIME_LIMIT_NS=200000000"});
    const ProcessResult result = child.wait();
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.out.find("Problems!\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("The frame size script \"" + endless + "\" did not finish within 200 ms and was "
                              "stopped.\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
    ::unlink(endless.c_str());
}

TEST(SenderProcess, ConnectFailuresNameTheAddress)
{
    struct Case {
        std::string address;
        std::string err_prefix;
    } cases[] = {
        {"127.0.0.1:9", "Could not connect to 127.0.0.1:9: Connection refused (os error 111); is the receiver running? Start yux "
         "receiver there first, or give the address and port of its \"Listening on\" line\n"},
        {"10.0.0.2", "Could not connect to 10.0.0.2: "},
        {"127.0.0.1:port", "Could not connect to 127.0.0.1:port: "},
        {"[::1]:9", "Could not connect to [::1]:9: "},
    };
    for (const auto& c : cases) {
        const ProcessResult result = run_process({yux(), "sender", c.address, "--fps", "30", "--bitrate", "3.5M",
                                                  "--i-period", "30", "--i-size-multiplier", "5"});
        EXPECT_EQ(result.status, 101) << c.address;
        EXPECT_TRUE(result.err.starts_with(c.err_prefix)) << result.err;
        EXPECT_EQ(result.out, "p-frame size is 12.566061580882353kB\ni-frame size is 62.83030790441177kB\n");
    }
}

TEST(SenderProcess, SendCoalescingIsOff)
{
    // Coalescing is a property of the sending side: only the sender's own
    // socket can show it.
    Listener listener;
    // connect_to is called in this process, as getsockopt needs the descriptor itself. Nobody
    // accepts here: the handshake completes from the listen queue.
    const Socket connection = connect_to(listener.address());
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 1);

    // The system's default, for comparison, is coalescing on.
    Socket plain(::socket(AF_INET, SOCK_STREAM, 0));
    // Reset so that the 1 read from the first socket cannot be mistaken for an answer about this
    // one.
    value = -1;
    ASSERT_EQ(::getsockopt(plain.fd(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 0);
}


TEST(SenderProcess, UnsentBytesAreBoundedSoThatAWriteWaitsForTheNetwork)
{
    // A receiver that reads nothing: what a sender can hand the kernel
    // before its write would wait is the receiver's buffer, what is in
    // flight, and the unsent bytes the socket allows.
    auto accepted_before_waiting = [](bool limited) {
        Listener listener;
        listener.shrink_receive_buffer(4096);
        const Socket connection = connect_to(listener.address());
        const int peer = listener.accept_one();
        if (limited) {
            EXPECT_TRUE(limit_unsent_bytes(connection.fd(), UNSENT_LIMIT_BYTES));
        }
        static const uint8_t frame[12500] = {};
        size_t accepted = 0;
        for (;;) {
            const ssize_t sent = ::send(connection.fd(), frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) {
                break;
            }
            accepted += static_cast<size_t>(sent);
        }
        ::close(peer);
        return accepted;
    };
    const size_t limited = accepted_before_waiting(true);
    const size_t unlimited = accepted_before_waiting(false);
    EXPECT_GE(limited, UNSENT_LIMIT_BYTES / 2);
    EXPECT_LT(limited, 2 * UNSENT_LIMIT_BYTES);
    // The system's own bound, for comparison, is the send buffer: megabytes.
    EXPECT_GT(unlimited, 2 * limited);
}

TEST(SenderProcess, SummaryLineAfterTheLastFrame)
{
    Listener listener;
    std::vector<uint8_t> bytes;
    const ProcessResult result = run_sender_into(
        listener, {"--fps", "100", "--bitrate", "1M", "--i-period", "5", "--i-size-multiplier", "3", "--frames", "10"},
        &bytes);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(parse_stream(bytes).size(), 10u);
    const auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 2u + 10u + 1u) << result.out;
    const auto fields = summary_fields(lines.back());
    const std::vector<std::string> names = {
        "frames",           "send_late_p50_ns", "send_late_p99_ns", "send_late_max_ns",
        "write_blocked_ns", "left_late_p50_ns", "left_late_p99_ns", "left_late_max_ns",
        "acked_p50_ns",     "acked_p99_ns",     "unstamped_frames", "retransmissions",
        "rtt_p50_us",       "rtt_p99_us"};
    ASSERT_EQ(fields.size(), names.size()) << lines.back();
    for (const auto& name : names) {
        EXPECT_EQ(fields.count(name), 1u) << name;
    }
    EXPECT_EQ(fields.at("frames"), 10u);
    // Order only: no timing is asserted.
    EXPECT_LE(fields.at("send_late_p50_ns"), fields.at("send_late_p99_ns"));
    EXPECT_LE(fields.at("send_late_p99_ns"), fields.at("send_late_max_ns"));
    EXPECT_GT(fields.at("write_blocked_ns"), 0u);
    // Loopback stamps every frame; each left before it was acknowledged and
    // no earlier than its write began.
    EXPECT_EQ(fields.at("unstamped_frames"), 0u);
    EXPECT_LE(fields.at("left_late_p50_ns"), fields.at("left_late_p99_ns"));
    EXPECT_LE(fields.at("left_late_p99_ns"), fields.at("left_late_max_ns"));
    EXPECT_LE(fields.at("left_late_p50_ns"), fields.at("acked_p50_ns"));
    EXPECT_LE(fields.at("left_late_p99_ns"), fields.at("acked_p99_ns"));
    EXPECT_GE(fields.at("left_late_max_ns"), fields.at("send_late_max_ns"));
    // TCP's account: by the last frame it has measured the round trip.
    EXPECT_GT(fields.at("rtt_p99_us"), 0u);
    EXPECT_LE(fields.at("rtt_p50_us"), fields.at("rtt_p99_us"));
}

namespace {

// The last line of text, without its line feed.
std::string last_line(const std::string& text)
{
    const auto lines = split_lines(text);
    return lines.empty() ? std::string() : lines.back();
}

uint64_t sending_lines(const std::string& out)
{
    uint64_t count = 0;
    for (const auto& line : split_lines(out)) {
        count += line.starts_with("sending frame,");
    }
    return count;
}

// 1M at 100 fps from a flat model: 1250 bytes a frame, a frame every 10 ms.
const std::vector<std::string> FLAT_1M_100FPS = {"--fps", "100", "--bitrate", "1M", "--i-period", "1",
                                                 "--i-size-multiplier", "1"};
constexpr size_t FLAT_FRAME_BYTES = 1250;

std::vector<std::string> sender_argv(const Listener& listener, const std::vector<std::string>& stream,
                                     const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {yux(), "sender", listener.address()};
    argv.insert(argv.end(), stream.begin(), stream.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

}  // namespace

TEST(SenderProcess, AStoppedSenderShowsInItsDepartures)
{
    Listener listener;
    Child sender(sender_argv(listener, FLAT_1M_100FPS, {"--frames", "60"}));
    BackgroundReader reader(listener.accept_one());
    // Ten frames in, the sender is stopped for 50 ms: the frames due
    // meanwhile leave the host at least 40 ms after their send times.
    ASSERT_TRUE(wait_for([&] { return reader.received() >= 10 * FLAT_FRAME_BYTES; }));
    sender.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sender.signal(SIGCONT);
    const ProcessResult result = sender.wait();
    EXPECT_EQ(reader.finish(), 60 * FLAT_FRAME_BYTES + 4);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto fields = summary_fields(last_line(result.out));
    EXPECT_EQ(fields.at("frames"), 60u);
    EXPECT_EQ(fields.at("unstamped_frames"), 0u);
    EXPECT_GE(fields.at("left_late_max_ns"), 40'000'000u) << last_line(result.out);
    EXPECT_LE(fields.at("left_late_p50_ns"), fields.at("left_late_p99_ns"));
    EXPECT_LE(fields.at("left_late_p99_ns"), fields.at("left_late_max_ns"));
    EXPECT_LE(fields.at("left_late_p50_ns"), fields.at("acked_p50_ns"));
    EXPECT_LE(fields.at("left_late_p99_ns"), fields.at("acked_p99_ns"));
}

TEST(SenderProcess, StopSignalsEndTheStreamWithItsAccount)
{
    struct Case {
        int signal_number;
        const char* name;
    } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& c : cases) {
        Listener listener;
        Child sender(sender_argv(listener, FLAT_1M_100FPS, {"--frames", "1000"}));
        BackgroundReader reader(listener.accept_one());
        ASSERT_TRUE(wait_for([&] { return reader.received() >= 5 * FLAT_FRAME_BYTES; })) << c.name;
        sender.signal(c.signal_number);
        const ProcessResult result = sender.wait(std::chrono::seconds(10));
        EXPECT_EQ(result.status, 128 + c.signal_number) << c.name << result.err;
        const auto fields = summary_fields(last_line(result.out));
        const uint64_t sent = fields.at("frames");
        EXPECT_GE(sent, 5u) << c.name;
        EXPECT_LT(sent, 1000u) << c.name;
        // Whole frames only, and no end-of-stream marker after them.
        EXPECT_EQ(sending_lines(result.out), sent) << c.name;
        EXPECT_EQ(reader.finish(), sent * FLAT_FRAME_BYTES) << c.name;
        EXPECT_EQ(result.err, std::string("Stopped by ") + c.name + " after " + std::to_string(sent) +
                                  " of 1000 frames: the stream ends without its end-of-stream marker.\n");
    }
}

TEST(SenderProcess, ASenderBlockedOnAReceiverThatDoesNotReadEnds)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int signal_number;  // 0: none is sent
        int status;
        const char* says;  // on standard output after the summary, or on standard error
    } cases[] = {
        {"stopped", {}, SIGINT, 130, "Stopped by SIGINT after "},
        {"stalled", {"--stall-timeout", "300ms"}, 0, 1,
         "The receiver took no byte of the stream for 300ms (--stall-timeout): the stream ends as broken, after "},
    };
    for (const auto& c : cases) {
        Listener listener;
        listener.shrink_receive_buffer(4096);
        // 100 kB frames at 1000 fps: the buffers on the way are full within
        // milliseconds, and the write waits.
        std::vector<std::string> options = {"--frames", "100000"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        Child sender(sender_argv(listener, {"--fps", "1000", "--bitrate", "800M", "--i-period", "1",
                                            "--i-size-multiplier", "1"},
                                 options));
        const int connection = listener.accept_one();
        if (c.signal_number != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            sender.signal(c.signal_number);
        }
        const ProcessResult result = sender.wait(std::chrono::seconds(20));
        ::close(connection);
        EXPECT_EQ(result.status, c.status) << c.name << result.err;
        const size_t summary = result.out.find("SUMMARY,frames=");
        ASSERT_NE(summary, std::string::npos) << c.name << result.out;
        const auto fields = summary_fields(result.out.substr(summary, result.out.find('\n', summary) - summary));
        EXPECT_LT(fields.at("frames"), 100000u) << c.name;
        const std::string said = c.signal_number != 0 ? result.err : result.out.substr(summary);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << "\n" << said;
    }
}

TEST(SenderProcess, AStopEndsTheSenderWhenNobodyReadsItsOutput)
{
    // Standard output is a pipe that is never read: once it is full, the
    // summary cannot go out, and the stopped sender must still end, within
    // its wrap-up limit of 5 s, with the status of the signal.
    Listener listener;
    std::unique_ptr<BackgroundReader> reader;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // 2000 lines a second of about 35 bytes: the pipe's 64 KiB is full within a second.
    const std::vector<std::string> argv =
        sender_argv(listener, {"--fps", "2000", "--bitrate", "1M", "--i-period", "1", "--i-size-multiplier", "1"},
                    {"--frames", "1000000"});
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Ends the sender before the reader is waited for, however the test ends.
    struct Reaper {
        pid_t pid;
        bool waited = false;
        ~Reaper()
        {
            if (!waited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    reader = std::make_unique<BackgroundReader>(listener.accept_one());
    ASSERT_TRUE(wait_for([&] { return reader->received() >= 4000 * 62; }, std::chrono::seconds(20)));
    ::kill(pid, SIGINT);
    const auto stopped_at = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - stopped_at < std::chrono::seconds(30)) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = reaper.waited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(out[0]);
    ASSERT_TRUE(ended) << "the stopped sender did not end";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // Loose: the limit is 5 s; a loaded machine may take longer to get there.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(4));
}
