#include "serialization/versionizable.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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

size_t page_bytes() {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

// Bytes written before the compressor is called again.
constexpr size_t kFeedStep = size_t{1} << 20;

constexpr std::string_view kVersionedFields[] = {"", "version", "data"};
constexpr std::string_view kCompressedFields[] = {"", "compressed", "data"};

}  // namespace

Result<std::string> zstd_compress(std::span<const uint8_t> data, int32_t level) {
    std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) throw std::bad_alloc();
    size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return err::compression(ZSTD_getErrorName(rc));
    std::string out(ZSTD_compressBound(data.size()), '\0');
    rc = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(rc)) return err::compression(ZSTD_getErrorName(rc));
    out.resize(rc);
    return out;
}

std::unique_ptr<ZstdMessageStream> ZstdMessageStream::open(size_t size, int32_t level) {
    const size_t page = page_bytes();
    const size_t len = (size + page - 1) / page * page;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::unique_ptr<ZstdMessageStream> z(new ZstdMessageStream());
    z->base_ = static_cast<uint8_t*>(p);
    z->map_len_ = len;
    z->size_ = size;
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (!c) throw std::bad_alloc();
    z->cctx_ = c;
    // the settings of zstd_compress, the size given up front, the input read in place
    size_t rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(c, size);
    if (ZSTD_isError(rc)) z->error_ = err::compression(ZSTD_getErrorName(rc));
    // Matches reach one window back (long-distance matching too); twice that
    // and a margin stay mapped.
    const ZSTD_compressionParameters cp = ZSTD_getCParams(level, size, 0);
    z->keep_ = 2 * (size_t{1} << cp.windowLog) + (size_t{4} << 20);
    return z;
}

ZstdMessageStream::~ZstdMessageStream() {
    if (base_) ::munmap(base_, map_len_);
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
}

void ZstdMessageStream::bytes(const uint8_t* p, size_t n) {
    if (n > size_ - pos_) panic("a message wrote more than its size");
    std::memcpy(base_ + pos_, p, n);
    pos_ += n;
    if (pos_ - consumed_ >= kFeedStep) feed(false);
}

void ZstdMessageStream::zeros(size_t n) {
    if (n > size_ - pos_) panic("a message wrote more than its size");
    // fresh and handed-back pages read as zeros; in steps, so that pages behind are handed back
    while (n) {
        const size_t k = std::min(n, kFeedStep);
        pos_ += k;
        n -= k;
        if (pos_ - consumed_ >= kFeedStep) feed(false);
    }
}

