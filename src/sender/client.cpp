#include "sender/client.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"
#include "sender/bitrate.hpp"
#include "sender/connection.hpp"
#include "sender/duration_text.hpp"
#include "sender/departure_ledger.hpp"
#include "sender/send_account.hpp"
#include "sender/stop_request.hpp"
#include "sender/stream_write.hpp"
#include "sender/table_source.hpp"
#include "sender/transmit_stamps.hpp"
#include "stream_format/frame_format.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
// it the oldest goes unstamped. 1 MiB, taken once.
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

SenderOutcome stopped(int signal_number, uint32_t frames_sent, uint32_t frames)
{
    write_stderr(std::string("Stopped by ") + stop_signal_name(signal_number) + " after " +
                 std::to_string(frames_sent) + " of " + std::to_string(frames) +
                 " frames: the stream ends without its end-of-stream marker.\n");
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

}  // namespace

std::expected<SenderOutcome, UserEducationError> client(SenderArgs args)
{
    auto bitrate_bps = bitrate_spec_to_bps(args.bitrate_spec, args.binary_units);
    if (!bitrate_bps) {
        throw FatalError(bitrate_bps.error());
    }
    const std::optional<uint64_t> period_ns = frame_period_ns(args.fps);
    if (!period_ns && args.frames > 0) {
        return std::unexpected(UserEducationError{no_frame_period_text(args.fps, "pace a stream"), fps_range_advice()});
    }
    auto table = build_frame_table(args.frame_table, *bitrate_bps, args.fps);
    if (!table) {
        return std::unexpected(std::move(table.error()));
    }
    if (args.frames > 0) {
        if (auto streamable = check_streamable(*table); !streamable) {
            return std::unexpected(std::move(streamable.error()));
        }
    }

    Socket connection = connect_to(args.receiver_address);
    // From here on a stop signal ends the stream with its account; before,
    // nothing has been sent, and it ends the program as usual.
    catch_stop_signals();
    const int fd = connection.fd();
    // Both are best effort: without them the stream still goes out, with
    // its bytes waiting unseen in the socket buffer, or without departures.
    (void)limit_unsent_bytes(fd, UNSENT_LIMIT_BYTES);
    const bool stamped = args.transmit_stamps == TransmitStamps::kernel && request_transmit_stamps(fd);

    // One block drawn once: every frame is a prefix of it with its own 12
    // metadata bytes, so the loop below neither allocates nor draws.
    const size_t block_size = args.frames > 0 ? std::max<size_t>(table->max_frame_size(), FRAME_METADATA_SIZE) : 0;
    std::unique_ptr<uint8_t[]> block(new uint8_t[block_size]);
    fill_random(block.get(), block_size);

    // Timer slack would add up to 50 µs to every sleep of this thread.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    const uint64_t sleep_margin_ns = args.sleep_margin_ns;
    const uint32_t start_index = table->start_index();
    char line[MAX_SENDING_FRAME_LINE];
    SendAccount account;
    DepartureLedger ledger(stamped ? FRAMES_AWAITING_STAMPS : 1);
    const WriteWaits waits{args.stall_timeout_ns, stamped ? WriteStamps::per_write : WriteStamps::none, &ledger,
                           &account};
    // Every way out before the last frame still gets the account of what
    // was sent before it, with the stamps already come.
    auto summary = [&] {
        if (stamped) {
            read_transmit_stamps(fd, ledger, account);
        }
        write_stdout(account.line());
    };
    auto broken = [&](const WriteOutcome& outcome,
                      uint32_t frames_sent) -> std::expected<SenderOutcome, UserEducationError> {
        summary();
        if (outcome.end == WriteEnd::stopped) {
            return stopped(stop_signal(), frames_sent, args.frames);
        }
        if (outcome.end == WriteEnd::stalled) {
            return std::unexpected(stall_report(args.stall_timeout_ns, frames_sent, args.frames));
        }
        return std::unexpected(io_failure(outcome.error));
    };
    uint64_t stream_bytes = 0;
    const uint64_t stream_start = now_ns();
    for (uint32_t n = 0; n < args.frames; ++n) {
        const uint32_t size = table->frame_size(start_index + n);
        if (size < FRAME_METADATA_SIZE) {
            // check_streamable refused such tables before connecting.
            throw FatalError("Frame too small! Cannot fit metadata!");
        }
        encode_metadata(block.get(), size, n);
        const uint64_t send_time = uint64_t{n} * *period_ns;
        // Absolute deadlines: a late frame never shifts the ones after it.
        if (now_ns() - stream_start + sleep_margin_ns < send_time) {
            sleep_until_ns(stream_start + send_time - sleep_margin_ns);
        }
        if (stop_signal() != 0) {
            summary();
            return stopped(stop_signal(), n, args.frames);
        }
        while (now_ns() - stream_start < send_time) {
        }
        const uint64_t write_start = now_ns();
        const WriteOutcome outcome = write_all(fd, block.get(), size, waits);
        account.add_write(now_ns() - write_start);
        // The frame's line is handed over once the frame is on its way, so
        // that nothing but the write itself stands between a send time and
        // the frame leaving.
        write_stdout(std::string_view(
            line, write_sending_frame_line(line, uint64_t{n} + 1, size, write_start - stream_start)));
        if (outcome.end != WriteEnd::written) {
            return broken(outcome, n);
        }
        account.add_frame(write_start - stream_start - send_time);
        stream_bytes += size;
        if (stamped) {
            ledger.add_frame(stream_bytes - 1, stream_start + send_time);
            // Off the pacing path: the frame is written, and what stamps
            // have come are taken without waiting for any.
            read_transmit_stamps(fd, ledger, account);
        }
    }
    const uint64_t write_start = now_ns();
    const WriteOutcome outcome = write_all(fd, END_OF_STREAM_MARKER.data(), END_OF_STREAM_MARKER.size(), waits);
    account.add_write(now_ns() - write_start);
    if (outcome.end != WriteEnd::written) {
        return broken(outcome, args.frames);
    }
    // The receiver sees the stream's end now, not after the wait below.
    (void)::shutdown(fd, SHUT_WR);
    await_acknowledgements(fd, ACKNOWLEDGEMENT_IDLE_NS, waits);
    summary();
    return SenderOutcome{};
}
