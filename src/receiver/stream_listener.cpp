#include "receiver/stream_listener.hpp"
#include "stream_format/frame_format.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"
#include "receiver/frame_reader.hpp"
#include "receiver/playout_clock.hpp"
#include "receiver/udp_receiver.hpp"
#include "analysis/report_lines.hpp"
#include "runtime/completion.hpp"
#include "runtime/listener.hpp"
#include "runtime/task_failure.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <exception>
#include <thread>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using AllEnded = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {

std::string address_text(const tcp::endpoint& endpoint)
{
    return socket_address_text(endpoint.address().to_string(), endpoint.port());
}

// Reads a stream and leaves how it ended in outcome, for the run's count.
asio::awaitable<void> read_stream(tcp::socket connection, std::shared_ptr<FrameChannel> frames, std::string label,
                                  uint64_t stall_timeout_ns, std::shared_ptr<ReadOutcome> outcome,
                                  HandoverProbe on_hand_over)
{
    *outcome = co_await read_frames(std::move(connection), std::move(frames), std::move(label), stall_timeout_ns,
                                    std::move(on_hand_over));
}

// The probe of one stream's side of its channel; none without the run's.
HandoverProbe side_probe(const std::function<void(uint64_t, ChannelSide)>& probe, uint64_t stream_idx)
{
    if (!probe) {
        return nullptr;
    }
    return [probe, stream_idx](ChannelSide side) { probe(stream_idx, side); };
}

// How long the listener waits before it tries to accept again when the
// system had no descriptor or memory for a connection.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

