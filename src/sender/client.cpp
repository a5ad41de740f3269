#include "sender/client.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"
#include "common/second_sleep.hpp"
#include "common/wall_clock.hpp"
#include "sender/bitrate.hpp"
#include "sender/connection.hpp"
#include "common/duration_text.hpp"
#include "sender/departure_ledger.hpp"
#include "sender/pacing.hpp"
#include "sender/send_account.hpp"
#include "sender/sender_report.hpp"
#include "sender/stop_request.hpp"
#include "sender/stream_write.hpp"
#include "sender/table_source.hpp"
#include "sender/transmit_stamps.hpp"
#include "stream_format/frame_format.hpp"
#include "stream_format/send_block.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>
#include <memory>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/tcp.h>
#include <netinet/in.h>

char* write_sending_frame_line(char* out, uint64_t frame_number, uint32_t size_bytes, uint64_t elapsed_ns)
{
    static constexpr char PREFIX[] = "sending frame,";
    std::memcpy(out, PREFIX, sizeof PREFIX - 1);
    out += sizeof PREFIX - 1;
    out = std::to_chars(out, out + 20, frame_number).ptr;
    *out++ = ',';
    out = std::to_chars(out, out + 20, size_bytes / 1024).ptr;
    std::memcpy(out, "kB,", 3);
    out = write_duration(out + 3, elapsed_ns);
    *out++ = '\n';
    return out;
}

namespace {

// The time a frame's bookkeeping may take out of the next frame's margin:
// its line handed over and a few transmit stamps read, some microseconds.
// With less left before the next send time, the bookkeeping waits until
// that frame is written.
constexpr uint64_t CATCH_UP_ROOM_NS = 100'000;

// Every byte of block from a generator seeded by the system.
void fill_random(uint8_t* block, size_t size)
{
    std::mt19937_64 engine(std::random_device{}());
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint64_t word = engine();
        std::memcpy(block + i, &word, 8);
    }
    const uint64_t word = engine();
    std::memcpy(block + i, &word, size - i);
}

// TCP's own account of the connection: one getsockopt, no allocation.
// Zeros where the kernel says nothing.
TcpFigures tcp_figures(int fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return {};
    }
    return TcpFigures{info.tcpi_rtt,           info.tcpi_rttvar,         info.tcpi_snd_cwnd,
                      info.tcpi_total_retrans, info.tcpi_delivery_rate, info.tcpi_notsent_bytes};
}

// Which source the table was built from; more than one was refused before.
TableKind table_kind_of(const FrameTableArgs& args)
{
    if (args.script) {
        return TableKind::script;
    }
    if (args.file) {
        return TableKind::file;
    }
    return TableKind::model;
}

