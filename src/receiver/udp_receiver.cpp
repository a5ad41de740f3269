#include "receiver/udp_receiver.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"
#include "common/socket_address.hpp"
#include "analysis/report_lines.hpp"
#include "receiver/stream_metrics.hpp"
#include "receiver/udp_stream_table.hpp"
#include "runtime/completion.hpp"
#include "stream_format/datagram.hpp"
#include "stream_format/frame_format.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace {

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

}  // namespace

std::expected<int, UserEducationError> open_udp_socket(const SocketAddress& listen)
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

std::string udp_bound_address(int fd)
{
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    return address_of(bound);
}

std::optional<uint64_t> StreamNumbers::take()
{
    std::vector<std::function<void()>> told;
    uint64_t number = 0;
    {
        const std::lock_guard lock(mutex_);
        if (limit_ != 0 && opened_ >= limit_) {
            return std::nullopt;
        }
        number = opened_++;
        if (limit_ != 0 && opened_ >= limit_) {
            told.swap(told_);
        }
    }
    for (auto& tell : told) {
        tell();
    }
    return number;
}

bool StreamNumbers::full() const
{
    const std::lock_guard lock(mutex_);
    return limit_ != 0 && opened_ >= limit_;
}

uint64_t StreamNumbers::opened() const
{
    const std::lock_guard lock(mutex_);
    return opened_;
}

void StreamNumbers::on_full(std::function<void()> told)
{
    const std::lock_guard lock(mutex_);
    told_.push_back(std::move(told));
}

namespace {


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
    UdpRun(const ReceiverArgs& args, uint64_t period_ns, UdpHooks hooks)
        : args_(args),
          table_({period_ns, args.initial_queue_depth,
                  args.loss_after_ns.value_or(DEFAULT_LOSS_AFTER_PERIODS * period_ns)}),
          hooks_(std::move(hooks))
    {
    }

    // Every datagram waiting on fd, then every decision they allow.
    void drain(int fd);
    // Decides what the time allows and ends the streams that are done or silent.
    void tick(int64_t now);
    // Ends every stream still open.
    void finish_all(int64_t now);
    // When the next decision is due, at the latest a second from now.
    int64_t next_wake_ns(int64_t now) const;

    size_t open_streams() const { return table_.size(); }
    // The report lines made since the last call, whole, for the run's sink.
    std::string take_lines() { return std::exchange(lines_, std::string()); }
    // The streams that ended since the last call go to their summaries:
    // called once their lines are in the sink, so that a summary line never
    // comes before its stream's frames.
    void hand_over_ended()
    {
        for (StreamRecord& record : ended_records_) {
            hooks_.summaries->stream_ended(std::move(record));
        }
        ended_records_.clear();
    }

    uint64_t opened() const { return opened_; }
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
    // What a stream's report keeps beside its playout.
    struct Reported {
        std::string source;
        StreamRecord record;
        std::shared_ptr<StreamMetrics> metrics;
    };
    void take(Slot& slot, mmsghdr& received, int64_t offset);
    void emit(UdpStream& stream, std::vector<UdpDecision> decisions);
    void end(const UdpStreamKey& key, UdpStream& stream, int64_t now, StreamEnd how);
    // The stream's packet counts so far, for a scrape.
    void publish_packets(UdpStream& stream);

    const ReceiverArgs& args_;
    UdpStreamTable table_;
    UdpHooks hooks_;
    std::map<uint64_t, Reported> reported_;  // by stream number
    uint64_t opened_ = 0;
    uint64_t ended_ = 0;
    uint64_t broken_off_ = 0;
    uint64_t overruns_ = 0;
    uint64_t refused_ = 0;
    std::string line_;
    std::string lines_;
    std::vector<StreamRecord> ended_records_;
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
    UdpStream* stream = nullptr;
    if (auto found = table_.streams().find(key); found != table_.streams().end()) {
        stream = &found->second;
    } else {
        // A new stream takes the run's next number, which TCP streams share;
        // once the run has all its streams, datagrams of others are ignored.
        if (!table_.would_open(key, header->kind)) {
            // Of a stream that has ended (its repeated end markers), or of
            // one more than the table holds (counted there).
            return;
        }
        std::optional<uint64_t> number = hooks_.numbers->take();
        if (!number) {
            return;
        }
        bool opened = false;
        stream = table_.find_or_open(key, header->kind, *number, opened);
        ++opened_;
        lines_ += stream_start_line(stream->number, key.source);
        Reported& reported = reported_[stream->number];
        reported.source = key.source;
        reported.record.stream_idx = stream->number;
        reported.record.source = key.source;
        reported.record.arrivals =
            args_.arrivals_column == ArrivalsColumn::written ? Arrivals::recorded : Arrivals::absent;
        if (args_.metrics) {
            reported.metrics = args_.metrics->open_stream(args_.tag, stream->number, key.source, now_ns());
        }
    }
    stream->last_datagram_ns = arrival;
    stream->playout.take(*header, arrival);
}

