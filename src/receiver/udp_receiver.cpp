#include "receiver/udp_receiver.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"
#include "common/socket_address.hpp"
#include "analysis/report_lines.hpp"
#include "receiver/udp_stream_table.hpp"
#include "runtime/stop_signals.hpp"
#include "stream_format/datagram.hpp"
#include "stream_format/frame_format.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string os_error_text(int error)
{
    return io_error_text(std::error_code(error, std::system_category()));
}

std::string address_of(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return socket_address_text(text, ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return socket_address_text(text, ntohs(v4.sin_port));
}

// The socket bound to listen, stamping each datagram with the kernel's
// receive time and counting the datagrams its full buffer dropped.
std::expected<int, UserEducationError> open_socket(const SocketAddress& listen)
{
    sockaddr_storage address{};
    socklen_t size = 0;
    const bool v6 = listen.ip.find(':') != std::string::npos;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(listen.port);
        ::inet_pton(AF_INET6, listen.ip.c_str(), &a.sin6_addr);
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(listen.port);
        ::inet_pton(AF_INET, listen.ip.c_str(), &a.sin_addr);
        size = sizeof a;
    }
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::unexpected(UserEducationError{"Cannot open a UDP socket: " + os_error_text(errno) + ".",
                                                  "Check the system's limits on open files."});
    }
    const int off = 0, on = 1;
    if (v6) {
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(UserEducationError{
            "Cannot take UDP datagrams on " + socket_address_text(listen) + ": " + os_error_text(error) + ".",
            error == EADDRINUSE ? "Another program holds that UDP port: stop it, or choose another with --listen."
                                : "Choose an address of this machine with --listen, e.g. 0.0.0.0:4462.",
        });
    }
    const int stamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // A burst of a large frame's packets must fit while the loop is away;
    // as root the system's cap (net.core.rmem_max) does not apply.
    const int buffer = 16 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    return fd;
}

// CLOCK_REALTIME (the kernel's stamps) minus the steady clock, read together.
int64_t realtime_offset_ns()
{
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    const uint64_t steady = now_ns();
    return static_cast<int64_t>(uint64_t(real.tv_sec) * 1'000'000'000 + uint64_t(real.tv_nsec) - steady);
}

// How long a datagram may take from the kernel's stamp to the socket's
// queue (the rest of the receive path, on another core).
constexpr uint64_t RECEIVE_PATH_GUARD_NS = 1'000'000;

// Datagrams taken in by one system call.
constexpr unsigned RECEIVE_BATCH = 32;

class UdpRun {
public:
    UdpRun(const ReceiverArgs& args, uint64_t period_ns, std::shared_ptr<RunSummaries> summaries)
        : args_(args),
          table_({period_ns, args.initial_queue_depth,
                  args.loss_after_ns.value_or(DEFAULT_LOSS_AFTER_PERIODS * period_ns)}),
          summaries_(std::move(summaries))
    {
    }

    // Every datagram waiting on fd, then every decision they allow.
    void drain(int fd);
    // Decides what the time allows and ends the streams that are done or silent.
    void tick(int64_t now);
    // Ends every stream still open.
    void finish_all(int64_t now);
    // Milliseconds poll may wait before the next decision is due.
    int wait_ms(int64_t now) const;

    uint64_t ended() const { return ended_; }
    uint64_t broken_off() const { return broken_off_; }
    uint64_t overruns() const { return overruns_; }
    uint64_t refused() const { return refused_; }
    uint64_t beyond_cap() const { return table_.datagrams_refused(); }

private:
    // Where one datagram of a batch is received.
    struct Slot {
        std::vector<uint8_t> bytes = std::vector<uint8_t>(MAX_DATAGRAM_SIZE + 1);
        sockaddr_storage source{};
        iovec piece{};
        alignas(cmsghdr) char control[256];
    };
    void take(Slot& slot, mmsghdr& received, int64_t offset);
    void emit(UdpStream& stream, std::vector<UdpDecision> decisions);
    void end(const UdpStreamKey& key, UdpStream& stream, int64_t now, StreamEnd how);

    const ReceiverArgs& args_;
    UdpStreamTable table_;
    std::shared_ptr<RunSummaries> summaries_;
    std::map<UdpStreamKey, StreamRecord> records_;
    uint64_t next_number_ = 0;
    uint64_t ended_ = 0;
    uint64_t broken_off_ = 0;
    uint64_t overruns_ = 0;
    uint64_t refused_ = 0;
    std::string line_;
    std::vector<Slot> slots_ = std::vector<Slot>(RECEIVE_BATCH);
    std::vector<mmsghdr> messages_ = std::vector<mmsghdr>(RECEIVE_BATCH);
    sockaddr_storage last_source_{};
    socklen_t last_source_size_ = 0;
    std::string last_source_text_;
};

void UdpRun::drain(int fd)
{
    const int64_t offset = realtime_offset_ns();
    for (;;) {
        // Up to a batch of datagrams in one system call.
        for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
            Slot& slot = slots_[i];
            slot.piece = {slot.bytes.data(), slot.bytes.size()};
            msghdr& message = messages_[i].msg_hdr;
            message = {};
            message.msg_name = &slot.source;
            message.msg_namelen = sizeof slot.source;
            message.msg_iov = &slot.piece;
            message.msg_iovlen = 1;
            message.msg_control = slot.control;
            message.msg_controllen = sizeof slot.control;
        }
        const int received = ::recvmmsg(fd, messages_.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < received; ++i) {
            take(slots_[i], messages_[i], offset);
        }
        if (received < static_cast<int>(RECEIVE_BATCH)) {
            return;
        }
    }
}

