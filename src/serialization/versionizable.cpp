#include "serialization/versionizable.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams, ZSTD_decompressBound, ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "serialization/window_mapping.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/platform.hpp"

namespace mv {

namespace {

struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

constexpr size_t kPiece = WindowMapping::kPiece;
// Bytes written before the compressor is called again.
constexpr size_t kFeedStep = kPiece;

constexpr std::string_view kVersionedFields[] = {"", "version", "data"};
constexpr std::string_view kCompressedFields[] = {"", "compressed", "data"};

}  // namespace

Result<std::string> zstd_compress(std::span<const uint8_t> data, int32_t level) {
    std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) return err::allocation_error("the compressor's state", static_cast<double>(ZSTD_estimateCCtxSize(level)));
    size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return err::compression(ZSTD_getErrorName(rc));
    std::string out(ZSTD_compressBound(data.size()), '\0');
    rc = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation)
        return err::allocation_error("the compressor's state", static_cast<double>(ZSTD_estimateCCtxSize(level)));
    if (ZSTD_isError(rc)) return err::compression(ZSTD_getErrorName(rc));
    out.resize(rc);
    return out;
}

namespace {

// The addresses picked for the message were mapped by something else first.
struct AddressesTaken {};

// The compressor's side of compress_streamed: what the writer hands on is
// laid out in the window mapping and fed to zstd a step at a time.
class ZstdWindowOut final : public wire::ByteOut {
public:
    ZstdWindowOut(WindowMapping map, size_t size, int32_t level) : map_(std::move(map)), size_(size) {
        cctx_.reset(ZSTD_createCCtx());
        if (!cctx_) {
            err::note_refused_allocation(ZSTD_estimateCCtxSize(level));
            throw std::bad_alloc();
        }
        // the settings of zstd_compress, the size given up front, the input read in place
        ZSTD_CCtx* c = cctx_.get();
        size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
        if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1);
        if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(c, size);
        if (ZSTD_isError(rc)) error_ = err::compression(ZSTD_getErrorName(rc));
        // Matches reach one window back (long-distance matching too); twice
        // that and a margin stay mapped.
        const ZSTD_compressionParameters cp = ZSTD_getCParams(level, size, 0);
        keep_ = 2 * (size_t{1} << cp.windowLog) + (size_t{4} << 20);
        written_.assign(size / kPiece / 64 + 1, 0);
    }

    void bytes(const uint8_t* p, size_t n) override {
        if (n > size_ - pos_) panic("a message wrote more than its size");
        while (n) {
            const size_t k = std::min(n, kFeedStep);
            if (!error_) {
                room(pos_ + k);
                if (!error_) {
                    std::memcpy(map_.base() + pos_, p, k);
                    for (size_t r = pos_ / kPiece; r <= (pos_ + k - 1) / kPiece; ++r) written_[r / 64] |= uint64_t{1} << (r % 64);
                }
            }
            advance(k);
            p += k;
            n -= k;
        }
    }
    // fresh pages read as zeros: nothing is written
    void zeros(size_t n) override {
        if (n > size_ - pos_) panic("a message wrote more than its size");
        while (n) {
            const size_t k = std::min(n, kFeedStep);
            if (!error_) room(pos_ + k);
            advance(k);
            n -= k;
        }
    }