void UdpRun::emit(UdpStream& stream, std::vector<UdpDecision> decisions)
{
    if (decisions.empty()) {
        return;
    }
    Reported& reported = reported_.at(stream.number);
    const int64_t start = *stream.playout.start_ns();
    for (const UdpDecision& d : decisions) {
        const uint64_t time_ns = static_cast<uint64_t>(d.playout.shown_ns - start);
        const int64_t arrival_ns = d.arrival_ns - start;
        const uint64_t delay_ns = d.playout.late_ns();
        format_report_line(line_, args_.tag, d.playout.status, stream.number, d.playout.frame_number, d.size_bytes,
                           time_ns, delay_ns);
        if (args_.arrivals_column == ArrivalsColumn::written) {
            append_arrival_column(line_, arrival_ns);
        }
        lines_ += line_;
        // The page hears the decision as the report line says it; its run
        // clock is the decision's moment, as a TCP frame's is its showing.
        if (hooks_.events) {
            const uint64_t run_time_ns =
                d.playout.shown_ns > static_cast<int64_t>(hooks_.run_start_ns)
                    ? static_cast<uint64_t>(d.playout.shown_ns) - hooks_.run_start_ns
                    : 0;
            const Handover handover = hooks_.events->offer(ReceiverEvent{
                reported.source, stream.number, d.playout.frame_number, d.size_bytes, time_ns, delay_ns,
                d.playout.status, run_time_ns});
            if (handover == Handover::closed) {
                hooks_.events.reset();
            } else if (handover == Handover::dropped && reported.metrics) {
                reported.metrics->page_event_missed();
            }
        }
        if (reported.metrics) {
            reported.metrics->played(d.playout, d.size_bytes, static_cast<uint64_t>(d.playout.shown_ns));
        }
        if (hooks_.summaries) {
            reported.record.frames.push_back(
                PlayedFrame{time_ns, delay_ns, arrival_ns, d.size_bytes, d.playout.status, ArrivalClock::kernel});
        }
    }
}

void UdpRun::end(const UdpStreamKey& key, UdpStream& stream, int64_t now, StreamEnd how)
{
    emit(stream, stream.playout.finish(now));
    const StreamReassembly& r = stream.playout.reassembly();
    const PacketCounts& c = r.counts();
    auto found = reported_.find(stream.number);
    Reported reported = std::move(found->second);
    reported_.erase(found);
    if (hooks_.events) {
        ReceiverEvent ended{reported.source, stream.number};
        ended.kind = EventKind::stream_end;
        ended.run_time_ns = now_ns() - hooks_.run_start_ns;
        hooks_.events->offer(std::move(ended));
    }
    if (reported.metrics) {
        reported.metrics->packets(r.packets_lost(), c.packets_duplicated, c.packets_reordered);
        reported.metrics->ended(how, now_ns());
    }
    if (hooks_.summaries) {
        StreamRecord& record = reported.record;
        record.end = how;
        record.packets = PacketFigures{r.packets_sent(),      c.packets_received,  r.packets_lost(),
                                       c.packets_duplicated,  c.packets_reordered, c.max_reorder_distance,
                                       c.packets_refused,     r.jitter().jitter_ns(), r.jitter().p99_ns()};
        ended_records_.push_back(std::move(record));
    }
    table_.close(key);
    ++ended_;
    broken_off_ += how == StreamEnd::broke_off ? 1 : 0;
}

void UdpRun::publish_packets(UdpStream& stream)
{
    if (const auto found = reported_.find(stream.number); found != reported_.end() && found->second.metrics) {
        const StreamReassembly& r = stream.playout.reassembly();
        found->second.metrics->packets(r.packets_lost(), r.counts().packets_duplicated, r.counts().packets_reordered);
    }
}

