// The send block reader on any bytes. Oracles: whatever it accepts encodes
// back to exactly the bytes it read (so nothing but an intact block passes),
// and a block built from the input's values always reads back as itself.
#include "stream_format/send_block.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto decoded = decode_send_block(std::span<const uint8_t>(data, size));
    if (decoded) {
        uint8_t again[SEND_BLOCK_SIZE];
        encode_send_block(again, *decoded);
        if (std::memcmp(again, data, SEND_BLOCK_SIZE) != 0) {
            std::abort();
        }
    }
    if (size >= 56) {
        SendBlock block;
        std::memcpy(&block.fps, data, 8);
        std::memcpy(&block.bitrate_bps, data + 8, 8);
        block.table_kind = static_cast<TableKind>(data[16] % 3);
        std::memcpy(&block.due_wall_ns, data + 17, 8);
        std::memcpy(&block.write_start_wall_ns, data + 25, 8);
        std::memcpy(&block.tcp.rtt_us, data + 33, 4);
        std::memcpy(&block.tcp.rttvar_us, data + 37, 4);
        std::memcpy(&block.tcp.cwnd_segments, data + 41, 4);
        std::memcpy(&block.tcp.total_retransmissions, data + 45, 4);
        std::memcpy(&block.tcp.notsent_bytes, data + 49, 4);
        block.tcp.delivery_rate_bps = uint64_t{data[53]} << 40 | data[54];
        uint8_t bytes[SEND_BLOCK_SIZE];
        encode_send_block(bytes, block);
        const auto back = decode_send_block(bytes);
        if (!back || !(*back == block)) {
            std::abort();
        }
    }
    return 0;
}