void UdpRun::take(Slot& slot, mmsghdr& received, int64_t offset)
{
    msghdr& message = received.msg_hdr;
    int64_t arrival = static_cast<int64_t>(now_ns());
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
            timespec stamps[3];
            std::memcpy(stamps, CMSG_DATA(c), sizeof stamps);
            if (stamps[0].tv_sec != 0 || stamps[0].tv_nsec != 0) {
                arrival = static_cast<int64_t>(uint64_t(stamps[0].tv_sec) * 1'000'000'000 +
                                               uint64_t(stamps[0].tv_nsec)) - offset;
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            uint32_t dropped = 0;
            std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
            overruns_ = dropped;
        }
    }
    const auto header = decode_datagram({slot.bytes.data(), received.msg_len});
    if (!header) {
        ++refused_;
        return;
    }
    // Datagrams come in runs from one source: its text is made once a run.
    if (message.msg_namelen != last_source_size_ || std::memcmp(&slot.source, &last_source_, last_source_size_) != 0) {
        last_source_ = slot.source;
        last_source_size_ = message.msg_namelen;
        last_source_text_ = address_of(slot.source);
    }
    const UdpStreamKey key{last_source_text_, header->stream_id};
    bool opened = false;
    UdpStream* stream = table_.find_or_open(key, header->kind, next_number_, opened);
    if (stream == nullptr) {
        // Of a stream that has ended (its repeated end markers), or of one
        // more than the table holds (counted there).
        return;
    }
    if (opened) {
        write_stdout(stream_start_line(stream->number, key.source));
        StreamRecord& record = records_[key];
        record.stream_idx = stream->number;
        record.source = key.source;
        record.arrivals = args_.arrivals_column == ArrivalsColumn::written ? Arrivals::recorded : Arrivals::absent;
    }
    stream->last_datagram_ns = arrival;
    stream->playout.take(*header, arrival);
}

void UdpRun::emit(UdpStream& stream, std::vector<UdpDecision> decisions)
{
    if (decisions.empty()) {
        return;
    }
    StreamRecord* record = nullptr;
    for (auto& [key, value] : records_) {
        if (value.stream_idx == stream.number) {
            record = &value;
        }
    }
    const int64_t start = *stream.playout.start_ns();
    for (const UdpDecision& d : decisions) {
        const uint64_t time_ns = static_cast<uint64_t>(d.playout.shown_ns - start);
        const int64_t arrival_ns = d.arrival_ns - start;
        format_report_line(line_, args_.tag, d.playout.status, stream.number, d.playout.frame_number, d.size_bytes,
                           time_ns, d.playout.late_ns());
        if (args_.arrivals_column == ArrivalsColumn::written) {
            append_arrival_column(line_, arrival_ns);
        }
        write_stdout(line_);
        if (record) {
            record->frames.push_back(
                PlayedFrame{time_ns, d.playout.late_ns(), arrival_ns, d.size_bytes, d.playout.status, ArrivalClock::kernel});
        }
    }
}

void UdpRun::end(const UdpStreamKey& key, UdpStream& stream, int64_t now, StreamEnd how)
{
    emit(stream, stream.playout.finish(now));
    const StreamReassembly& r = stream.playout.reassembly();
    const PacketCounts& c = r.counts();
    auto found = records_.find(key);
    StreamRecord record = std::move(found->second);
    records_.erase(found);
    record.end = how;
    record.packets = PacketFigures{r.packets_sent(),      c.packets_received,  r.packets_lost(),
                                   c.packets_duplicated,  c.packets_reordered, c.max_reorder_distance,
                                   c.packets_refused,     r.jitter().jitter_ns(), r.jitter().p99_ns()};
    summaries_->stream_ended(std::move(record));
    table_.close(key);
    ++ended_;
    broken_off_ += how == StreamEnd::broke_off ? 1 : 0;
}