void UdpRun::tick(int64_t now)
{
    const uint64_t silence_ns = args_.udp_stall_timeout_ns;
    std::vector<UdpStreamKey> ending;
    for (auto& [key, stream] : table_.streams()) {
        emit(stream, stream.playout.advance(now));
        if (args_.metrics) {
            publish_packets(stream);
        }
        if (stream.playout.done() ||
            (silence_ns > 0 && now - stream.last_datagram_ns > static_cast<int64_t>(silence_ns))) {
            ending.push_back(key);
        }
    }
    for (const UdpStreamKey& key : ending) {
        UdpStream& stream = table_.streams().at(key);
        end(key, stream, now, stream.playout.done() ? StreamEnd::marker : StreamEnd::broke_off);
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

int64_t UdpRun::next_wake_ns(int64_t now) const
{
    const int64_t silence_ns = static_cast<int64_t>(args_.udp_stall_timeout_ns);
    int64_t next = now + 1'000'000'000;
    for (auto& [key, stream] : const_cast<UdpStreamTable&>(table_).streams()) {
        if (const auto deadline = stream.playout.next_deadline_ns()) {
            next = std::min(next, *deadline + 1 + static_cast<int64_t>(RECEIVE_PATH_GUARD_NS));
        }
        if (silence_ns > 0) {
            next = std::min(next, stream.last_datagram_ns + silence_ns + 1);
        }
    }
    return std::max(next, now);
}

// Hands the lines to the sink, waiting for room only when it is full.
asio::awaitable<void> write_lines(LineSink& lines, const std::string& text)
{
    if (!text.empty() && !lines.try_write(text)) {
        co_await write_when_room(lines, text);
    }
}

}  // namespace

asio::awaitable<void> receive_udp(int fd, ReceiverArgs args, UdpHooks hooks, std::shared_ptr<UdpOutcome> outcome)
{
    const auto executor = co_await asio::this_coro::executor;
    const asio::cancellation_state stop = co_await asio::this_coro::cancellation_state;
    asio::posix::stream_descriptor socket(executor, fd);
    asio::steady_timer timer(executor);
    const std::shared_ptr<LineSink> lines = hooks.lines;
    const std::shared_ptr<StreamNumbers> numbers = hooks.numbers;
    // Once the run has all its streams, the wait for new datagrams stops
    // as soon as this side's own streams are over. The socket is reached
    // through a pointer that this task clears as it ends.
    auto waiting = std::make_shared<asio::posix::stream_descriptor*>(&socket);
    struct Clears {
        std::shared_ptr<asio::posix::stream_descriptor*> waiting;
        ~Clears() { *waiting = nullptr; }
    } clears{waiting};
    numbers->on_full([waiting, executor] {
        asio::post(executor, [waiting] {
            if (*waiting != nullptr) {
                boost::system::error_code ignored;
                (*waiting)->cancel(ignored);
            }
        });
    });
    const uint64_t period_ns = frame_period_ns(args.fps).value_or(0);
    UdpRun run(args, period_ns, std::move(hooks));
    // The next decision's moment ends the wait for datagrams: the timer
    // cancels the socket's wait. It is set again only when the moment comes
    // earlier than it is set for, or it has gone off (waking early costs a
    // pass, no decision): one wait per wake-up, not two raced against each
    // other, which cost twice the CPU at a hundred thousand datagrams a second.
    int64_t armed_ns = -1;
    for (;;) {
        if (numbers->full() && run.open_streams() == 0) {
            break;
        }
        const int64_t now = static_cast<int64_t>(now_ns());
        const int64_t wake_ns = run.next_wake_ns(now);
        if (armed_ns < 0 || wake_ns < armed_ns || armed_ns <= now) {
            armed_ns = wake_ns;
            timer.expires_at(time_point_of(static_cast<uint64_t>(wake_ns)));
            timer.async_wait([waiting, &armed_ns](const boost::system::error_code& error) {
                if (!error && *waiting != nullptr) {
                    armed_ns = -1;
                    boost::system::error_code ignored;
                    (*waiting)->cancel(ignored);
                }
            });
        }
        (void)co_await socket.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
        const bool stopped = stop.cancelled() != asio::cancellation_type::none;
        // The time is read before the socket is emptied, and a little is
        // taken off it: a datagram the kernel stamped before that moment is
        // in the socket's queue by then, so no frame is given up at a
        // deadline that a packet already received had met.
        const int64_t taken_in = static_cast<int64_t>(now_ns()) - static_cast<int64_t>(RECEIVE_PATH_GUARD_NS);
        run.drain(socket.native_handle());
        run.tick(taken_in);
        if (stopped) {
            break;
        }
        co_await write_lines(*lines, run.take_lines());
        run.hand_over_ended();
    }
    run.finish_all(static_cast<int64_t>(now_ns()));
    const std::string last = run.take_lines();
    if (!last.empty() && !lines->try_write(last)) {
        co_await write_when_room(*lines, last);
    }
    run.hand_over_ended();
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
    outcome->streams = run.opened();
    outcome->broken_off = run.broken_off();
}
