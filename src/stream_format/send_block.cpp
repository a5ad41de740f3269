/*
 * Turns a SendBlock into 80 little-endian bytes and back, with both directions using the same
 * offsets so that they stay in step. Encoding writes the fields and then seals them with a check
 * value computed from the bytes just written. Decoding builds a block only after every refusal
 * test has passed. No state is kept between calls, so sender and receiver agree only through these
 * offsets and the mixing constants.
 */
#include "stream_format/send_block.hpp"

#include <cstring>

namespace {

// Offsets inside the block (little-endian fields).
constexpr size_t AT_VERSION = 4;
constexpr size_t AT_TABLE_KIND = 6;
constexpr size_t AT_FPS = 8;
constexpr size_t AT_BITRATE = 16;
constexpr size_t AT_DUE = 24;
constexpr size_t AT_WRITE_START = 32;
constexpr size_t AT_RTT = 40;
constexpr size_t AT_RTTVAR = 44;
constexpr size_t AT_CWND = 48;
constexpr size_t AT_RETRANS = 52;
constexpr size_t AT_DELIVERY_RATE = 56;
constexpr size_t AT_NOTSENT = 64;
// 68..71 reserved, written as 0 and covered by the check value.
constexpr size_t AT_CHECK = 72;
// The check value is the last field: 72 + 8 = 80. Moving it without resizing the block stops the
// build.
static_assert(AT_CHECK + 8 == SEND_BLOCK_SIZE);

template <typename T>
void put_le(uint8_t* out, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Widening to 64 bits keeps shifts of up to 56 defined; uint16_t 0x0102 is written as 02
        // 01.
        out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
T get_le(const uint8_t* in)
{
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= uint64_t{in[i]} << (8 * i);
    }
    return static_cast<T>(value);
}

// Each step can be undone, since the multipliers are odd, so different inputs never give the same
// result.
uint64_t mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// A 64-bit keyed mix over the block's first AT_CHECK bytes, word by word:
// random bytes match it with a chance of 2^-64, and a changed bit anywhere
// changes it (every step is a bijection of the running state).
uint64_t check_value(const uint8_t* block)
{
    uint64_t state = 0x59555853454e4454ULL;
    // AT_CHECK must stay a multiple of 8: 72 gives nine words, and otherwise the last read would
    // run into the check value itself.
    for (size_t at = 0; at < AT_CHECK; at += 8) {
        state = mix(state ^ get_le<uint64_t>(block + at)) + 0x9e3779b97f4a7c15ULL;
    }
    return mix(state);
}

}  // namespace

void encode_send_block(uint8_t* out, const SendBlock& block)
{
    std::memcpy(out, SEND_BLOCK_MARKER.data(), SEND_BLOCK_MARKER.size());
    put_le<uint16_t>(out + AT_VERSION, SEND_BLOCK_VERSION);
    put_le<uint16_t>(out + AT_TABLE_KIND, static_cast<uint16_t>(block.table_kind));
    put_le<uint64_t>(out + AT_FPS, block.fps);
    put_le<uint64_t>(out + AT_BITRATE, block.bitrate_bps);
    put_le<uint64_t>(out + AT_DUE, block.due_wall_ns);
    put_le<uint64_t>(out + AT_WRITE_START, block.write_start_wall_ns);
    put_le<uint32_t>(out + AT_RTT, block.tcp.rtt_us);
    put_le<uint32_t>(out + AT_RTTVAR, block.tcp.rttvar_us);
    put_le<uint32_t>(out + AT_CWND, block.tcp.cwnd_segments);
    put_le<uint32_t>(out + AT_RETRANS, block.tcp.total_retransmissions);
    put_le<uint64_t>(out + AT_DELIVERY_RATE, block.tcp.delivery_rate_bps);
    put_le<uint32_t>(out + AT_NOTSENT, block.tcp.notsent_bytes);
    // Without this, bytes left in the caller's buffer would enter the check value, and equal
    // blocks could encode differently.
    put_le<uint32_t>(out + AT_NOTSENT + 4, 0);
    // Has to come last, because it reads back what the lines above wrote.
    put_le<uint64_t>(out + AT_CHECK, check_value(out));
}

std::expected<SendBlock, SendBlockRefusal> decode_send_block(std::span<const uint8_t> payload)
{
    // Comes first because every later read relies on these 80 bytes; a longer payload is accepted
    // and its rest ignored.
    if (payload.size() < SEND_BLOCK_SIZE) {
        return std::unexpected(SendBlockRefusal::too_short);
    }
    const uint8_t* in = payload.data();
    if (std::memcmp(in, SEND_BLOCK_MARKER.data(), SEND_BLOCK_MARKER.size()) != 0) {
        return std::unexpected(SendBlockRefusal::no_marker);
    }
    if (get_le<uint16_t>(in + AT_VERSION) != SEND_BLOCK_VERSION) {
        return std::unexpected(SendBlockRefusal::version);
    }
    const uint16_t kind = get_le<uint16_t>(in + AT_TABLE_KIND);
    // Tested as a number before the cast: 2 passes, 3 is refused. A kind added after script needs
    // this bound raised.
    if (kind > static_cast<uint16_t>(TableKind::script)) {
        return std::unexpected(SendBlockRefusal::table_kind);
    }
    if (get_le<uint64_t>(in + AT_CHECK) != check_value(in)) {
        return std::unexpected(SendBlockRefusal::check_value);
    }
    SendBlock block;
    block.table_kind = static_cast<TableKind>(kind);
    block.fps = get_le<uint64_t>(in + AT_FPS);
    block.bitrate_bps = get_le<uint64_t>(in + AT_BITRATE);
    block.due_wall_ns = get_le<uint64_t>(in + AT_DUE);
    block.write_start_wall_ns = get_le<uint64_t>(in + AT_WRITE_START);
    block.tcp.rtt_us = get_le<uint32_t>(in + AT_RTT);
    block.tcp.rttvar_us = get_le<uint32_t>(in + AT_RTTVAR);
    block.tcp.cwnd_segments = get_le<uint32_t>(in + AT_CWND);
    block.tcp.total_retransmissions = get_le<uint32_t>(in + AT_RETRANS);
    block.tcp.delivery_rate_bps = get_le<uint64_t>(in + AT_DELIVERY_RATE);
    block.tcp.notsent_bytes = get_le<uint32_t>(in + AT_NOTSENT);
    return block;
}
