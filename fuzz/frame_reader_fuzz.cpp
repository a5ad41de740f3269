// The frame reader, fed a stream cut into fuzz-chosen segments. The input
// describes the stream as pieces: literal bytes, or runs of one byte value.
// Most inputs give the reader small limits (a largest frame of 4 to 67
// bytes, read through 1 to 64 bytes of a buffer of just that size), so that
// short inputs hold many frames, oversized ones among them; the rest run
// with the program's own limits and runs up to 16 MB long. The reader takes
// every frame out of each read it makes. The oracle walks the same bytes:
// the sizes handed on must be the length fields capped at the largest frame
// size, in order, and the reader must end the right way.
#include "receiver/frame_reader_loop.hpp"
#include "receiver/read_outcome.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

struct Piece {
    std::string literal;  // used when run_length is 0
    uint64_t run_length = 0;
    uint8_t run_byte = 0;
};

class Content {
public:
    void add(Piece piece)
    {
        starts_.push_back(size_);
        size_ += piece.run_length ? piece.run_length : piece.literal.size();
        pieces_.push_back(std::move(piece));
    }
    uint64_t size() const { return size_; }
    uint8_t at(uint64_t position) const
    {
        size_t i = std::upper_bound(starts_.begin(), starts_.end(), position) - starts_.begin() - 1;
        const Piece& piece = pieces_[i];
        return piece.run_length ? piece.run_byte : uint8_t(piece.literal[position - starts_[i]]);
    }
    // Bytes [from, from + n) into out.
    void copy(uint64_t from, uint8_t* out, size_t n) const
    {
        while (n > 0) {
            size_t i = std::upper_bound(starts_.begin(), starts_.end(), from) - starts_.begin() - 1;
            const Piece& piece = pieces_[i];
            const uint64_t offset = from - starts_[i];
            const uint64_t length = piece.run_length ? piece.run_length : piece.literal.size();
            const size_t take = size_t(std::min<uint64_t>(n, length - offset));
            if (piece.run_length) {
                std::memset(out, piece.run_byte, take);
            } else {
                std::memcpy(out, piece.literal.data() + offset, take);
            }
            out += take;
            from += take;
            n -= take;
        }
    }

private:
    std::vector<Piece> pieces_;
    std::vector<uint64_t> starts_;
    uint64_t size_ = 0;
};

// A read-only stream over content, each read giving at most the next
// segment length of a small generator seeded by the input.
class SegmentedStream {
public:
    using executor_type = asio::any_io_executor;
    // One segment in this many may be large (a power of 2).
    SegmentedStream(executor_type executor, const Content* content, uint32_t seed, uint32_t large_every)
        : executor_(std::move(executor)), content_(content), state_(seed | 1), large_mask_(large_every - 1)
    {
    }
    executor_type get_executor() { return executor_; }
    void close() {}

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const Buffers& buffers) {
                size_t wanted = asio::buffer_size(buffers);
                state_ ^= state_ << 13;
                state_ ^= state_ >> 17;
                state_ ^= state_ << 5;
                // Mostly small segments, now and then a large one.
                const size_t segment =
                    (state_ & large_mask_) == 0 ? (state_ >> 8) % (1 << 22) + 1 : (state_ >> 8) % 13 + 1;
                const size_t n = size_t(std::min<uint64_t>({wanted, segment, content_->size() - position_}));
                boost::system::error_code error;
                if (n == 0 && wanted > 0) {
                    error = asio::error::eof;
                }
                size_t done = 0;
                for (auto it = asio::buffer_sequence_begin(buffers); done < n; ++it) {
                    const size_t take = std::min(n - done, it->size());
                    content_->copy(position_ + done, static_cast<uint8_t*>(it->data()), take);
                    done += take;
                }
                position_ += n;
                asio::post(executor_, [handler = std::move(handler), error, n]() mutable { handler(error, n); });
            },
            token, buffers);
    }

private:
    executor_type executor_;
    const Content* content_;
    uint32_t state_;
    uint32_t large_mask_;
    uint64_t position_ = 0;
};

enum class End { marker, too_small, premature };

struct Expected {
    std::vector<uint64_t> sizes;
    End end = End::premature;
};

Expected walk(const Content& content, uint32_t max_frame_size)
{
    Expected expected;
    uint64_t at = 0;
    for (;;) {
        if (at + 4 > content.size()) {
            return expected;
        }
        const uint32_t size = uint32_t(content.at(at)) | uint32_t(content.at(at + 1)) << 8 |
                              uint32_t(content.at(at + 2)) << 16 | uint32_t(content.at(at + 3)) << 24;
        at += 4;
        if (size == 0) {
            expected.end = End::marker;
            return expected;
        }
        if (size < 4) {
            expected.end = End::too_small;
            return expected;
        }
        if (at + (size - 4) > content.size()) {
            return expected;
        }
        at += size - 4;
        expected.sizes.push_back(std::min(size, max_frame_size));
    }
}

