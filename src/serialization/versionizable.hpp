// The two envelopes around every encoded message (SerVersioned around
// SerCompressed), zstd compression, and the shared first steps of decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "serialization/byte_buffer.hpp"
#include "serialization/wire.hpp"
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
// Every frame of data, streamed into a buffer that grows as output arrives; a
// broken or cut-off stream is an OSError with zstd's text, output beyond the
// machine's physical memory a MemoryError.
Result<ByteBuffer> zstd_decompress(std::span<const uint8_t> data);

// The encoding of SerCompressed {compressed, data}: the payload itself, or one
// zstd frame of it when compress is true (level 3 when none is given).
Result<std::string> compress_payload(std::string payload, bool compress, std::optional<int32_t> level);
// The encoding of SerVersioned {version, data}.
std::string encode_versioned_envelope(std::span<const uint8_t> data, uint32_t version);

// Message -> SerCompressed -> SerVersioned. Uncompressed, the message is
// written straight into the one buffer of the whole encoding.
template <WritableMessage M>
Result<std::string> encode_enveloped(const M& m, bool compress, std::optional<int32_t> level, uint32_t version) {
    if (compress) {
        std::string inner = MV_TRY(compress_payload(write_message(m), true, level));
        return encode_versioned_envelope(byte_view(inner), version);
    }
    const size_t n = m.size();
    const size_t c = wire::delimited_field_size(2, n);
    const size_t total = wire::uint_field_size(1, version) + wire::delimited_field_size(2, c);
    std::string out(total, '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(out.data()));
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