    Result<ByteBuffer> finish() {
        if (pos_ != size_) panic("a message wrote less than its size");
        feed(true);
        if (error_) return std::move(*error_);
        return std::move(out_);
    }

private:
    void room(size_t upto) {
        switch (map_.map_to(upto)) {
            case WindowMapping::Map::Ok: return;
            case WindowMapping::Map::Taken: throw AddressesTaken{};
            case WindowMapping::Map::NoMemory:
                error_ = err::allocation_error("the compressor's window of the encoded data",
                                               static_cast<double>(upto - consumed_ + keep_));
                return;
        }
    }
    void advance(size_t k) {
        pos_ += k;
        if (pos_ - consumed_ >= kFeedStep) feed(false);
    }
    void feed(bool end) {
        if (error_) return;
        // The compressor is given whole pieces until the end, so that a piece
        // never written to is read from a huge zero page where the system
        // allows it, the others from the zero page under what was not written.
        // (the last byte waits for the end: the block that holds it is the frame's last)
        const size_t upto = end ? pos_ : std::min(pos_, size_ - 1) / kPiece * kPiece;
        if (upto <= consumed_ && !end) return;
        for (size_t from = consumed_; from < upto;) {
            const size_t r = from / kPiece;
            const size_t to = std::min(upto, (r + 1) * kPiece);
            const bool whole = from == r * kPiece && to == (r + 1) * kPiece;
            map_.map_zeros(from, to, whole && !(written_[r / 64] >> (r % 64) & 1));
            from = to;
        }
        ZSTD_CCtx* c = cctx_.get();
        ZSTD_inBuffer in{map_.base(), upto, consumed_};
        const size_t chunk = ZSTD_CStreamOutSize();
        for (;;) {
            const size_t at = out_.size();
            // the frame's pages grow in place (never copied)
            if (out_.capacity() - at < chunk) {
                try {
                    if (out_.capacity() == 0)
                        out_ = ByteBuffer::mapped(chunk);
                    else
                        out_.reallocate(std::max(at + chunk, 2 * out_.capacity()));
                } catch (const std::bad_alloc&) {
                    error_ = err::allocation_error("the compressed data", static_cast<double>(at + chunk));
                    return;
                }
            }
            ZSTD_outBuffer ob{out_.data() + at, out_.capacity() - at, 0};
            const size_t rc = ZSTD_compressStream2(c, &ob, &in, end ? ZSTD_e_end : ZSTD_e_continue);
            out_.set_size(at + ob.pos);
            if (ZSTD_isError(rc)) {
                error_ = err::compression(ZSTD_getErrorName(rc));
                return;
            }
            if (end ? rc == 0 : in.pos == in.size) break;
        }
        consumed_ = in.pos;
        if (consumed_ > keep_) map_.unmap_to(consumed_ - keep_);
    }

    WindowMapping map_;
    std::unique_ptr<ZSTD_CCtx, CctxFree> cctx_;
    size_t size_ = 0;      // the message's size
    size_t pos_ = 0;       // bytes written
    size_t consumed_ = 0;  // bytes the compressor has taken
    size_t keep_ = 0;      // bytes kept mapped behind the compressor
    std::vector<uint64_t> written_;  // a bit for each piece of the mapping written to
    ByteBuffer out_;
    std::optional<Error> error_;
};

}  // namespace

Result<ByteBuffer> frame_buffer(std::string_view frame) {
    ByteBuffer b;
    try {
        b.reallocate(frame.size());
    } catch (const std::bad_alloc&) {
        return err::allocation_error("the compressed data", static_cast<double>(frame.size()));
    }
    if (!frame.empty()) std::memcpy(b.data(), frame.data(), frame.size());
    b.set_size(frame.size());
    return b;
}

Result<ByteBuffer> compress_streamed(size_t size, int32_t level, const std::function<void(wire::ByteOut&)>& write) {
    // a few tries, each at addresses picked anew
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::optional<WindowMapping> map = WindowMapping::pick(size);
        if (!map) break;
        try {
            ZstdWindowOut out(std::move(*map), size, level);
            write(out);
            return out.finish();
        } catch (const AddressesTaken&) {
        }
    }
    // the message whole, compressed in one call
    std::string whole;
    try {
        whole.resize(size);
    } catch (const std::bad_alloc&) {
        return err::allocation_error("the encoded data", static_cast<double>(size));
    }
    struct Fill final : wire::ByteOut {
        uint8_t* p;
        void bytes(const uint8_t* q, size_t n) override {
            std::memcpy(p, q, n);
            p += n;
        }
        void zeros(size_t n) override { p += n; }  // the string starts as zeros
    } fill;
    fill.p = reinterpret_cast<uint8_t*>(whole.data());
    write(fill);
    std::string frame = MV_TRY(zstd_compress(byte_view(whole), level));
    whole = std::string();
    return frame_buffer(frame);
}