void ZstdMessageStream::feed(bool end) {
    if (error_) return;
    auto* c = static_cast<ZSTD_CCtx*>(cctx_);
    ZSTD_inBuffer in{base_, pos_, consumed_};
    const size_t chunk = ZSTD_CStreamOutSize();
    for (;;) {
        const size_t at = out_.size();
        out_.resize(at + chunk);
        ZSTD_outBuffer ob{out_.data() + at, chunk, 0};
        const size_t rc = ZSTD_compressStream2(c, &ob, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        out_.resize(at + ob.pos);
        if (ZSTD_isError(rc)) {
            error_ = err::compression(ZSTD_getErrorName(rc));
            return;
        }
        if (end ? rc == 0 : in.pos == in.size) break;
    }
    consumed_ = in.pos;
    release();
}

void ZstdMessageStream::release() {
    if (consumed_ <= keep_) return;
    const size_t page = page_bytes();
    const size_t upto = (consumed_ - keep_) / page * page;
    if (upto <= released_) return;
    ::madvise(base_ + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
}

Result<std::string> ZstdMessageStream::finish() {
    if (pos_ != size_) panic("a message wrote less than its size");
    feed(true);
    if (error_) return std::move(*error_);
    return std::move(out_);
}

std::string compressed_envelope(std::string_view frame) {
    const size_t total = wire::uint_field_size(1, 1) + wire::delimited_field_size(2, frame.size());
    std::string out(total, '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(out.data()));
    w.bool_field(1, true);
    w.bytes_field(2, frame);
    return out;
}

namespace {

// Output taken per call: the decompressor then never writes a whole large
// frame in one go.
constexpr size_t kPagedStep = size_t{4} << 20;

// The frames decompressed through a small block into a mapped buffer of the
// bound's size, only the pages that are not all zeros copied (a dense list's
// zeros take no memory). Any failure gives nullopt: the caller's one-call
// path then gives its exact error.
Result<std::optional<ByteBuffer>> zstd_decompress_paged(std::span<const uint8_t> data, size_t bound) {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) throw std::bad_alloc();
    ByteBuffer out = ByteBuffer::mapped(bound);
    std::vector<uint8_t> block(std::min(bound, kPagedStep));
    size_t at = 0;  // where the block's first byte goes
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer ob{block.data(), block.size(), 0};
    size_t last = 0;
    while (in.pos < in.size || last != 0) {
        if (ob.pos == ob.size) {
            out.store_nonzero(at, block.data(), ob.pos);
            at += ob.pos;
            if (at == bound) return std::optional<ByteBuffer>();
            ob.pos = 0;
            ob.size = std::min(block.size(), bound - at);
        }
        MV_TRY(poll_interrupt(1024));
        last = ZSTD_decompressStream(dctx.get(), &ob, &in);
        if (ZSTD_isError(last)) return std::optional<ByteBuffer>();
        if (last != 0 && in.pos == in.size && ob.pos < ob.size) return std::optional<ByteBuffer>();
    }
    out.store_nonzero(at, block.data(), ob.pos);
    out.set_size(at + ob.pos);
    out.prefault_read(out.size());
    return std::optional<ByteBuffer>(std::move(out));
}

}  // namespace

Result<ByteBuffer> zstd_decompress(std::span<const uint8_t> data, size_t paged_min) {
    // Large output goes to pages of its own first; a stream that fails there
    // is read again below, whose errors are the ones given.
    {
        const unsigned long long bound = ZSTD_decompressBound(data.data(), data.size());
        const size_t limit = static_cast<size_t>(std::min<uint64_t>(physical_memory_bytes(), SIZE_MAX / 2));
        if (bound != ZSTD_CONTENTSIZE_ERROR && bound <= limit && bound >= paged_min) {
            std::optional<ByteBuffer> got;
            try {
                got = MV_TRY(zstd_decompress_paged(data, static_cast<size_t>(bound)));
            } catch (const std::bad_alloc&) {
                // no address range for it: the path below
            }
            if (got) return std::move(*got);
        }
    }
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) throw std::bad_alloc();
    // No output beyond what the machine can hold. The frame headers bound the
    // output (each block at most its size or the block maximum): a stream
    // whose bound passes the limit is refused before anything is written, and
    // a bound below it is the starting capacity. Unreadable headers leave the
    // stream to the decompressor's error, the buffer growing as output arrives.
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(physical_memory_bytes(), SIZE_MAX / 2));
    size_t cap = std::min<size_t>(ZSTD_DStreamOutSize(), 64 + data.size() * 4);
    const unsigned long long bound = ZSTD_decompressBound(data.data(), data.size());
    if (bound != ZSTD_CONTENTSIZE_ERROR) {
        if (bound > limit) return err::memory_error();
        cap = static_cast<size_t>(bound);
    }
    ByteBuffer out;
    try {
        out.reallocate(cap);
    } catch (const std::bad_alloc&) {
        return err::allocation_error("the decompressed data", static_cast<double>(cap));
    }
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.capacity(), 0};
    size_t last = 0;  // 0 when the last frame read is complete
    while (in.pos < in.size || last != 0) {
        if (ob.pos == ob.size) {
            if (ob.size >= limit) return err::memory_error();
            const size_t grown = std::min(std::max(ob.size * 2, ZSTD_DStreamOutSize()), limit);
            try {
                out.reallocate(grown);
            } catch (const std::bad_alloc&) {
                return err::allocation_error("the decompressed data", static_cast<double>(grown));
            }
            ob.dst = out.data();
            ob.size = out.capacity();
        }
        MV_TRY(poll_interrupt(1024));
        last = ZSTD_decompressStream(dctx.get(), &ob, &in);
        if (ZSTD_isError(last)) return err::io(ExcClass::OSError, ZSTD_getErrorName(last));
        // all input taken and everything flushed, yet the frame is not complete: cut off
        if (last != 0 && in.pos == in.size && ob.pos < ob.size) return err::io(ExcClass::OSError, "incomplete frame");
    }
    out.set_size(ob.pos);
    return out;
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

Result<Payload> decode_compressed_envelope(std::span<const uint8_t> data) {
    const CompressedFields c = read_compressed_envelope(data);
    Payload p;
    if (!c.compressed) {
        p.view = c.data;
        return p;
    }
    p.owned = MV_TRY(zstd_decompress(c.data));
    p.is_owned = true;
    return p;
}

Result<Unwrapped> unwrap_envelopes(std::span<const uint8_t> input) {
    VersionedData v = MV_TRY(decode_versioned_envelope(input));
    Payload p = MV_TRY(decode_compressed_envelope(v.data));
    return Unwrapped{std::move(p), v.version};
}

Error protocol_error(const wire::DecodeError& e) {
    if (e.alloc_entries) return err::allocation_error("a decoded list of " + std::to_string(e.alloc_entries) + " entries", e.alloc_bytes);
    return err::decode(e.text());
}

}  // namespace mv
