// The built receiver over UDP against datagrams the test forms itself (a
// packet left out, a duplicate, packets swapped), and against the built
// sender: report lines, packet counts, the verdict and its exit status.
#include "process.hpp"
#include "stream_format/datagram.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A receiver on a port the system picks, and the port read from its
// "Listening on" line.
struct UdpReceiver {
    // Initialised by running the lambda, so the process is already started when the constructor
    // body begins to read its standard error.
    Child child;
    // Stays 0 when the line does not come or reads differently, so a test must check it before it
    // sends anything.
    uint16_t port = 0;
    // The address asks for port 0, which lets runs go side by side without agreeing on a number.
    // The transport options default to UDP alone and extra comes last. The checks here are EXPECT,
    // because a gtest ASSERT cannot return from a constructor; stopping is left to the caller's
    // check of port.
    UdpReceiver(std::string fps, std::vector<std::string> extra, std::vector<std::string> transport = {"--udp"})
        : child([&] {
              std::vector<std::string> argv = {yux(), "receiver", "--headless", "--fps", fps,
                                               "--initial-queue-depth", "1", "--listen", "127.0.0.1:0"};
              argv.insert(argv.end(), transport.begin(), transport.end());
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }())
    {
        const std::string prefix = "Listening on 127.0.0.1:";
        // Waits for the newline and not just for some text, so that the port is not parsed from a
        // half-written line.
        EXPECT_TRUE(wait_for([&] { return child.err_so_far().find('\n') != std::string::npos; })) << child.err_so_far();
        const std::string err = child.err_so_far();
        if (err.starts_with(prefix)) {
            // stoul stops at the first character that is no digit, so the newline and any later
            // output after the port do no harm.
            port = static_cast<uint16_t>(std::stoul(err.substr(prefix.size())));
        }
    }
};

// One packet as the tables write it: part index of count, 1000 bytes each.
struct Packet {
    // Written out by hand in the tables and not counted up while sending: a skipped number is a
    // loss, a repeated one a duplicate, and one out of order a swap.
    uint32_t sequence;
    uint32_t frame;
    uint16_t index;
    uint16_t count;
};

// A UDP socket connected to the receiver's port.
int connected_socket(uint16_t port)
{
    // The caller owns the descriptor and closes it. Connecting a UDP socket sends nothing; it
    // fixes the peer, so send needs no address and recv takes only what comes from that peer.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
}

// The packets, then the end marker unless frames_sent is 0, from fd (a
// socket of its own when -1, closed after).
void send_all(uint16_t port, const std::vector<Packet>& packets, uint32_t packets_sent, uint32_t frames_sent,
              int from = -1)
{
    // A caller that passes its own socket keeps it open afterwards, which lets it send more from
    // the same source address or look for a reply. Only a socket made here is closed here.
    const int fd = from >= 0 ? from : connected_socket(port);
    std::vector<uint8_t> datagram;
    DatagramHeader h;
    // One id for the packets and the end marker, so that the marker ends the very stream the
    // packets belong to.
    h.stream_id = 0xC0FFEE;
    h.packet_payload_bytes = 1000;
    for (const Packet& p : packets) {
        h.packet_sequence = p.sequence;
        h.frame_index = p.frame;
        h.packet_index = p.index;
        h.packet_count = p.count;
        // Follows from the count, as each part carries 1000 bytes: a frame of 2 parts is 2000
        // bytes, the size the expected report lines show.
        h.frame_size_bytes = 1000u * p.count;
        // Sizes the datagram for header and payload and fills it; the header is then written over
        // its first bytes, leaving 1000 payload bytes.
        datagram.assign(DATAGRAM_HEADER_SIZE + 1000, 0x5A);
        encode_datagram_header(datagram.data(), h);
        // ASSERT returns from this function only. The calling test goes on, with the failure
        // recorded.
        ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }
    // Without a marker packets_sent is not used, and the receiver can learn of the stream's end
    // only from silence.
    if (frames_sent == 0) {
        if (from < 0) {
            ::close(fd);
        }
        return;
    }
    DatagramHeader end;
    end.kind = DatagramKind::end_marker;
    end.stream_id = h.stream_id;
    // In a marker these two fields hold totals and not positions: packets numbered 0 to 5 give 6
    // here, and frames 1 to 3 give 3 below. The receiver can so count a packet that never came,
    // even the last one.
    end.packet_sequence = packets_sent;
    end.frame_index = frames_sent;
    datagram.assign(DATAGRAM_HEADER_SIZE, 0);
    encode_datagram_header(datagram.data(), end);
    ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(DATAGRAM_HEADER_SIZE));
    if (from < 0) {
        ::close(fd);
    }
}