namespace {

// Output taken per call once it goes to pages of its own: the decompressor
// then never writes a whole large frame in one go.
constexpr size_t kPagedStep = size_t{4} << 20;
// The largest bound of the output that is given as room up front.
constexpr size_t kDirectFrameMax = size_t{16} << 20;

size_t round_to_page(size_t n) {
    const long v = ::sysconf(_SC_PAGESIZE);
    const size_t page = v > 0 ? static_cast<size_t>(v) : 4096;
    return (n + page - 1) / page * page;
}

}  // namespace

uint64_t zstd_certain_output(std::span<const uint8_t> data, bool zero_runs) {
    uint64_t total = 0;
    size_t at = 0;
    while (at < data.size()) {
        const uint8_t* f = data.data() + at;
        const size_t left = data.size() - at;
        const size_t frame = ZSTD_findFrameCompressedSize(f, left);
        ZSTD_frameHeader h;
        if (ZSTD_isError(frame) || ZSTD_getFrameHeader(&h, f, left) != 0) break;
        if (h.frameType == ZSTD_frame) {
            size_t b = h.headerSize;
            for (;;) {
                if (b + 3 > frame) break;
                const uint32_t bh = f[b] | (uint32_t{f[b + 1]} << 8) | (uint32_t{f[b + 2]} << 16);
                const uint32_t type = (bh >> 1) & 3, size = bh >> 3;
                if (type == 0 || (type == 1 && b + 3 < frame && (zero_runs || f[b + 3] != 0))) total += size;
                b += 3 + (type == 0 ? size : type == 1 ? 1 : size);
                if (bh & 1) break;
            }
        }
        at += frame;
    }
    return total;
}

Error zstd_decoder_error(size_t code, std::span<const uint8_t> data) {
    if (ZSTD_getErrorCode(code) != ZSTD_error_memory_allocation)
        return err::io(ExcClass::OSError, ZSTD_getErrorName(code));
    // what the decoder needs for the window of the first frame
    const size_t need = ZSTD_estimateDStreamSize_fromFrame(data.data(), data.size());
    return err::allocation_error("the decompressor's window",
                                 static_cast<double>(ZSTD_isError(need) ? ZSTD_estimateDCtxSize() : need));
}

FrameStart zstd_frame_start(std::span<const uint8_t> rest) {
    ZSTD_frameHeader h;
    if (ZSTD_getFrameHeader(&h, rest.data(), rest.size()) != 0 || h.frameType != ZSTD_frame) return {};
    if (h.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && h.frameContentSize <= kOnePassFrameMax)
        return FrameStart{true, static_cast<size_t>(h.frameContentSize), 0};
    return FrameStart{false, 0, h.headerSize};
}

