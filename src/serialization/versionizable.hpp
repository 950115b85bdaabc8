// The two envelopes around every encoded message (SerVersioned around
// SerCompressed), zstd compression, and the shared first steps of decoding.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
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
// gives on the whole message. The message is laid out at consecutive
// addresses as it is written, which the compressor reads in place (so its
// matches and blocks are those of the one-shot call), but only the window the
// compressor still reads is mapped: pages ahead are mapped as the writer
// reaches them and runs of zeros are left as fresh pages, never written;
// pages behind the window are unmapped. write(out) writes the size bytes of
// the message to out. The frame goes into pages of its own that grow in
// place. Messages below the threshold, or when no addresses are to be had,
// are written whole and compressed in one call.
Result<ByteBuffer> compress_streamed(size_t size, int32_t level, const std::function<void(wire::ByteOut&)>& write);

inline constexpr size_t kStreamedCompressionMin = size_t{1} << 20;

// A copy of a compressed frame in a buffer of its size.
Result<ByteBuffer> frame_buffer(std::string_view frame);

template <WritableMessage M>
Result<ByteBuffer> compress_message(const M& m, int32_t level, size_t streamed_min = kStreamedCompressionMin) {
    const size_t n = m.size();
    if constexpr (requires(wire::StreamWriter& w) { m.write(w); }) {
        if (n >= streamed_min) {
            return compress_streamed(n, level, [&](wire::ByteOut& out) {
                auto w = std::make_unique<wire::StreamWriter>(out);
                m.write(*w);
                w->flush();
            });
        }
    }
    std::string whole;
    try {
        whole = write_message(m);
    } catch (const std::bad_alloc&) {
        return err::allocation_error("the encoded data", static_cast<double>(n));
    }
    std::string frame = MV_TRY(zstd_compress(byte_view(whole), level));
    whole = std::string();
    return frame_buffer(frame);
}

// Every frame of data, streamed into a buffer that grows as output arrives
// (never sized by what the frames declare); a broken or cut-off stream is an
// OSError with zstd's text, a buffer that cannot grow a MemoryError naming
// its size. Output past paged_min bytes goes into pages of its own through a
// small block, and only its pages that are not all zeros are written: the
// others read as the zero page.
inline constexpr size_t kPagedDecompressionMin = size_t{16} << 20;
// The output that raw and run blocks certainly give (their block headers say
// how long they are; runs of zeros only with zero_runs), over every frame up
// to the first that does not parse. Compressed blocks count nothing, and no
// declared size is taken.
uint64_t zstd_certain_output(std::span<const uint8_t> data, bool zero_runs);
// A decoder's failure code as an error: running out of memory names the window.
Error zstd_decoder_error(size_t code, std::span<const uint8_t> data);

Result<ByteBuffer> zstd_decompress(std::span<const uint8_t> data, size_t paged_min = kPagedDecompressionMin);

// How a PayloadStream takes the zstd frame that starts rest. A frame that
// declares at most kOnePassFrameMax bytes is read in one pass, with room for
// all of them (one_pass, room); any other frame block by block, its header
// given to the decoder alone first (header, 0 when the header does not read),
// so that no room makes zstd take it in one pass. The two readings differ on
// a frame that ends short of its declared size on an empty last block: block
// by block it gives what it holds, in one pass it is refused.
inline constexpr size_t kOnePassFrameMax = size_t{256} << 10;
struct FrameStart {
    bool one_pass = false;
    size_t room = 0;
    size_t header = 0;
};
FrameStart zstd_frame_start(std::span<const uint8_t> rest);
// zstd_decompress, or, where that refuses the frames as broken (an OSError)
// and reading them frame by frame as zstd_frame_start says succeeds, what
// that reading gives: the payload as a PayloadStream reads it. The whole
// road of the decoders that read a stream first, so that both roads agree.
Result<ByteBuffer> zstd_decompress_as_streamed(std::span<const uint8_t> data,
                                               size_t paged_min = kPagedDecompressionMin);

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

// Message -> SerCompressed -> SerVersioned, written once into the buffer of
// the whole encoding: into's room when one is given (the string returned is
// then empty). Uncompressed, the message is written there directly;
// compressed, its frame is copied there with the envelopes' headers, and
// its pages are handed back as they are copied.
template <WritableMessage M>
Result<std::string> encode_enveloped(const M& m, bool compress, std::optional<int32_t> level, uint32_t version,
                                     ImageRoom* into = nullptr) {
    ByteBuffer frame;
    if (compress) frame = MV_TRY(compress_message(m, level.value_or(kDefaultCompressionLevel)));
    const size_t n = compress ? frame.size() : m.size();
    const size_t c = compress ? wire::uint_field_size(1, 1) + wire::delimited_field_size(2, n)
                              : wire::delimited_field_size(2, n);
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
        if (compress) {
            w.bool_field(1, true);
            if (n) {
                w.delimited_header(2, n);
                constexpr size_t kPiece = size_t{1} << 20;
                for (size_t at = 0; at < n;) {
                    const size_t k = std::min(kPiece, n - at);
                    w.raw(frame.data() + at, k);
                    at += k;
                    frame.release_before(at);
                }
            }
        } else {
            w.delimited_header(2, n);
            m.write(w);
        }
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
// Both envelopes, the frames read by zstd_decompress_as_streamed.
Result<Unwrapped> unwrap_envelopes_as_streamed(std::span<const uint8_t> input);

// The DecodeErr of a protocol failure: "failed to decode Protobuf message: ...".
Error protocol_error(const wire::DecodeError& e);

}  // namespace mv
