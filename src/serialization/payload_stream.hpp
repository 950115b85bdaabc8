// A payload read front to back through a window: the bytes themselves when
// they are held whole, or zstd frames decompressed only as far as the reader
// asks, so that memory follows the largest piece read rather than the payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "serialization/byte_buffer.hpp"
#include "serialization/wire.hpp"
#include "utils/result.hpp"

namespace mv {

class PayloadStream {
public:
    // The payload held whole.
    explicit PayloadStream(std::span<const uint8_t> bytes);
    // The payload as zstd frames, decompressed as far as they are read
    // (whatever size their headers declare), each frame taken as
    // zstd_frame_start says; nullopt when their raw blocks
    // and runs of bytes other than zero certainly give more than the machine
    // holds (the one-call path refuses those).
    static std::optional<PayloadStream> frames(std::span<const uint8_t> data);
    PayloadStream(PayloadStream&& o) noexcept;
    PayloadStream& operator=(PayloadStream&&) = delete;
    ~PayloadStream();

    const uint8_t* data() const { return base() + head_; }
    size_t avail() const { return end_ - head_; }
    uint64_t pos() const { return pos_; }
    // Nothing is left beyond the window.
    bool done() const { return done_; }
    void consume(size_t n) {
        head_ += n;
        pos_ += n;
    }
    // At least n bytes from the position in the window, or all that are left
    // (done() then). An error is a pending interruption, a stream that does
    // not decompress, or n past kMaxWindow (such a piece is for a reader that
    // holds the payload whole, whose zeros take no memory).
    Result<void> fill(size_t n);
    // Frees the window and the decompressor once nothing more is to be read.
    void release();
    static constexpr size_t kMaxWindow = size_t{16} << 20;

private:
    PayloadStream() = default;
    const uint8_t* base() const { return whole_.empty() ? buf_.data() : whole_.data(); }

    std::span<const uint8_t> whole_;
    std::span<const uint8_t> in_;
    size_t in_pos_ = 0;
    void* dctx_ = nullptr;
    size_t last_ = 0;  // 0 when the last frame read is complete
    ByteBuffer buf_;
    size_t head_ = 0, end_ = 0;
    uint64_t pos_ = 0;
    bool done_ = false;
};

// A limit past any position: a message that runs to the stream's end.
inline constexpr uint64_t kStreamEnd = UINT64_MAX;

// Reads one field at the stream's position with parse(wire::Reader&) over the
// window, cut at limit (an absolute position). parse returns 1 when it read
// the field, 0 when it did not (the window is widened and parse called
// again, so it must undo what it appended), -1 to stop. Gives 1 once the
// field is read (and consumed), 0 when it does not read even up to limit or
// the stream's end, -1 when parse stopped.
template <class F>
Result<int> read_field(PayloadStream& s, uint64_t limit, F&& parse) {
    size_t want = 64;
    for (;;) {
        const uint64_t left = limit - s.pos();
        MV_TRY(s.fill(static_cast<size_t>(std::min<uint64_t>(want, left))));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(s.avail(), left));
        wire::Reader r({s.data(), n});
        const int got = parse(r);
        if (got > 0) {
            s.consume(n - r.remaining());
            return 1;
        }
        if (got < 0) return -1;
        if (n == left || s.done()) return 0;
        // a length-delimited field says how much it needs
        size_t next = 2 * n;
        wire::Reader peek({s.data(), n});
        uint32_t f;
        wire::WireType wt;
        uint64_t len;
        if (peek.key(f, wt) && wt == wire::WireType::LengthDelimited && peek.varint(len)) {
            const size_t head = n - peek.remaining();
            if (len <= left - head) next = static_cast<size_t>(std::max<uint64_t>(next, head + len));
        }
        want = std::max(want, next);
    }
}

}  // namespace mv