// Sleeps until the monotonic clock reads deadline_ns, or until a stop
// signal comes (one that comes just before the sleep begins is seen after
// it: at most a frame period later).
void sleep_until_ns(uint64_t deadline_ns)
{
    timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000), static_cast<long>(deadline_ns % 1'000'000'000)};
    while (stop_signal() == 0 && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Frames written and not yet acknowledged that the account follows; past
// it the oldest goes unstamped. 1 MiB, reserved once.
constexpr size_t FRAMES_AWAITING_STAMPS = 65536;

// How long the end of a stream waits for the next stamp of its last frames.
constexpr uint64_t ACKNOWLEDGEMENT_IDLE_NS = 3'000'000'000;

UserEducationError stall_report(uint64_t stall_timeout_ns, uint32_t frames_sent, uint32_t frames)
{
    char duration[MAX_DURATION_TEXT];
    const std::string stall(duration, write_duration(duration, stall_timeout_ns));
    return UserEducationError{
        "The receiver took no byte of the stream for " + stall + " (--stall-timeout): the stream ends as broken, "
            "after " + std::to_string(frames_sent) + " of " + std::to_string(frames) + " frames.",
        "Make sure that the receiver runs and reads, and that the link to it is up. Give --stall-timeout a longer "
        "duration, or 0 to wait for ever.",
    };
}

// said names the stream when several run ("Stream 3: "), else nothing.
SenderOutcome stopped(int signal_number, uint32_t frames_sent, uint32_t frames, const std::string& said)
{
    write_stderr(said + "Stopped by " + stop_signal_name(signal_number) + " after " + std::to_string(frames_sent) +
                 " of " + std::to_string(frames) + " frames: the stream ends without its end-of-stream marker.\n");
    return SenderOutcome{SenderEnd::stopped, signal_number};
}

// What stops a table from being sent at all, caught before
// anything is connected or sent.
std::expected<void, UserEducationError> check_streamable(const FrameTable& table)
{
    if (table.empty()) {
        return std::unexpected(UserEducationError{
            "The frame size table is empty: there is no frame size to send.",
            "Give --frame-table a file with at least one number, or make the --script-frame-table script "
            "return at least one size.",
        });
    }
    if (table.min_frame_size() < FRAME_METADATA_SIZE) {
        return std::unexpected(UserEducationError{
            "The size table gives a frame of " + std::to_string(table.min_frame_size()) + " bytes, less than the " +
                std::to_string(FRAME_METADATA_SIZE) + " bytes that every frame needs for its length, magic and index.",
            "Raise --bitrate or lower --fps. In a --frame-table file or a --script-frame-table script, use finite "
            "positive numbers of similar size: 0, negative numbers, nan and inf give empty frames, and so do "
            "numbers so large that their sum overflows (above about 1e308).",
        });
    }
    if (table.max_frame_size() > MAX_FRAME_SIZE) {
        return std::unexpected(UserEducationError{
            "The largest frame of the size table is " + std::to_string(table.max_frame_size()) +
                " bytes, more than the " + std::to_string(MAX_FRAME_SIZE) +
                " bytes a receiver takes in one frame; it would lose the stream.",
            "Lower --bitrate, raise --fps, or use a flatter size table (a smaller --i-size-multiplier, or less "
            "spread in --frame-table or --script-frame-table).",
        });
    }
    return {};
}

// What every stream of a run shares: the table, the schedule, its margin
// and how a write may wait.
struct StreamPlan {
    const FrameTable& table;
    uint32_t frames = 0;
    uint64_t period_ns = 0;
    uint64_t sleep_margin_ns = 0;
    uint64_t stall_timeout_ns = 0;
    // What each frame's send block says of the stream.
    uint64_t fps = 0;
    uint64_t bitrate_bps = 0;
    TableKind table_kind = TableKind::model;
    size_t block_size_bytes = 0;  // of each stream's payload block
    SendBlockWriting send_block = SendBlockWriting::written;
};

// One stream: its connection, its own payload block (each frame rewrites the
// block's first bytes, so streams on other threads cannot share one), and
// what it did.
struct StreamRun {
    uint32_t stream = 0;
    std::string tag;  // "3," before each of its lines, or nothing
    Socket connection;
    std::unique_ptr<uint8_t[]> block;
    // Made before the stream starts, like the block: a megabyte taken and
    // touched after the start would make the first frame late.
    WriteStamps stamps = WriteStamps::none;
    DepartureLedger ledger{1};
    SendAccount account;
    std::optional<SenderOutcome> stop;  // set when a stop signal ended it
    // TCP's own account: each frame's smoothed RTT (µs, in the same fixed
    // histogram as lateness) and the retransmissions when the stream ended.
    SendAccount rtt_us;
    uint32_t retransmissions = 0;
    std::optional<UserEducationError> failure;
    std::exception_ptr fatal;
};

// The stream's SUMMARY line: its timing account, then TCP's.
std::string stream_line(const StreamRun& run)
{
    std::string line = run.account.line();
    line.pop_back();
    line += ",retransmissions=" + std::to_string(run.retransmissions);
    line += ",rtt_p50_us=" + std::to_string(run.rtt_us.late_percentile_ns(50));
    line += ",rtt_p99_us=" + std::to_string(run.rtt_us.late_percentile_ns(99));
    line += '\n';
    return line;
}

// The stream's frames and its end-of-stream marker, each frame at
// stream_start + n × period; prints its frame lines and, however it ends,
// its account.
void send_stream(StreamRun& run, const StreamPlan& plan, uint64_t stream_start)
{
    const FrameTable& table = plan.table;
    const uint64_t sleep_margin_ns = plan.sleep_margin_ns;
    const uint32_t start_index = table.start_index();
    uint8_t* const block = run.block.get();
    const int fd = run.connection.fd();
    const bool stamped = run.stamps == WriteStamps::per_write;
    SendAccount& account = run.account;
    DepartureLedger& ledger = run.ledger;
    const WriteWaits waits{plan.stall_timeout_ns, run.stamps, &ledger, &account};
    const std::string said = run.tag.empty() ? std::string() : "Stream " + std::to_string(run.stream) + ": ";
    char line[MAX_SENDING_FRAME_LINE + 16];
    run.tag.copy(line, run.tag.size());
    char* const line_body = line + run.tag.size();
    // Every way out before the last frame still gets the account of what
    // was sent before it, with the stamps already come.
    auto summary = [&] {
        if (stamped) {
            read_transmit_stamps(fd, ledger, account);
        }
        run.retransmissions = tcp_figures(fd).total_retransmissions;
        write_stdout(run.tag + stream_line(run));
    };
    auto broken = [&](const WriteOutcome& outcome, uint32_t frames_sent) {
        summary();
        if (outcome.end == WriteEnd::stopped) {
            run.stop = stopped(stop_signal(), frames_sent, plan.frames, said);
        } else if (outcome.end == WriteEnd::stalled) {
            run.failure = stall_report(plan.stall_timeout_ns, frames_sent, plan.frames);
        } else {
            run.failure = io_failure(outcome.error);
        }
    };
    // A staggered stream starts after the others: its elapsed times count
    // from its own start, which must not lie ahead of the clock.
    if (now_ns() + sleep_margin_ns < stream_start) {
        sleep_until_ns(stream_start - sleep_margin_ns);
    }
    while (now_ns() < stream_start && stop_signal() == 0) {
    }
    // Send times go into the block on the wall clock, which the receiver's
    // kernel stamps arrivals on; due times are the schedule's, mapped once.
    const uint64_t wall_minus_steady = wall_clock_ns() - now_ns();
    SendBlock send_block;
    send_block.fps = plan.fps;
    send_block.bitrate_bps = plan.bitrate_bps;
    send_block.table_kind = plan.table_kind;
    // The random bytes a block overwrites, put back for frames too short to
    // carry one: their payload stays a prefix of the stream's random block.
    uint8_t filler[SEND_BLOCK_SIZE] = {};
    const size_t block_room =
        plan.block_size_bytes > FRAME_METADATA_SIZE ? plan.block_size_bytes - FRAME_METADATA_SIZE : 0;
    std::memcpy(filler, block + FRAME_METADATA_SIZE, std::min<size_t>(block_room, SEND_BLOCK_SIZE));
    bool block_written = false;
    uint64_t stream_bytes = 0;
    // A frame's line and the transmit stamps its write brings are taken in
    // after the next frame's first wake-up, while that frame's margin is
    // still ahead, not right after the write: the thread then sleeps as soon
    // as its bytes are with the kernel, and a reader they woke on this
    // processor runs at once instead of after this bookkeeping.
    size_t pending_line_bytes = 0;
    auto catch_up = [&] {
        if (pending_line_bytes > 0) {
            write_stdout(std::string_view(line, pending_line_bytes));
            pending_line_bytes = 0;
        }
        if (stamped) {
            read_transmit_stamps(fd, ledger, account);
        }
    };
    for (uint32_t n = 0; n < plan.frames; ++n) {
        const uint32_t size = table.frame_size(start_index + n);
        if (size < FRAME_METADATA_SIZE) {
            // check_streamable refused such tables before connecting.
            throw FatalError("Frame too small! Cannot fit metadata!");
        }
        encode_metadata(block, size, n);
        const uint64_t send_time = uint64_t{n} * plan.period_ns;
        const uint64_t due_ns = stream_start + send_time;
        const bool accounted = plan.send_block == SendBlockWriting::written;
        const bool carries_block = accounted && size >= MIN_FRAME_SIZE_WITH_BLOCK;
        if (!carries_block && block_written) {
            std::memcpy(block + FRAME_METADATA_SIZE, filler, std::min<size_t>(block_room, SEND_BLOCK_SIZE));
            block_written = false;
        }
        // Absolute deadlines: a late frame never shifts the ones after it.
        if (now_ns() - stream_start + sleep_margin_ns < send_time) {
            const uint64_t planned_wake_ns = due_ns - sleep_margin_ns;
            sleep_until_ns(planned_wake_ns);
            const uint64_t woke_ns = now_ns();
            const uint64_t woke_late_ns = woke_ns > planned_wake_ns ? woke_ns - planned_wake_ns : 0;
            if (woke_ns + CATCH_UP_ROOM_NS < due_ns) {
                catch_up();
            }
            if (const auto again = second_sleep_until_ns(due_ns, now_ns(), woke_late_ns)) {
                sleep_until_ns(*again);
            }
        }
        // A frame due too soon for it (a short margin, a late wake-up) goes
        // first, the bookkeeping after it.
        if (pending_line_bytes > 0 && now_ns() + CATCH_UP_ROOM_NS < due_ns) {
            catch_up();
        }
        if (stop_signal() != 0) {
            catch_up();
            summary();
            run.stop = stopped(stop_signal(), n, plan.frames, said);
            return;
        }
        // Read before the spin, so that it costs the frame no time.
        const TcpFigures tcp = accounted ? tcp_figures(fd) : TcpFigures{};
        run.rtt_us.add_frame(tcp.rtt_us);
        if (carries_block) {
            send_block.tcp = tcp;
            send_block.due_wall_ns = due_ns + wall_minus_steady;
        }
        (void)warm_until_ns(block, size, due_ns);
        while (now_ns() - stream_start < send_time) {
        }
        const uint64_t write_start = now_ns();
        if (carries_block) {
            send_block.write_start_wall_ns = wall_clock_ns();
            encode_send_block(block + FRAME_METADATA_SIZE, send_block);
            block_written = true;
        }
        const WriteOutcome outcome = write_all(fd, block, size, waits);
        account.add_write(now_ns() - write_start);
        // The line buffer holds the last frame's line until it is caught up with.
        auto frame_line = [&] {
            return static_cast<size_t>(
                write_sending_frame_line(line_body, uint64_t{n} + 1, size, write_start - stream_start) - line);
        };
        if (outcome.end != WriteEnd::written) {
            catch_up();
            write_stdout(std::string_view(line, frame_line()));
            return broken(outcome, n);
        }
        account.add_frame(write_start - stream_start - send_time);
        stream_bytes += size;
        // In the ledger before any stamp is read: this write's own may
        // already wait in the error queue.
        if (stamped) {
            ledger.add_frame(stream_bytes - 1, due_ns);
        }
        if (pending_line_bytes > 0) {
            // This frame was due too soon to catch up with the last one
            // before it: the last one's line goes first.
            catch_up();
        }
        pending_line_bytes = frame_line();
    }
    catch_up();
    const uint64_t write_start = now_ns();
    const WriteOutcome outcome = write_all(fd, END_OF_STREAM_MARKER.data(), END_OF_STREAM_MARKER.size(), waits);
    account.add_write(now_ns() - write_start);
    if (outcome.end != WriteEnd::written) {
        return broken(outcome, plan.frames);
    }
    // The receiver sees the stream's end now, not after the wait below.
    (void)::shutdown(fd, SHUT_WR);
    await_acknowledgements(fd, ACKNOWLEDGEMENT_IDLE_NS, waits);
    summary();
}

// How many frames --time gives at the frame period: those whose send
// times fall inside it.
std::expected<uint32_t, UserEducationError> frames_in(uint64_t duration_ns, uint64_t period_ns, uint64_t fps)
{
    const uint64_t frames = duration_ns / period_ns;
    char duration[MAX_DURATION_TEXT];
    const std::string duration_text(duration, write_duration(duration, duration_ns));
    if (frames > UINT32_MAX) {
        return std::unexpected(UserEducationError{
            "--time " + duration_text + " at --fps " + std::to_string(fps) + " is " + std::to_string(frames) +
                " frames, more than the 4294967295 a stream can number.",
            "Give --time a shorter duration or --fps a lower rate.",
        });
    }
    return static_cast<uint32_t>(frames);
}

// Every stream on a thread of its own, all on one clock: stream k starts
// k × stagger after the first. A thread per stream keeps a write that blocks
// on one connection from delaying the frames of another, at the cost a
// separate sender process would have.
void run_streams(std::vector<StreamRun>& runs, const StreamPlan& plan, uint64_t stagger_ns, uint64_t& stream_start,
                 uint64_t& wall_start_ns)
{
    auto run_one = [&plan, stagger_ns](StreamRun& run, uint64_t start) {
        try {
            send_stream(run, plan, start + uint64_t{run.stream} * stagger_ns);
        } catch (...) {
            run.fatal = std::current_exception();
        }
    };
    // Timer slack would add up to 50 µs to every sleep of a stream's thread;
    // set before the start, like the rest of a stream's set-up.
    auto without_timer_slack = [] { (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); };
    if (runs.size() == 1) {
        without_timer_slack();
        wall_start_ns = wall_clock_ns();
        stream_start = now_ns();
        run_one(runs.front(), stream_start);
    } else {
        // The threads wait for one start taken once they all exist, so that
        // starting them makes no stream's first frame late.
        std::latch started(1);
        // Set before the latch opens when a thread could not be started: the
        // others then send nothing.
        bool abandoned = false;
        std::vector<std::thread> threads;
        threads.reserve(runs.size());
        for (StreamRun& run : runs) {
            try {
                threads.emplace_back([&run, &started, &stream_start, &abandoned, run_one, without_timer_slack] {
                    without_timer_slack();
                    started.wait();
                    if (!abandoned) {
                        run_one(run, stream_start);
                    }
                });
            } catch (const std::system_error& error) {
                abandoned = true;
                started.count_down();
                for (std::thread& thread : threads) {
                    thread.join();
                }
                throw FatalError(std::string("failed to spawn thread: ") + error.what());
            }
        }
        wall_start_ns = wall_clock_ns();
        stream_start = now_ns();
        started.count_down();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    for (StreamRun& run : runs) {
        if (run.fatal) {
            std::rethrow_exception(run.fatal);
        }
    }
}

// --json FILE, written after the run; a file that cannot be written is a report.
std::expected<void, UserEducationError> write_report(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        return std::unexpected(UserEducationError{
            "Could not write the JSON file " + path + ".",
            "Give --json a path in a folder that exists and that you may write to.",
        });
    }
    return {};
}

}  // namespace

std::expected<SenderOutcome, UserEducationError> client(SenderArgs args)
{
    auto bitrate_bps = bitrate_spec_to_bps(args.bitrate_spec, args.binary_units);
    if (!bitrate_bps) {
        throw FatalError(bitrate_bps.error());
    }
    const uint64_t period_ns = args.fps.period_ns();
    auto table = build_frame_table(args.frame_table, *bitrate_bps, args.fps.per_second());
    if (!table) {
        return pass_up(table);
    }
    if (args.duration_ns) {
        auto frames = frames_in(*args.duration_ns, period_ns, args.fps.per_second());
        if (!frames) {
            return pass_up(frames);
        }
        args.frames = *frames;
        char duration[MAX_DURATION_TEXT];
        write_stdout("sending " + std::to_string(args.frames) + " frames: " +
                     std::string(duration, write_duration(duration, *args.duration_ns)) + " at " +
                     std::to_string(args.fps.per_second()) + " fps\n");
    }
    if (args.frames > 0) {
        if (auto streamable = check_streamable(*table); !streamable) {
            return pass_up(streamable);
        }
    }

    const size_t block_size = args.frames > 0 ? std::max<size_t>(table->max_frame_size(), FRAME_METADATA_SIZE) : 0;
    // Every connection is made before any stream starts: one the receiver
    // refuses stops the run before a frame is sent.
    std::vector<StreamRun> runs(args.parallel);
    for (uint32_t k = 0; k < args.parallel; ++k) {
        StreamRun& run = runs[k];
        run.stream = k;
        if (args.stream_tags == StreamTags::written) {
            run.tag = std::to_string(k) + ",";
        }
        run.connection = connect_to(args.receiver_address, args.connection);
        // One block drawn once per stream: every frame is a prefix of it with
        // its own 12 metadata bytes, so the loop neither allocates nor draws.
        run.block.reset(new uint8_t[block_size]);
        fill_random(run.block.get(), block_size);
        // Both are best effort: without them the stream still goes out, with
        // its bytes waiting unseen in the socket buffer, or without departures.
        (void)limit_unsent_bytes(run.connection.fd(), UNSENT_LIMIT_BYTES);
        if (args.transmit_stamps == TransmitStamps::kernel && request_transmit_stamps(run.connection.fd())) {
            run.stamps = WriteStamps::per_write;
            run.ledger = DepartureLedger(FRAMES_AWAITING_STAMPS);
        }
    }
    // From here on a stop signal ends the streams with their accounts;
    // before, nothing has been sent, and it ends the program as usual.
    catch_stop_signals();

    const StreamPlan plan{*table,
                          args.frames,
                          period_ns,
                          args.sleep_margin_ns,
                          args.stall_timeout_ns,
                          args.fps.per_second(),
                          static_cast<uint64_t>(*bitrate_bps),
                          table_kind_of(args.frame_table),
                          block_size,
                          args.send_block};
    uint64_t stream_start = 0;
    WallClockSpan wall_clock;
    run_streams(runs, plan, args.stagger_ns, stream_start, wall_clock.start_ns);
    wall_clock.end_ns = wall_clock_ns();

    SendAccount total;
    for (const StreamRun& run : runs) {
        total.add(run.account);
    }
    std::string total_line = total.line();
    total_line.insert(std::string_view("SUMMARY,").size(), "streams=" + std::to_string(runs.size()) + ",");
    if (args.stream_tags == StreamTags::written) {
        write_stdout(total_line);
    }

    if (args.json_path) {
        SenderReport report{args, *bitrate_bps, args.frames, *table, wall_clock, {}, total_line};
        for (const StreamRun& run : runs) {
            report.streams.push_back(StreamReport{
                run.stream, local_address_text(run.connection), stream_line(run),
                run.failure ? std::optional<std::string>(run.failure->what_happened) : std::nullopt});
        }
        if (auto written = write_report(*args.json_path, sender_json(report)); !written) {
            return pass_up(written);
        }
    }
    // A stop signal ends every stream: the run is stopped, whatever else a
    // stream met on the way.
    for (const StreamRun& run : runs) {
        if (run.stop) {
            return *run.stop;
        }
    }
    for (StreamRun& run : runs) {
        if (run.failure) {
            if (args.stream_tags == StreamTags::written) {
                run.failure->what_happened = "Stream " + std::to_string(run.stream) + ": " + run.failure->what_happened;
            }
            return std::unexpected(std::move(*run.failure));
        }
    }
    return SenderOutcome{};
}
