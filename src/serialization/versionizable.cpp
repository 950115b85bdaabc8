#include "serialization/versionizable.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/platform.hpp"

namespace mv {

namespace {

struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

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

Result<ByteBuffer> zstd_decompress(std::span<const uint8_t> data) {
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
    out.reallocate(cap);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.capacity(), 0};
    size_t last = 0;  // 0 when the last frame read is complete
    while (in.pos < in.size || last != 0) {
        if (ob.pos == ob.size) {
            if (ob.size >= limit) return err::memory_error();
            out.reallocate(std::min(std::max(ob.size * 2, ZSTD_DStreamOutSize()), limit));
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

Result<Payload> decode_compressed_envelope(std::span<const uint8_t> data) {
    wire::Reader r(data);
    bool compressed = false;
    std::span<const uint8_t> inner;
    bool ok = wire::parse_fields(r, "SerCompressed", kCompressedFields, [&](uint32_t f, wire::WireType wt, wire::Reader& rd) {
        if (f == 1) return rd.read_bool(wt, compressed) ? 1 : -1;
        if (f == 2) return rd.read_bytes(wt, inner) ? 1 : -1;
        return 0;
    });
    Payload p;
    if (!ok) {
        p.view = data;
        return p;
    }
    if (!compressed) {
        p.view = inner;
        return p;
    }
    p.owned = MV_TRY(zstd_decompress(inner));
    p.is_owned = true;
    return p;
}

Result<Unwrapped> unwrap_envelopes(std::span<const uint8_t> input) {
    VersionedData v = MV_TRY(decode_versioned_envelope(input));
    Payload p = MV_TRY(decode_compressed_envelope(v.data));
    return Unwrapped{std::move(p), v.version};
}

Error protocol_error(const wire::DecodeError& e) { return err::decode(e.text()); }

}  // namespace mv