bool is_resource_shortage(const boost::system::error_code& error)
{
    return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// This machine's interface addresses, as literal IPs; none when the system
// cannot list them.
std::vector<std::string> interface_ips()
{
    std::vector<std::string> ips;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return ips;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // A link that is down or has no carrier reaches no sender.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const int family = entry->ifa_addr->sa_family;
        const void* raw = nullptr;
        if (family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        }
        if (raw != nullptr && ::inet_ntop(family, raw, text, sizeof text) != nullptr) {
            ips.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return ips;
}

// A stream task's failure (or how its stream broke off) is said at once.
void describe_on_stderr(const std::exception_ptr& failure)
{
    write_stderr(describe_failure(failure) + "\n");
}

// Refuses what cannot play, binds args.listen and says where: "Listening
// on ADDRESS" (the real port) on standard error, so that a script can read
// the port it got, and the state to observer either way.
// What a run listens with: a TCP acceptor, a UDP socket on the same port
// number, or both, as args.transports asks.
struct Listening {
    std::optional<tcp::acceptor> acceptor;
    int udp_fd = -1;
};

// The UDP socket on the port number the TCP acceptor got (port 0 picks one
// for both), or on args.listen alone.
std::expected<int, UserEducationError> open_udp_beside(const ReceiverArgs& args, const std::optional<tcp::acceptor>& tcp)
{
    SocketAddress address = args.listen;
    if (tcp) {
        boost::system::error_code error;
        address.port = tcp->local_endpoint(error).port();
    }
    return open_udp_socket(address);
}

std::expected<Listening, UserEducationError> start_listening(const asio::any_io_executor& executor,
                                                            const ReceiverArgs& args,
                                                            const ReceiverStateObserver& observer)
{
    const auto refuse = [&](ListenState state, UserEducationError failure) {
        if (observer) {
            observer(ReceiverState{state, socket_address_text(args.listen), report_text(failure)});
        }
        return std::unexpected(std::move(failure));
    };
    Listening listening;
    if (args.transports != ReceiverTransports::udp) {
        auto listener = bind_listener(executor, args.listen);
        if (!listener) {
            write_stderr("Cannot listen on " + socket_address_text(args.listen) + ": " +
                         io_error_text(listener.error()) + "\n");
            return refuse(listener.error() == asio::error::address_in_use ? ListenState::port_busy
                                                                           : ListenState::failed,
                          listen_failure(args.listen, listener.error()));
        }
        stamp_arrivals(listener->native_handle());
        listening.acceptor.emplace(std::move(*listener));
    }
    if (args.transports != ReceiverTransports::tcp) {
        auto udp = open_udp_beside(args, listening.acceptor);
        if (!udp) {
            write_stderr(udp.error().what_happened + "\n");
            const bool busy = udp.error().how_to_solve.starts_with("Another program holds");
            return refuse(busy ? ListenState::port_busy : ListenState::failed, std::move(udp.error()));
        }
        listening.udp_fd = *udp;
    }
    boost::system::error_code error;
    std::string bound_text;
    SocketAddress bound_address;
    if (listening.acceptor) {
        const tcp::endpoint bound = listening.acceptor->local_endpoint(error);
        bound_text = address_text(bound);
        bound_address = SocketAddress{bound.address().to_string(), bound.port()};
    } else {
        bound_text = udp_bound_address(listening.udp_fd);
        bound_address = SocketAddress{args.listen.ip, parse_socket_address(bound_text).value_or(args.listen).port};
    }
    // 0.0.0.0 is no address a sender elsewhere can use: this machine's are
    // named beside it, on a line of their own, so that the "Listening on"
    // line keeps the form scripts read the port from.
    const std::vector<std::string> reachable = reachable_addresses(bound_address, interface_ips());
    write_stderr("Listening on " + bound_text + "\n" + (reachable.empty() ? "" : reachable_line(reachable) + "\n"));
    if (observer) {
        observer(ReceiverState{ListenState::listening, bound_text, "", reachable});
    }
    return listening;
}

}  // namespace

asio::awaitable<std::expected<RunOutcome, UserEducationError>> server(ReceiverArgs args, ServerHooks hooks)
{
    const auto executor = co_await asio::this_coro::executor;
    auto listener = start_listening(executor, args, hooks.observer);
    if (!listener) {
        co_return pass_up(listener);
    }
    // Shared with the UDP side's thread, which may end the wait for
    // connections (on this strand) when it takes the run's last stream.
    const auto acceptor = std::make_shared<std::optional<tcp::acceptor>>(std::move(listener->acceptor));
    const uint64_t run_start_ns = now_ns();
    boost::system::error_code error;
    const std::shared_ptr<LineSink> lines = hooks.lines ? hooks.lines : stdout_sink();
    co_await write_when_room(*lines, report_header(args.arrivals_column, args.send_time_columns));
    const std::shared_ptr<TaskGroup> group =
        hooks.stream_tasks ? hooks.stream_tasks : std::make_shared<TaskGroup>(executor);
    // The UDP side runs on a thread of its own, as one task of the group:
    // a burst of datagrams wakes that thread alone, not the pool's workers
    // one after the other. Joined once the task has ended; declared before
    // the stop below, which must come first however the run ends.
    std::shared_ptr<asio::io_context> udp_io;
    std::optional<std::jthread> udp_thread;
    // However the run ends, cancelled included, its streams end with it.
    struct StopsStreams {
        std::shared_ptr<TaskGroup> group;
        ~StopsStreams() { group->stop_all(); }
    } stops_streams{group};

    // How the streams ended, told on this strand as each task ends: a run
    // keeps nothing of a stream that has ended but these counts (and, with
    // summaries, its figures).
    struct Tally {
        explicit Tally(const asio::any_io_executor& executor) : all_ended(executor, 1) {}
        size_t running = 0;
        uint64_t open_connections = 0;  // readers running
        bool accepting = true;
        uint64_t incomplete_streams = 0;
        std::optional<UserEducationError> first_failure;
        AllEnded all_ended;
    };
    auto tally = std::make_shared<Tally>(executor);
    // read: how the stream's reader ended (none for its clock), set by the
    // reader before the task ends.
    // placed: the stream's place on its worker, held until both its tasks
    // have ended.
    const auto on_end = [tally](std::shared_ptr<ReadOutcome> read, std::shared_ptr<void> placed) {
        return [tally, read, placed](std::exception_ptr failure) {
            if (read) {
                --tally->open_connections;
            }
            if (read && !failure && read->end == ReadEnd::broke_off) {
                // The peer's doing: one line that says how far it came and why.
                write_stderr(read->why + "\n");
                ++tally->incomplete_streams;
            }
            if (failure) {
                describe_on_stderr(failure);
                if (!tally->first_failure) {
                    // Appended, not "(" + text + ")": g++ 12 warns falsely on that here.
                    std::string text = "(";
                    text += describe_failure(failure);
                    text += ')';
                    tally->first_failure = task_failure(text);
                }
            }
            if (--tally->running == 0 && !tally->accepting) {
                tally->all_ended.try_send(boost::system::error_code{});
            }
        };
    };

    RunOutcome outcome;
    // Stream numbers for both sides; the UDP side's task is one of the run's.
    const auto numbers = std::make_shared<StreamNumbers>(args.streams);
    const auto udp_outcome = std::make_shared<UdpOutcome>();
    // A UDP stream that takes the run's last number ends the wait for
    // connections.
    if (*acceptor) {
        numbers->on_full([acceptor, executor] {
            asio::post(executor, [acceptor] {
                boost::system::error_code ignored;
                if (*acceptor) {
                    (*acceptor)->cancel(ignored);
                }
            });
        });
    }
    if (listener->udp_fd >= 0) {
        UdpHooks udp_hooks{hooks.events, hooks.summaries, lines, numbers, run_start_ns};
        tally->running += 1;
        // The task holds the context's work until it ends; run then returns.
        udp_io = std::make_shared<asio::io_context>(1);
        group->start(udp_io->get_executor(), receive_udp(listener->udp_fd, args, std::move(udp_hooks), udp_outcome),
                     on_end(nullptr, nullptr));
        udp_thread.emplace([udp_io] { udp_io->run(); });
    }
    bool shortage_said = false;
    bool cap_said = false;
    for (; *acceptor && !numbers->full();) {
        // The peer's address as the accept saw it: asking the socket later
        // fails for a peer that has already reset.
        tcp::endpoint peer_endpoint;
        // The connection is accepted onto the worker its stream will run on.
        const StreamWorkers::Placement placement = hooks.workers->place();
        auto next =
            co_await ((*acceptor)->async_accept(placement.executor, peer_endpoint, use_tuple) || group->wait_stopped());
        if (next.index() != 0) {
            break;
        }
        auto [accept_error, connection] = std::move(std::get<0>(next));
        if (accept_error && is_resource_shortage(accept_error)) {
            // Out of descriptors or kernel memory: the streams already in go
            // on, and accepting starts again as some of them end. Said once
            // each time it happens, and never silently given up.
            if (!shortage_said) {
                // Every shortage is an errno value: told in the system's words.
                const std::error_code shortage(accept_error.value(), std::system_category());
                write_stderr("Cannot accept more connections for now: " + io_error_text(shortage) +
                             "; accepting again as streams end\n");
                shortage_said = true;
            }
            asio::steady_timer pause(executor, ACCEPT_RETRY);
            auto waited = co_await (pause.async_wait(use_tuple) || group->wait_stopped());
            if (waited.index() != 0) {
                break;
            }
            continue;
        }
        if (accept_error) {
            break;
        }
        shortage_said = false;
        if (tally->open_connections >= args.max_open_streams) {
            // Refused at once, so that a sender learns it now, rather than
            // streaming into a backlog that is never read.
            connection.close(error);
            ++outcome.refused_connections;
            if (!cap_said) {
                write_stderr("Refusing new connections: " + std::to_string(args.max_open_streams) +
                             " streams are open, the most this receiver takes at once; accepting again as "
                             "streams end\n");
                cap_said = true;
            }
            continue;
        }
        cap_said = false;
        const std::optional<uint64_t> number = numbers->take();
        if (!number) {
            // The UDP side took the last stream as this connection came.
            connection.close(error);
            break;
        }
        const uint64_t stream_idx = *number;
        const std::string peer = address_text(peer_endpoint);
        co_await write_when_room(*lines, stream_start_line(stream_idx, peer));

        auto frames = std::make_shared<FrameChannel>(placement.executor, 1);
        PlayoutClockArgs clock_args{args.tag,        peer,          args.fps,
                                    args.initial_queue_depth, stream_idx,    hooks.summaries,
                                    args.arrivals_column,     args.coarse_margin_ns, QueueLimits{}, lines,
                                    run_start_ns};
        clock_args.send_time_columns = args.send_time_columns;
        clock_args.on_hand_over = side_probe(hooks.on_hand_over, stream_idx);
        if (args.metrics) {
            clock_args.metrics = args.metrics->open_stream(args.tag, stream_idx, peer, now_ns());
        }
        tally->running += 2;
        ++tally->open_connections;
        // A stream's reader and clock run on one worker's thread, alone on
        // its io_context: a batch handed over runs the clock on the thread
        // that read it, and their timers fire there, never waking another.
        group->start(placement.executor, play_out(std::move(clock_args), frames, hooks.events),
                     on_end(nullptr, placement.hold));
        auto read = std::make_shared<ReadOutcome>();
        group->start(placement.executor,
                     read_stream(std::move(connection), frames,
                                 "stream " + std::to_string(stream_idx) + " from " + peer, args.stall_timeout_ns,
                                 read, side_probe(hooks.on_hand_over, stream_idx)),
                     on_end(read, placement.hold));
    }
    if (outcome.refused_connections > 0) {
        write_stderr("Refused " + std::to_string(outcome.refused_connections) +
                     (outcome.refused_connections == 1 ? " connection" : " connections") + " while " +
                     std::to_string(args.max_open_streams) + " streams were open\n");
    }
    // Later connections are refused at once rather than left in the backlog,
    // where a sender would stream into nowhere until this run ends.
    if (*acceptor) {
        (*acceptor)->close(error);
    }
    // This run's own hold on the page's backlog goes now: only the clocks
    // still offer to it.
    hooks.events.reset();

    // Every stream is waited for; the first failure is the one reported.
    tally->accepting = false;
    if (tally->running > 0) {
        (void)co_await tally->all_ended.async_receive(use_tuple);
    }
    if (udp_thread) {
        udp_thread.reset();
    }
    outcome.streams = numbers->opened();
    outcome.incomplete_streams = tally->incomplete_streams + udp_outcome->broken_off;
    outcome.udp_streams = udp_outcome->streams;
    if (tally->first_failure) {
        co_return std::unexpected(std::move(*tally->first_failure));
    }
    co_return outcome;
}