// The lines of out that start with prefix.
std::vector<std::string> lines_with(const std::string& out, const std::string& prefix)
{
    // The order of the output is kept, which the tests rely on when they pick a line by its index.
    std::vector<std::string> found;
    for (const std::string& line : split_lines(out)) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

std::string field(const std::string& line, const std::string& name)
{
    // The comma and the equals sign belong to the search, so that "lost" does not match inside
    // "packets_lost=". A name that is absent gives an empty string, which a test can check for as
    // well.
    const size_t at = line.find("," + name + "=");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + name.size() + 2;
    // For the last field find gives npos; npos - from is still longer than what is left, so substr
    // runs to the end of the line.
    return line.substr(from, line.find(',', from) - from);
}

}  // namespace

TEST(UdpReceiver, PlaysFormedDatagramsAndJudgesTheirLoss)
{
    struct Case {
        std::string name;
        std::vector<Packet> packets;
        // What the end marker claims, not the length of the list above: it stays 6 when a packet
        // is left out or sent twice.
        uint32_t packets_sent;
        // Beginnings of report lines. Where a time depends on the run the text stops after the
        // size; where the deadline fixes it, the times are written too: slot 200 ms + 300 ms =
        // 500000000 ns shown, 300000000 ns late.
        std::vector<std::string> statuses;  // of frames 1, 2, 3
        std::vector<std::pair<std::string, std::string>> summary;
        // 0 when the verdict passes, 3 when it fails.
        int status;
        // Empty for a case that is to pass; otherwise text the output must hold beside the failed
        // verdict.
        std::string violation;
    };
    // Three frames of two packets at 5 fps, all sent at once: frame 1
    // starts the player, and frames 2 and 3 are there long before their
    // slots (200 and 400 ms later), unless a packet is missing; a missing
    // one makes its frame LOST at its deadline (slot 2 + 300 ms), and frame
    // 3 plays then, 100 ms after its slot.
    const std::vector<Case> cases = {
        {"every packet",
         {{0, 1, 0, 2}, {1, 1, 1, 2}, {2, 2, 0, 2}, {3, 2, 1, 2}, {4, 3, 0, 2}, {5, 3, 1, 2}},
         6,
         {"0,ONTIME,1,2000,", "0,ONTIME,2,2000,", "0,ONTIME,3,2000,"},
         {{"lost", "0"}, {"packets_sent", "6"}, {"packets_received", "6"}, {"packets_lost", "0"}},
         0,
         ""},
        {"packet 3 left out",
         {{0, 1, 0, 2}, {1, 1, 1, 2}, {2, 2, 0, 2}, {4, 3, 0, 2}, {5, 3, 1, 2}},
         6,
         {"0,ONTIME,1,2000,", "0,LOST,2,2000,500000000,300000000", "0,ONTIME,3,2000,500000000,100000000"},
         {{"lost", "1"}, {"packets_received", "5"}, {"packets_lost", "1"}, {"delayed", "0"}},
         3,
         "VIOLATION,stream 0 from 127.0.0.1"},
        {"a duplicate and a swap",
         {{1, 1, 1, 2}, {0, 1, 0, 2}, {2, 2, 0, 2}, {2, 2, 0, 2}, {3, 2, 1, 2}, {4, 3, 0, 2}, {5, 3, 1, 2}},
         6,
         {"0,ONTIME,1,2000,", "0,ONTIME,2,2000,", "0,ONTIME,3,2000,"},
         {{"packets_received", "6"}, {"packets_duplicated", "1"}, {"packets_reordered", "1"},
          {"max_reorder_distance", "1"}, {"packets_lost", "0"}},
         0,
         ""},
    };
    for (const Case& c : cases) {
        const std::string json_path = temp_path("udp-run.json");
        // 5 fps puts the slots 200 ms apart, leaving wide room for a slow machine. With 0%
        // allowed, a single LOST frame is enough to fail the verdict.
        UdpReceiver receiver("5", {"--loss-after", "300ms", "--max-lost", "0%", "--json", json_path});
        ASSERT_NE(receiver.port, 0) << c.name;
        send_all(receiver.port, c.packets, c.packets_sent, 3);
        const ProcessResult result = receiver.child.wait(std::chrono::seconds(20));
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out << result.err;
        // The prefix takes in the three frame lines and the summary of stream 0, hence at least 4
        // lines before frames[3] is read below.
        const std::vector<std::string> frames = lines_with(result.out, "0,");
        ASSERT_GE(frames.size(), 4u) << c.name << "\n" << result.out;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            EXPECT_TRUE(frames[i].starts_with(c.statuses[i])) << c.name << ": " << frames[i];
        }
        const std::string summary = frames[3];
        ASSERT_TRUE(summary.starts_with("0,SUMMARY,frames=3,")) << c.name << ": " << summary;
        for (const auto& [name, value] : c.summary) {
            EXPECT_EQ(field(summary, name), value) << c.name << ": " << name << " in " << summary;
        }
        // The JSON's stream has the same, its packets in a member of their own.
        std::string json = read_file(json_path);
        // Without blanks and newlines the searches below do not depend on how the JSON is
        // indented.
        std::erase_if(json, [](char c) { return c == ' ' || c == '\n'; });
        const size_t packets = json.find("\"packets\":{");
        ASSERT_NE(packets, std::string::npos) << c.name << ": " << json;
        // Cut at the first closing brace, so a "lost" found in this piece is the count of packets
        // and not that of frames. This holds as long as the packets member has no object nested in
        // it.
        const std::string packet_json = json.substr(packets, json.find('}', packets) - packets);
        // The comma at the end keeps a count of 1 from matching 10. It also means the member must
        // not be the last of its object.
        EXPECT_NE(packet_json.find("\"lost\":" + field(summary, "packets_lost") + ","), std::string::npos)
            << c.name << ": " << packet_json;
        EXPECT_NE(packet_json.find("\"received\":" + field(summary, "packets_received") + ","), std::string::npos)
            << c.name << ": " << packet_json;
        EXPECT_NE(json.find("\"lost\":" + field(summary, "lost") + ","), std::string::npos) << c.name << ": " << json;
        if (!c.violation.empty()) {
            EXPECT_NE(result.out.find("VERDICT,fail"), std::string::npos) << c.name;
            EXPECT_NE(result.out.find(c.violation), std::string::npos) << c.name << "\n" << result.out;
            // Written out for the one failing case: 1 / 3 = 33.3333%.
            EXPECT_NE(result.out.find("1 of 3 frames LOST (33.3333%)"), std::string::npos) << result.out;
        } else {
            EXPECT_NE(result.out.find("VERDICT,pass"), std::string::npos) << c.name << "\n" << result.out;
        }
    }
}