namespace {

// The frames decompressed into one buffer. by_frame_start: each frame read
// as zstd_frame_start says (as a PayloadStream reads it); otherwise with the
// room the buffer has, which takes frames whose headers bound the output to a
// few MB in one pass.
Result<ByteBuffer> decompress_frames(std::span<const uint8_t> data, size_t paged_min, bool by_frame_start) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return zstd_decoder_error(ZSTD_error_memory_allocation, data);
    // The buffer grows as output arrives. Once it passes paged_min it lives
    // in pages of its own, the output goes there through a small block, and
    // only pieces that are not all zeros are written: the rest read as the
    // zero page.
    const size_t limit = SIZE_MAX / 4;
    ByteBuffer out;
    bool paged = false;
    std::vector<uint8_t> block;
    size_t at = 0;  // bytes stored in out
    auto grow = [&](size_t want) -> Result<void> {
        if (want > limit) return err::allocation_error("the decompressed data", static_cast<double>(want));
        try {
            if (!paged && want > paged_min) {
                ByteBuffer m = ByteBuffer::mapped(want);
                m.store_nonzero(0, out.data(), at);
                out = std::move(m);
                block.resize(kPagedStep);
                paged = true;
            } else {
                out.reallocate(want);
            }
        } catch (const std::bad_alloc&) {
            return err::allocation_error("the decompressed data", static_cast<double>(want));
        }
        return {};
    };
    // Frames whose headers bound their output to a few MB get that bound as
    // the first room (zstd then reads a frame with a content size in one
    // pass, and gives that pass's errors); a larger bound is not trusted.
    const unsigned long long bound = ZSTD_decompressBound(data.data(), data.size());
    if (bound != ZSTD_CONTENTSIZE_ERROR && bound <= kDirectFrameMax) {
        try {
            out.reallocate(static_cast<size_t>(bound));
        } catch (const std::bad_alloc&) {
            return err::allocation_error("the decompressed data", static_cast<double>(bound));
        }
    } else {
        MV_TRY(grow(std::min<size_t>(ZSTD_DStreamOutSize(), 64 + data.size() * 4)));
    }
    // No more output than the machine can hold: what raw and run blocks
    // certainly give is refused up front, the rest once it is written.
    const uint64_t memory = std::min<uint64_t>(physical_memory_bytes(), SIZE_MAX / 4);
    if (const uint64_t certain = zstd_certain_output(data, true); certain > memory)
        return err::allocation_error("the decompressed data", static_cast<double>(certain));
    uint64_t written = 0;  // bytes held in memory (the zero pages of a paged buffer are not)
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    size_t last = 0;  // 0 when the last frame read is complete
    while (in.pos < in.size || last != 0) {
        if ((paged ? written : out.capacity()) > memory)
            return err::allocation_error("the decompressed data", static_cast<double>(at));
        if (at == out.capacity()) MV_TRY(grow(round_to_page(std::max(2 * out.capacity(), ZSTD_DStreamOutSize()))));
        MV_TRY(poll_interrupt(1024));
        ZSTD_inBuffer part = in;
        if (by_frame_start && last == 0) {
            const FrameStart f = zstd_frame_start(data.subspan(in.pos));
            if (f.one_pass && out.capacity() - at < f.room)
                MV_TRY(grow(round_to_page(std::max(at + f.room, 2 * out.capacity()))));
            else if (!f.one_pass && f.header)
                part.size = in.pos + f.header;
        }
        ZSTD_outBuffer ob = paged ? ZSTD_outBuffer{block.data(), std::min(block.size(), out.capacity() - at), 0}
                                  : ZSTD_outBuffer{out.data() + at, out.capacity() - at, 0};
        last = ZSTD_decompressStream(dctx.get(), &ob, &part);
        in.pos = part.pos;
        if (paged) written += out.store_nonzero(at, block.data(), ob.pos);
        at += ob.pos;
        if (ZSTD_isError(last)) return zstd_decoder_error(last, data);
        // all input taken and everything flushed, yet the frame is not complete: cut off
        if (last != 0 && in.pos == in.size && ob.pos < ob.size) return err::io(ExcClass::OSError, "incomplete frame");
    }
    out.set_size(at);
    if (paged) out.prefault_read(at);
    return out;
}

}  // namespace

Result<ByteBuffer> zstd_decompress(std::span<const uint8_t> data, size_t paged_min) {
    return decompress_frames(data, paged_min, false);
}

Result<ByteBuffer> zstd_decompress_as_streamed(std::span<const uint8_t> data, size_t paged_min) {
    Result<ByteBuffer> r = decompress_frames(data, paged_min, false);
    if (r.ok() || r.error().cls != ExcClass::OSError) return r;
    Result<ByteBuffer> again = decompress_frames(data, paged_min, true);
    if (again.ok() || again.error().py) return again;
    return r;
}

