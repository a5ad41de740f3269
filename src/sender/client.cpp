#include "sender/client.hpp"

#include "common/clock.hpp"
#include "common/output.hpp"
#include "sender/bitrate.hpp"
#include "sender/connection.hpp"
#include "common/duration_text.hpp"
#include "sender/send_account.hpp"
#include "sender/table_source.hpp"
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

// Writes every byte or returns the system's error. MSG_NOSIGNAL:
// a receiver that went away must be a report, not a SIGPIPE.
std::error_code send_all(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::error_code(errno, std::system_category());
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return {};
}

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

// Sleeps until the monotonic clock reads deadline_ns.
void sleep_until_ns(uint64_t deadline_ns)
{
    timespec deadline{static_cast<time_t>(deadline_ns / 1'000'000'000), static_cast<long>(deadline_ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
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

std::expected<void, UserEducationError> client(SenderArgs args)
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
            return streamable;
        }
    }

    Socket connection = connect_to(args.receiver_address);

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
    // A failed write still gets the account of what was sent before it.
    auto fail = [&](std::error_code error) {
        write_stdout(account.line());
        return std::unexpected(io_failure(error));
    };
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
        while (now_ns() - stream_start < send_time) {
        }
        const uint64_t write_start = now_ns();
        const std::error_code error = send_all(connection.fd(), block.get(), size);
        account.add_write(now_ns() - write_start);
        // The frame's line is handed over once the frame is on its way, so
        // that nothing but the write itself stands between a send time and
        // the frame leaving.
        write_stdout(std::string_view(
            line, write_sending_frame_line(line, uint64_t{n} + 1, size, write_start - stream_start)));
        if (error) {
            return fail(error);
        }
        account.add_frame(write_start - stream_start - send_time);
    }
    const uint64_t write_start = now_ns();
    const std::error_code error = send_all(connection.fd(), END_OF_STREAM_MARKER.data(), END_OF_STREAM_MARKER.size());
    account.add_write(now_ns() - write_start);
    if (error) {
        return fail(error);
    }
    write_stdout(account.line());
    return {};
}