TEST(UdpReceiver, AStreamThatFallsSilentHasBrokenOffAndNothingIsAnswered)
{
    UdpReceiver receiver("30", {});
    ASSERT_NE(receiver.port, 0);
    // One socket for everything sent, kept open to the end, so that any answer to any of these
    // datagrams would arrive on it.
    const int fd = connected_socket(receiver.port);
    // A datagram of another program, one that fails its check, and two packets.
    ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
    std::vector<uint8_t> forged(DATAGRAM_HEADER_SIZE + 1000, 0);
    // Starts as a yux datagram does, with its length and version, but the rest of the header is
    // zero. It therefore gets further than "hello" before it is refused.
    forged[0] = 'Y', forged[1] = 'U', forged[2] = 'X', forged[3] = 'U', forged[4] = DATAGRAM_VERSION;
    ASSERT_EQ(::send(fd, forged.data(), forged.size(), 0), static_cast<ssize_t>(forged.size()));
    // frames_sent of 0 leaves out the end marker, so the stream just stops.
    send_all(receiver.port, {{0, 1, 0, 1}, {1, 2, 0, 1}}, 0, 0, fd);
    const ProcessResult result = receiver.child.wait(std::chrono::seconds(20));
    char reply[64];
    // Looked at only once the receiver has exited, when any reply would already be queued.
    // MSG_DONTWAIT returns at once, and EAGAIN says that the queue was empty and not that the
    // socket failed in some other way.
    EXPECT_EQ(::recv(fd, reply, sizeof reply, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
    // The two are "hello" and the forged header; the two real packets are not among them.
    EXPECT_NE(result.err.find("2 datagrams were not yux datagrams: ignored."), std::string::npos) << result.err;
    // A stream that broke off gives 1, apart from the 3 of a failed verdict.
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::vector<std::string> summaries = lines_with(result.out, "0,SUMMARY,");
    ASSERT_EQ(summaries.size(), 1u) << result.out;
    EXPECT_EQ(field(summaries[0], "frames"), "2");
    EXPECT_NE(result.out.find("1 of 1 stream ended without an end marker"), std::string::npos) << result.out;
}

TEST(UdpReceiver, CarriesTheBuiltSendersStream)
{
    UdpReceiver receiver("30", {"--streams", "1"});
    ASSERT_NE(receiver.port, 0);
    // I-frames of about 60 kB: 52 packets of 1200 bytes each, back to back.
    const ProcessResult sender =
        run_process({yux(), "sender", "--udp", "127.0.0.1:" + std::to_string(receiver.port), "--fps", "30",
                     "--bitrate", "3M", "--i-period", "10", "--i-size-multiplier", "5", "--frames", "20"});
    EXPECT_EQ(sender.status, 0) << sender.out << sender.err;
    const ProcessResult result = receiver.child.wait(std::chrono::seconds(20));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const std::vector<std::string> summaries = lines_with(result.out, "0,SUMMARY,");
    ASSERT_EQ(summaries.size(), 1u) << result.out;
    EXPECT_EQ(field(summaries[0], "frames"), "20");
    EXPECT_EQ(field(summaries[0], "lost"), "0");
    EXPECT_EQ(field(summaries[0], "packets_lost"), "0");
    // Compared with each other and not with a number, as the count depends on how the sender
    // splits its frames.
    EXPECT_EQ(field(summaries[0], "packets_sent"), field(summaries[0], "packets_received"));
    // Each frame's sent size is its reported size, frame by frame.
    std::vector<std::string> sent_sizes, played_sizes;
    for (const std::string& line : lines_with(sender.out, "sending frame,")) {
        // Drops the last field of the sender's line, which the receiver's report has no match for.
        sent_sizes.push_back(line.substr(0, line.rfind(',')));
    }
    for (const std::string& line : lines_with(result.out, "0,")) {
        if (line.find(",SUMMARY,") == std::string::npos) {
            // For "0,ONTIME,1,2000,..." the search from 2 finds the comma after the status at 8
            // and the next at 10, so size_at is 11. The frame number is the 11 - 8 - 2 = 1
            // character from 9, and 2000 / 1024 gives "sending frame,1,1kB".
            const size_t size_at = line.find(',', line.find(',', 2) + 1) + 1;
            played_sizes.push_back("sending frame," + line.substr(line.find(',', 2) + 1, size_at - line.find(',', 2) - 2) +
                                   "," + std::to_string(std::stoul(line.substr(size_at)) / 1024) + "kB");
        }
    }
    // Comparing the whole lists also checks the number of frames and their order; sizes agree to
    // the whole kB only.
    EXPECT_EQ(played_sizes, sent_sizes);
}

TEST(UdpReceiver, TakesTcpAndUdpStreamsOnOnePortNumber)
{
    // Whichever comes first is stream 0, and the second, whichever side
    // takes it, ends the run: the other side stops waiting for streams.
    struct Case {
        std::string name;
        // An empty list means TCP, the sender's transport when no option names one.
        std::vector<std::string> first, second;  // sender options before the address
    };
    const std::vector<Case> cases = {
        {"TCP, then UDP", {}, {"--udp"}},
        {"UDP, then TCP", {"--udp"}, {}},
    };
    for (const Case& c : cases) {
        // The third argument replaces the default --udp. The one port read from the "Listening on"
        // line then serves both senders.
        UdpReceiver receiver("30", {"--streams", "2"}, {"--transport", "tcp,udp"});
        ASSERT_NE(receiver.port, 0) << c.name;
        for (const auto& options : {c.first, c.second}) {
            std::vector<std::string> argv = {yux(), "sender"};
            argv.insert(argv.end(), options.begin(), options.end());
            argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(receiver.port), "--fps", "30", "--bitrate", "1M",
                                     "--i-period", "3", "--i-size-multiplier", "2", "--frames", "6"});
            // Each sender runs to its end before the next starts, which fixes the stream numbers:
            // the first is 0, the second 1.
            const ProcessResult sender = run_process(argv);
            EXPECT_EQ(sender.status, 0) << c.name << "\n" << sender.out << sender.err;
        }
        const ProcessResult result = receiver.child.wait(std::chrono::seconds(20));
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.out << result.err;
        const std::vector<std::string> first = lines_with(result.out, "0,SUMMARY,");
        const std::vector<std::string> second = lines_with(result.out, "1,SUMMARY,");
        ASSERT_EQ(first.size(), 1u) << c.name << "\n" << result.out;
        ASSERT_EQ(second.size(), 1u) << c.name << "\n" << result.out;
        // Only a UDP stream's summary counts packets.
        const std::string& udp = c.first.empty() ? second[0] : first[0];
        // The mirror of the choice above: with first empty, TCP came first and is stream 0.
        const std::string& tcp = c.first.empty() ? first[0] : second[0];
        EXPECT_EQ(field(udp, "frames"), "6") << c.name << ": " << udp;
        EXPECT_EQ(field(udp, "packets_lost"), "0") << c.name << ": " << udp;
        EXPECT_EQ(field(tcp, "frames"), "6") << c.name << ": " << tcp;
        // An empty string here means the summary has no such field at all, not that it counted 0.
        EXPECT_EQ(field(tcp, "packets_sent"), "") << c.name << ": " << tcp;
    }
}