Result<std::string> compress_payload(std::string payload, bool compress, std::optional<int32_t> level) {
    std::string data;
    if (compress) {
        data = MV_TRY(zstd_compress(byte_view(payload), level.value_or(kDefaultCompressionLevel)));
        payload = std::string();
    } else {
        data = std::move(payload);
    }
    size_t total = wire::uint_field_size(1, compress ? 1 : 0) + wire::delimited_field_size(2, data.size());
    std::string out(total, '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(out.data()));
    w.bool_field(1, compress);
    w.bytes_field(2, data);
    return out;
}

std::string compressed_envelope(std::string_view frame) {
    const size_t total = wire::uint_field_size(1, 1) + wire::delimited_field_size(2, frame.size());
    std::string out(total, '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(out.data()));
    w.bool_field(1, true);
    w.bytes_field(2, frame);
    return out;
}

std::string encode_versioned_envelope(std::span<const uint8_t> data, uint32_t version) {
    size_t total = wire::uint_field_size(1, version) + wire::delimited_field_size(2, data.size());
    std::string out(total, '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(out.data()));
    w.uint_field(1, version);
    w.bytes_field(2, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return out;
}

Result<VersionedData> decode_versioned_envelope(std::span<const uint8_t> input) {
    wire::Reader r(input);
    uint32_t version = 0;
    std::span<const uint8_t> data;
    bool ok = wire::parse_fields(r, "SerVersioned", kVersionedFields, [&](uint32_t f, wire::WireType wt, wire::Reader& rd) {
        if (f == 1) return rd.read_u32(wt, version) ? 1 : -1;
        if (f == 2) return rd.read_bytes(wt, data) ? 1 : -1;
        return 0;
    });
    if (!ok) return VersionedData{input, EnvelopeVersion::Unversioned};
    if (version > 1) return err::decode("unkown version");
    return VersionedData{data, version == 0 ? EnvelopeVersion::V0 : EnvelopeVersion::V1};
}

CompressedFields read_compressed_envelope(std::span<const uint8_t> data) {
    wire::Reader r(data);
    bool compressed = false;
    std::span<const uint8_t> inner;
    bool ok = wire::parse_fields(r, "SerCompressed", kCompressedFields, [&](uint32_t f, wire::WireType wt, wire::Reader& rd) {
        if (f == 1) return rd.read_bool(wt, compressed) ? 1 : -1;
        if (f == 2) return rd.read_bytes(wt, inner) ? 1 : -1;
        return 0;
    });
    if (!ok) return CompressedFields{false, data};
    return CompressedFields{compressed, inner};
}

namespace {

Result<Payload> compressed_payload(std::span<const uint8_t> data, bool as_streamed) {
    const CompressedFields c = read_compressed_envelope(data);
    Payload p;
    if (!c.compressed) {
        p.view = c.data;
        return p;
    }
    p.owned = MV_TRY(as_streamed ? zstd_decompress_as_streamed(c.data) : zstd_decompress(c.data));
    p.is_owned = true;
    return p;
}

Result<Unwrapped> unwrapped(std::span<const uint8_t> input, bool as_streamed) {
    VersionedData v = MV_TRY(decode_versioned_envelope(input));
    Payload p = MV_TRY(compressed_payload(v.data, as_streamed));
    return Unwrapped{std::move(p), v.version};
}

}  // namespace

Result<Payload> decode_compressed_envelope(std::span<const uint8_t> data) { return compressed_payload(data, false); }

Result<Unwrapped> unwrap_envelopes(std::span<const uint8_t> input) { return unwrapped(input, false); }

Result<Unwrapped> unwrap_envelopes_as_streamed(std::span<const uint8_t> input) { return unwrapped(input, true); }

Error protocol_error(const wire::DecodeError& e) {
    if (e.alloc_entries) return err::allocation_error("a decoded list of " + std::to_string(e.alloc_entries) + " entries", e.alloc_bytes);
    return err::decode(e.text());
}

}  // namespace mv