void UdpRun::tick(int64_t now)
{
    std::vector<UdpStreamKey> ending;
    for (auto& [key, stream] : table_.streams()) {
        emit(stream, stream.playout.advance(now));
        if (stream.playout.done() || now - stream.last_datagram_ns > static_cast<int64_t>(UDP_SILENCE_NS)) {
            ending.push_back(key);
        }
    }
    for (const UdpStreamKey& key : ending) {
        UdpStream& stream = table_.streams().at(key);
        end(key, stream, now, stream.playout.done() ? StreamEnd::marker : StreamEnd::broke_off);
        if (args_.streams > 0 && ended_ >= args_.streams) {
            return;
        }
    }
}

void UdpRun::finish_all(int64_t now)
{
    while (!table_.streams().empty()) {
        auto it = table_.streams().begin();
        const UdpStreamKey key = it->first;
        end(key, it->second, now, StreamEnd::broke_off);
    }
}

int UdpRun::wait_ms(int64_t now) const
{
    int64_t next = now + static_cast<int64_t>(UDP_SILENCE_NS);
    for (auto& [key, stream] : const_cast<UdpStreamTable&>(table_).streams()) {
        if (const auto deadline = stream.playout.next_deadline_ns()) {
            next = std::min(next, *deadline + 1 + static_cast<int64_t>(RECEIVE_PATH_GUARD_NS));
        }
        next = std::min(next, stream.last_datagram_ns + static_cast<int64_t>(UDP_SILENCE_NS) + 1);
    }
    const int64_t wait = next - now;
    return wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>((wait + 999'999) / 1'000'000, 1000));
}

}  // namespace

std::expected<HeadlessRun, UserEducationError> run_headless_udp(ReceiverArgs args, FreezeRule freezes,
                                                                PlotSeries plots)
{
    const uint64_t period_ns = args.fps.period_ns();
    auto socket = open_socket(args.listen);
    if (!socket) {
        return std::unexpected(std::move(socket.error()));
    }
    Descriptor udp(*socket);
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(udp.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
    write_stderr("Listening on " + address_of(bound) + "\n");
    write_stdout(args.arrivals_column == ArrivalsColumn::written ? REPORT_HEADER_WITH_ARRIVALS : REPORT_HEADER);

    // The stop signals wake the loop through an event descriptor.
    Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    StopSignals signals(io.get_executor(), [fd = wake.fd()](int) {
        const uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
    });
    std::jthread signal_thread([&io] { io.run(); });

    auto summaries = std::make_shared<RunSummaries>(args.tag, period_ns, freezes, nullptr, plots);
    UdpRun run(args, period_ns, summaries);
    bool stopped = false;
    while (!stopped && (args.streams == 0 || run.ended() < args.streams)) {
        pollfd fds[2] = {{udp.fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        (void)::poll(fds, 2, run.wait_ms(static_cast<int64_t>(now_ns())));
        if (fds[1].revents & POLLIN) {
            stopped = true;
        }
        // The time is read before the socket is emptied, and a little is
        // taken off it: a datagram the kernel stamped before that moment is
        // in the socket's queue by then, so no frame is given up at a
        // deadline that a packet already received had met.
        const int64_t taken_in = static_cast<int64_t>(now_ns()) - static_cast<int64_t>(RECEIVE_PATH_GUARD_NS);
        run.drain(udp.fd());
        run.tick(taken_in);
    }
    run.finish_all(static_cast<int64_t>(now_ns()));
    if (run.overruns() > 0) {
        write_stderr("The UDP receive buffer overran: the kernel dropped " + std::to_string(run.overruns()) +
                     " datagrams before yux read them (counted as lost).\n");
    }
    if (run.refused() > 0) {
        write_stderr(std::to_string(run.refused()) + " datagrams were not yux datagrams: ignored.\n");
    }
    if (run.beyond_cap() > 0) {
        write_stderr(std::to_string(run.beyond_cap()) + " datagrams of streams beyond the " +
                     std::to_string(MAX_UDP_STREAMS) + " taken at a time were ignored.\n");
    }
    guard.reset();
    io.stop();
    HeadlessRun result;
    result.streams = summaries->finish();
    if (run.broken_off() > 0) {
        const std::string count = std::to_string(run.broken_off()) + " of " + std::to_string(run.ended());
        result.incomplete = UserEducationError{
            count + (run.ended() == 1 ? " stream" : " streams") +
                " ended without an end marker: the sender stopped, the run was stopped, or the path fell "
                "silent for " + std::to_string(UDP_SILENCE_NS / 1'000'000'000) +
                " s. The frames that arrived are reported above.",
            "Check that every sender ran to its last frame (its summary line), and that nothing between the "
            "devices drops its datagrams.",
        };
    }
    return result;
}