// Stands for the reader's last word among the sizes collected.
constexpr uint64_t GONE = UINT64_MAX;

// Every batch holds at least one frame, and nothing follows the marker or
// the last word.
asio::awaitable<void> collect(std::shared_ptr<FrameChannel> frames, std::vector<uint64_t>& sizes)
{
    for (;;) {
        auto [error, delivery] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        if (std::holds_alternative<ReaderGone>(delivery)) {
            sizes.push_back(GONE);
            co_return;
        }
        const FrameBatch& batch = std::get<FrameBatch>(delivery);
        if (batch.empty()) {
            std::abort();
        }
        for (size_t i = 0; i < batch.size(); ++i) {
            const uint64_t size = batch[i].size_bytes;
            sizes.push_back(size);
            if (size == 0 && i + 1 != batch.size()) {
                std::abort();
            }
        }
        if (sizes.back() == 0) {
            co_return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const uint32_t seed = data[0] * 2654435761u;
    // Byte 1: 0 for the program's limits, else small ones.
    const bool full_size = data[1] == 0;
    FrameReadLimits limits;
    if (!full_size) {
        limits.max_frame_size = 4 + (data[1] & 0x3F);
        limits.read_chunk = size_t{1} << 2 * (data[1] >> 6);
    }
    // Room for a frame beyond the largest size and frames after it, or for
    // a few dozen small ones: larger inputs only cost time.
    const uint64_t max_run = full_size ? 16u << 20 : 128;
    const uint64_t max_content = full_size ? MAX_FRAME_SIZE + (1u << 20) : 1024;
    // Exactly as large as the reader may use: anything beyond is an overflow
    // the address sanitizer reports. Allocated once per size, as allocating
    // 256 KiB for every input would cost more than reading it.
    static std::map<size_t, std::vector<uint8_t>> buffers;
    const size_t buffer_size = limits.read_chunk;
    std::vector<uint8_t>& buffer = buffers.try_emplace(buffer_size, buffer_size).first->second;
    Content content;
    size_t i = 2;
    while (i < size && content.size() < max_content) {
        const uint8_t op = data[i++];
        if (op & 0x80) {
            Piece run;
            uint32_t length = 0;
            for (int k = 0; k < 3 && i < size; ++k) {
                length |= uint32_t(data[i++]) << (8 * k);
            }
            run.run_length = std::min(length % max_run + 1, max_content - content.size());
            run.run_byte = op & 0x7F;
            content.add(std::move(run));
        } else {
            Piece literal;
            const size_t n = std::min<size_t>(op + 1, size - i);
            literal.literal.assign(reinterpret_cast<const char*>(data + i), n);
            i += n;
            if (!literal.literal.empty()) {
                content.add(std::move(literal));
            }
        }
    }
    if (content.size() == 0) {
        return 0;
    }

    // One event loop for every input: creating one costs system calls.
    static asio::io_context io;
    io.restart();
    auto frames = std::make_shared<FrameChannel>(io, 1);
    std::vector<uint64_t> sizes;
    std::exception_ptr failure;
    ReadOutcome outcome;
    asio::co_spawn(io, collect(frames, sizes), asio::detached);
    SegmentedStream stream(io.get_executor(), &content, seed, full_size ? 2 : 8);
    asio::co_spawn(io, read_frames_from(std::move(stream), buffer.data(), frames, "fuzz", limits),
                   [&](std::exception_ptr e, ReadOutcome ended) {
                       failure = e;
                       outcome = std::move(ended);
                   });
    io.run();

    const Expected expected = walk(content, limits.max_frame_size);
    std::vector<uint64_t> want = expected.sizes;
    want.push_back(expected.end == End::marker ? 0 : GONE);
    if (sizes != want) {
        std::abort();
    }
    // A stream that breaks off is the peer's doing, said with how far it
    // came; only a clock that is gone is a failure, and there is none here.
    if (failure) {
        std::abort();
    }
    const size_t whole = expected.sizes.size();
    const std::string came = "fuzz ended after " + std::to_string(whole) + (whole == 1 ? " frame: " : " frames: ");
    const bool right_end =
        expected.end == End::marker ? outcome == ReadOutcome{ReadEnd::complete, {}}
        : expected.end == End::too_small
            ? outcome == ReadOutcome{ReadEnd::broke_off,
                                     came + "Frame too small! Can not fit metadata! (a length field below 4 bytes)"}
            : outcome.end == ReadEnd::broke_off && outcome.why.starts_with(came + "connection ended ");
    if (!right_end) {
        std::abort();
    }
    return 0;
}
