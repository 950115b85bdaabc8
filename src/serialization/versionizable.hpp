// The two envelopes around every encoded message (SerVersioned around
// SerCompressed), zstd compression, and the shared first steps of decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serialization/byte_buffer.hpp"
#include "serialization/stream_writer.hpp"
#include "serialization/wire.hpp"
#include "utils/errors.hpp"
#include "utils/result.hpp"

namespace mv {

enum class EnvelopeVersion : uint8_t { V0 = 0, V1 = 1, Unversioned = 2 };

inline constexpr int32_t kDefaultCompressionLevel = 3;

inline std::span<const uint8_t> byte_view(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A message that can be written: size() bytes, then write() fills exactly that many.
template <class M>
concept WritableMessage = requires(const M& m, wire::Writer& w) {
    { m.size() } -> std::convertible_to<size_t>;
    m.write(w);
};

// The message's bytes in one buffer of the computed size.
template <WritableMessage M>
std::string write_message(const M& m) {
    std::string out(m.size(), '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(out.data()));
    m.write(w);
    return out;
}

// One zstd frame of data at level (zstd clamps levels outside its range), or
// compression() with zstd's error text.
Result<std::string> zstd_compress(std::span<const uint8_t> data, int32_t level);
// One zstd frame of a message written in pieces: the frame zstd_compress
// gives on the whole message. The message is written into a reserved address
// range of its size, which the compressor reads in place as it grows (so its
// matches and blocks are those of the one-shot call), and the part behind the
// compressor's window is handed back as it goes; runs of zeros are never
// written, fresh pages being zero. Messages below the threshold, or when no
// such range is to be had, are written whole and compressed in one call.
class ZstdMessageStream final : public wire::ByteOut {
public:
    // Null when the address range cannot be reserved.
    static std::unique_ptr<ZstdMessageStream> open(size_t size, int32_t level);
    ~ZstdMessageStream();
    void bytes(const uint8_t* p, size_t n) override;
    void zeros(size_t n) override;
    // The frame, once exactly the announced size has been written.
    Result<std::string> finish();

private:
    ZstdMessageStream() = default;
    void feed(bool end);
    void release();

    void* cctx_ = nullptr;
    uint8_t* base_ = nullptr;
    size_t map_len_ = 0;
    size_t size_ = 0;      // the message's size
    size_t pos_ = 0;       // bytes written
    size_t consumed_ = 0;  // bytes the compressor has taken
    size_t released_ = 0;  // bytes handed back to the system
    size_t keep_ = 0;      // bytes kept behind the compressor
    std::string out_;
    std::optional<Error> error_;
};

inline constexpr size_t kStreamedCompressionMin = size_t{1} << 20;

template <WritableMessage M>
Result<std::string> compress_message(const M& m, int32_t level, size_t streamed_min = kStreamedCompressionMin) {
    if constexpr (requires(wire::StreamWriter& w) { m.write(w); }) {
        const size_t n = m.size();
        if (n >= streamed_min) {
            if (auto z = ZstdMessageStream::open(n, level)) {
                wire::StreamWriter w(*z);
                m.write(w);
                w.flush();
                return z->finish();
            }
        }
    }
    return zstd_compress(byte_view(write_message(m)), level);
}

// Every frame of data, streamed into a buffer that grows as output arrives; a
// broken or cut-off stream is an OSError with zstd's text, output beyond the
// machine's physical memory a MemoryError.
// Output of at least paged_min bytes (by the frame headers' bound) goes into
// pages of its own through a small block, and only its pages that are not all
// zeros are written: the others read as the zero page. A stream that fails
// there is read again the plain way, whose errors are the ones given.
inline constexpr size_t kPagedDecompressionMin = size_t{16} << 20;
Result<ByteBuffer> zstd_decompress(std::span<const uint8_t> data, size_t paged_min = kPagedDecompressionMin);

// The encoding of SerCompressed {compressed, data}: the payload itself, or one
// zstd frame of it when compress is true (level 3 when none is given).
Result<std::string> compress_payload(std::string payload, bool compress, std::optional<int32_t> level);
// The encoding of SerCompressed {compressed: true, data: frame}.
std::string compressed_envelope(std::string_view frame);
// The encoding of SerVersioned {version, data}.
std::string encode_versioned_envelope(std::span<const uint8_t> data, uint32_t version);

// Room for an encoding in the object that becomes the caller's result, so
// that its bytes are written once: room(n) gives n writable bytes, or nullptr
// when they cannot be had.
class ImageRoom {
public:
    virtual uint8_t* room(size_t n) = 0;

protected:
    ~ImageRoom() = default;
};

// Message -> SerCompressed -> SerVersioned. Uncompressed, the message is
// written straight into the one buffer of the whole encoding: into's room
// when one is given (the string returned is then empty).
template <WritableMessage M>
Result<std::string> encode_enveloped(const M& m, bool compress, std::optional<int32_t> level, uint32_t version,
                                     ImageRoom* into = nullptr) {
    if (compress) {
        std::string inner = compressed_envelope(MV_TRY(compress_message(m, level.value_or(kDefaultCompressionLevel))));
        return encode_versioned_envelope(byte_view(inner), version);
    }
    const size_t n = m.size();
    const size_t c = wire::delimited_field_size(2, n);
    const size_t total = wire::uint_field_size(1, version) + wire::delimited_field_size(2, c);
    std::string out;
    uint8_t* p = nullptr;
    if (into) {
        p = into->room(total);
        if (!p) return err::allocation_error("the encoded data", static_cast<double>(total));
    } else {
        try {
            out.assign(total, '\0');
        } catch (const std::bad_alloc&) {
            return err::allocation_error("the encoded data", static_cast<double>(total));
        }
        p = reinterpret_cast<uint8_t*>(out.data());
    }
    wire::Writer w(p);
    w.uint_field(1, version);
    if (c) {
        w.delimited_header(2, c);
        w.delimited_header(2, n);
        m.write(w);
    }
    return out;
}

// The data of a SerVersioned and its version; input that does not read as one
// is taken whole as Unversioned data. A version above 1 is decode("unkown version").
struct VersionedData {
    std::span<const uint8_t> data;
    EnvelopeVersion version;
};
Result<VersionedData> decode_versioned_envelope(std::span<const uint8_t> input);

// The fields of a SerCompressed as they stand: its flag and data, or the
// input itself, not compressed, when it does not read as one.
struct CompressedFields {
    bool compressed = false;
    std::span<const uint8_t> data;
};
CompressedFields read_compressed_envelope(std::span<const uint8_t> data);

// The payload of a SerCompressed: decompressed when its flag is set, its data
// otherwise, or the input itself when it does not read as one.
struct Payload {
    ByteBuffer owned;  // decompressed bytes, when is_owned
    std::span<const uint8_t> view;  // into the input otherwise
    bool is_owned = false;
    std::span<const uint8_t> bytes() const { return is_owned ? owned.view() : view; }
};
Result<Payload> decode_compressed_envelope(std::span<const uint8_t> data);

// Both envelopes: the class message's bytes and the version.
struct Unwrapped {
    Payload payload;
    EnvelopeVersion version;
};
Result<Unwrapped> unwrap_envelopes(std::span<const uint8_t> input);

// The DecodeErr of a protocol failure: "failed to decode Protobuf message: ...".
Error protocol_error(const wire::DecodeError& e);

}  // namespace mv
