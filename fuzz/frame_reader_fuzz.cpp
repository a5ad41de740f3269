// The frame reader, fed a stream cut into fuzz-chosen segments. The input
// describes the stream as pieces: literal bytes, or runs of one byte value up
// to 16 MB long, so that frames beyond the largest size are reachable. The
// oracle walks the same bytes: the sizes handed on must be the length fields
// capped at MAX_FRAME_SIZE, in order, and the reader must end the right way.
#include "receiver/frame_reader_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <cstring>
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
    // copy: bytes [from, from + n) into out.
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
    SegmentedStream(executor_type executor, const Content* content, uint32_t seed)
        : executor_(std::move(executor)), content_(content), state_(seed | 1)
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
                const size_t segment = (state_ & 7) == 0 ? (state_ >> 8) % (1 << 22) + 1 : (state_ >> 8) % 13 + 1;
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
    uint64_t position_ = 0;
};

enum class End { marker, too_small, premature };

struct Expected {
    std::vector<uint64_t> sizes;
    End end = End::premature;
};

Expected walk(const Content& content)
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
        expected.sizes.push_back(std::min(size, MAX_FRAME_SIZE));
    }
}

asio::awaitable<void> collect(std::shared_ptr<FrameChannel> frames, std::vector<uint64_t>& sizes)
{
    for (;;) {
        auto [error, size] = co_await frames->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
        sizes.push_back(size);
        if (size == 0 || size == FRAME_READER_GONE) {
            co_return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static uint8_t* buffer = static_cast<uint8_t*>(std::calloc(MAX_FRAME_SIZE, 1));
    const uint32_t seed = data[0] * 2654435761u;
    Content content;
    size_t i = 1;
    while (i < size && content.size() < 40'000'000) {
        const uint8_t op = data[i++];
        if (op & 0x80) {
            Piece run;
            uint32_t length = 0;
            for (int k = 0; k < 3 && i < size; ++k) {
                length |= uint32_t(data[i++]) << (8 * k);
            }
            run.run_length = length % (16u << 20) + 1;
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

    asio::io_context io;
    auto frames = std::make_shared<FrameChannel>(io, 1);
    std::vector<uint64_t> sizes;
    std::exception_ptr failure;
    asio::co_spawn(io, collect(frames, sizes), asio::detached);
    asio::co_spawn(io, read_frames_from(SegmentedStream(io.get_executor(), &content, seed), buffer, frames, "fuzz"),
                   [&](std::exception_ptr e) { failure = e; });
    io.run();

    const Expected expected = walk(content);
    std::vector<uint64_t> want = expected.sizes;
    want.push_back(expected.end == End::marker ? 0 : FRAME_READER_GONE);
    if (sizes != want) {
        std::abort();
    }
    std::string message;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            message = error.what();
        }
    }
    const bool right_end =
        expected.end == End::marker ? !failure
        : expected.end == End::too_small ? message == "fuzz: Frame too small! Can not fit metadata!"
                                         : message.starts_with("fuzz: connection ended ");
    if (!right_end) {
        std::abort();
    }
    return 0;
}