TEST(UdpReceiver, EndsASilentStreamAtTheStallTimeout)
{
    // Well under the 3 s a UDP stream is otherwise given: a receiver that
    // kept to those would still be waiting when this one is given up.
    UdpReceiver receiver("30", {"--stall-timeout", "300ms"});
    ASSERT_NE(receiver.port, 0);
    // No end marker, and closing a UDP socket tells the peer nothing, so only the timeout can end
    // this stream.
    send_all(receiver.port, {{0, 1, 0, 1}, {1, 2, 0, 1}}, 0, 0);
    const ProcessResult result = receiver.child.wait(std::chrono::milliseconds(2500));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::vector<std::string> summaries = lines_with(result.out, "0,SUMMARY,");
    ASSERT_EQ(summaries.size(), 1u) << result.out;
    EXPECT_EQ(field(summaries[0], "frames"), "2");
}

TEST(UdpCommandLine, RefusesWhatDoesNotFit)
{
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        // 2 for options refused as they are read, 1 for a run that fails after that.
        int status;
        std::string says;  // on standard error (status 2) or standard output (1)
    };
    // The size of 65508 is one above the most a UDP datagram holds over IPv4: 65535 - 20 bytes of
    // IP header - 8 of UDP header = 65507.
    const std::vector<Case> cases = {
        {"a loss deadline for TCP streams alone", {"receiver", "--headless", "--fps", "30", "--initial-queue-depth",
                                                   "1", "--loss-after", "100ms"}, 2, "--loss-after requires --udp"},
        {"--udp beside --transport", {"receiver", "--udp", "--transport", "tcp,udp", "--headless", "--fps", "30",
                                      "--initial-queue-depth", "1"}, 2, "excludes"},
        {"a transport yux has not", {"receiver", "--transport", "sctp", "--headless", "--fps", "30",
                                     "--initial-queue-depth", "1"}, 2, "--transport"},
        {"a packet size without --udp", {"sender", "127.0.0.1:9", "--fps", "30", "--bitrate", "1M", "--packet-size",
                                         "600"}, 2, "--packet-size requires --udp"},
        {"a packet size above the largest datagram",
         {"sender", "--udp", "127.0.0.1:9", "--fps", "30", "--bitrate", "1M", "--packet-size", "65508"}, 2,
         "--packet-size"},
        {"a packet of its header alone",
         {"sender", "--udp", "127.0.0.1:9", "--fps", "30", "--bitrate", "1M", "--packet-size", "40", "--i-period", "30",
          "--i-size-multiplier", "2"}, 1, "has no room for a frame's bytes"},
        {"a loss deadline of 0", {"receiver", "--udp", "--headless", "--fps", "30", "--initial-queue-depth", "1",
                                  "--loss-after", "0ms"}, 2, "waits at least 1 ns"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {yux()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // A receiver that wrongly accepted its options would sit listening for streams, hence a
        // limit on the run.
        const ProcessResult result = run_process(argv, std::chrono::seconds(10));
        EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.out << result.err;
        EXPECT_NE((c.status == 2 ? result.err : result.out).find(c.says), std::string::npos)
            << c.name << "\n" << result.out << result.err;
    }
}

TEST(UdpAnalyze, ReadsLostFramesOfARecording)
{
    // At 30 fps with --loss-after 100ms: frame 2 given up at 133 ms, then
    // frames 3 and 4 shown at once.
    const std::string path = temp_path("udp-recording.csv");
    {
        std::ofstream out(path);
        // Slots are multiples of 33333333 ns. Frame 2 is given up at 33333333 + 100000000 =
        // 133333333; frame 3, due at 66666666, is then 66666667 late, and frame 4, due at
        // 99999999, is 33333334 late. The block around the stream closes the file before analyze
        // reads it.
        out << "streams,status,frame_number,frame_size_bytes,frame_time_ns,frame_delay_ns\n"
               "Starting stream 0 from 192.0.2.9:5000\n"
               "0,ONTIME,1,2000,0,0\n"
               "0,LOST,2,2000,133333333,100000000\n"
               "0,ONTIME,3,2000,133333333,66666667\n"
               "0,ONTIME,4,2000,133333333,33333334\n";
    }
    struct Case {
        std::string max_lost;
        int status;
    };
    // One of four frames is 25 %: at the limit passes, a hair below it fails.
    for (const Case& c : {Case{"25%", 0}, Case{"24.9999%", 3}}) {
        const ProcessResult result = run_process({yux(), "analyze", path, "--fps", "30", "--max-lost", c.max_lost});
        EXPECT_EQ(result.status, c.status) << c.max_lost << "\n" << result.out << result.err;
        const std::vector<std::string> summaries = lines_with(result.out, "0,SUMMARY,");
        ASSERT_EQ(summaries.size(), 1u) << result.out << result.err;
        EXPECT_EQ(field(summaries[0], "frames"), "4");
        // Frames 3 and 4 count as on time in spite of their delays: the status column decides, and
        // they were only held up by the wait for frame 2.
        EXPECT_EQ(field(summaries[0], "ontime"), "3");
        EXPECT_EQ(field(summaries[0], "delayed"), "0");
        EXPECT_EQ(field(summaries[0], "lost"), "1");
    }
}
