#include "serialization/payload_stream.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateDCtxSize
#include <zstd.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "serialization/versionizable.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/platform.hpp"

namespace mv {

namespace {

// Room kept beyond what the reader asks for, so that the decompressor is not
// called for every small field.
constexpr size_t kFillStep = size_t{256} << 10;

// The decompressor's blocks (its window above all) in pages of their own,
// each with its length in front: freed, they go back to the system at once
// rather than staying in the heap.
constexpr size_t kBlockHead = 16;

void* map_block(void*, size_t n) {
    const long v = ::sysconf(_SC_PAGESIZE);
    const size_t page = v > 0 ? static_cast<size_t>(v) : 4096;
    if (n > SIZE_MAX - kBlockHead - page) return nullptr;
    const size_t len = (n + kBlockHead + page - 1) / page * page;
    void* q = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) return nullptr;
    std::memcpy(q, &len, sizeof len);
    return static_cast<uint8_t*>(q) + kBlockHead;
}

void unmap_block(void*, void* p) {
    if (!p) return;
    uint8_t* b = static_cast<uint8_t*>(p) - kBlockHead;
    size_t len;
    std::memcpy(&len, b, sizeof len);
    ::munmap(b, len);
}

}  // namespace

PayloadStream::PayloadStream(std::span<const uint8_t> bytes) : whole_(bytes), end_(bytes.size()), done_(true) {}

std::optional<PayloadStream> PayloadStream::frames(std::span<const uint8_t> data) {
    if (zstd_certain_output(data, false) > std::min<uint64_t>(physical_memory_bytes(), SIZE_MAX / 4)) return std::nullopt;
    PayloadStream s;
    s.in_ = data;
    s.dctx_ = ZSTD_createDCtx_advanced(ZSTD_customMem{map_block, unmap_block, nullptr});
    if (!s.dctx_) {
        err::note_refused_allocation(ZSTD_estimateDCtxSize());
        throw std::bad_alloc();
    }
    s.done_ = data.empty();
    return std::optional<PayloadStream>(std::move(s));
}

PayloadStream::PayloadStream(PayloadStream&& o) noexcept
    : whole_(o.whole_),
      in_(o.in_),
      in_pos_(o.in_pos_),
      dctx_(std::exchange(o.dctx_, nullptr)),
      last_(o.last_),
      buf_(std::move(o.buf_)),
      head_(o.head_),
      end_(o.end_),
      pos_(o.pos_),
      done_(o.done_) {}

PayloadStream::~PayloadStream() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

void PayloadStream::release() {
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(std::exchange(dctx_, nullptr)));
    buf_ = ByteBuffer();
    whole_ = {};
    head_ = end_ = 0;
    done_ = true;
}

Result<void> PayloadStream::fill(size_t n) {
    if (done_ || end_ - head_ >= n) return {};
    if (n > kMaxWindow) return err::allocation_error("a decoded piece of " + std::to_string(n) + " bytes", static_cast<double>(n));
    // the unread part moves to the front once the room behind it runs short
    if (buf_.capacity() - head_ < n + kFillStep && head_) {
        std::memmove(buf_.data(), buf_.data() + head_, end_ - head_);
        end_ -= head_;
        head_ = 0;
    }
    if (buf_.capacity() - head_ < n + kFillStep) {
        // in pages of its own, which grow in place and go back to the system once freed
        const size_t want = std::max(head_ + n + kFillStep, 2 * buf_.capacity());
        if (buf_.capacity() == 0)
            buf_ = ByteBuffer::mapped(want);
        else
            buf_.reallocate(want);
    }
    auto* d = static_cast<ZSTD_DCtx*>(dctx_);
    ZSTD_inBuffer in{in_.data(), in_.size(), in_pos_};
    while (end_ - head_ < n) {
        if (in.pos == in.size && last_ == 0) {
            done_ = true;
            break;
        }
        MV_TRY(poll_interrupt(1024));
        // a frame starts: read in one pass with room for all it declares, or
        // block by block from its header on (zstd_frame_start)
        ZSTD_inBuffer part = in;
        if (last_ == 0) {
            const FrameStart f = zstd_frame_start(in_.subspan(in.pos));
            if (f.one_pass && buf_.capacity() - end_ < f.room) {
                std::memmove(buf_.data(), buf_.data() + head_, end_ - head_);
                end_ -= head_;
                head_ = 0;
                if (buf_.capacity() - end_ < f.room) buf_.reallocate(std::max(end_ + f.room, 2 * buf_.capacity()));
            } else if (!f.one_pass && f.header) {
                part.size = in.pos + f.header;
            }
        }
        ZSTD_outBuffer ob{buf_.data() + end_, buf_.capacity() - end_, 0};
        last_ = ZSTD_decompressStream(d, &ob, &part);
        in.pos = part.pos;
        end_ += ob.pos;
        in_pos_ = in.pos;
        if (ZSTD_isError(last_)) return zstd_decoder_error(last_, in_);
        // all input taken and everything flushed, yet the frame is not complete: cut off
        if (last_ != 0 && in.pos == in.size && ob.pos < ob.size) return err::io(ExcClass::OSError, "incomplete frame");
    }
    in_pos_ = in.pos;
    return {};
}

}  // namespace mv
