// The Protocol Buffers wire format: a writer that fills a buffer whose size
// was computed first, and a reader with exact error texts and field paths.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::wire {

static_assert(std::endian::native == std::endian::little, "doubles are copied as little-endian bytes");

enum class WireType : uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType wt);

inline constexpr int kRecursionLimit = 100;

// ---------------------------------------------------------------------------
// Sizes

inline size_t varint_size(uint64_t v) { return static_cast<size_t>((std::bit_width(v | 1) + 6) / 7); }
inline size_t key_size(uint32_t field) { return varint_size(static_cast<uint64_t>(field) << 3); }
// A varint field, omitted when 0.
inline size_t uint_field_size(uint32_t field, uint64_t v) { return v ? key_size(field) + varint_size(v) : 0; }
// A double field, omitted when it compares equal to 0.0.
inline size_t double_field_size(uint32_t field, double v) { return v != 0.0 ? key_size(field) + 8 : 0; }
// A length-delimited field (bytes, text, packed list), omitted when empty.
inline size_t delimited_field_size(uint32_t field, uint64_t len) {
    return len ? key_size(field) + varint_size(len) + len : 0;
}
// One element of a list of bytes or text, written even when empty.
inline size_t element_size(uint32_t field, uint64_t len) { return key_size(field) + varint_size(len) + len; }

// Byte length of packed varints.
template <class T>
size_t varints_len(std::span<const T> v) {
    size_t n = 0;
    for (T x : v) n += varint_size(static_cast<uint64_t>(x));
    return n;
}
// Every element of a list of bytes or text.
template <class S>
size_t elements_size(uint32_t field, const std::vector<S>& v) {
    size_t n = 0;
    for (const auto& s : v) n += element_size(field, s.size());
    return n;
}

// ---------------------------------------------------------------------------
// The fields, over a writer W's varint, fixed64 and raw.

template <class W>
class FieldWriter {
public:
    void key(uint32_t field, WireType wt) { self().varint((static_cast<uint64_t>(field) << 3) | static_cast<uint8_t>(wt)); }
    void uint_field(uint32_t field, uint64_t v) {
        if (!v) return;
        key(field, WireType::Varint);
        self().varint(v);
    }
    void bool_field(uint32_t field, bool v) { uint_field(field, v ? 1 : 0); }
    void double_field(uint32_t field, double v) {
        if (v == 0.0) return;
        key(field, WireType::SixtyFourBit);
        self().fixed64(v);
    }
    // Key and length of a length-delimited field; the caller writes len bytes.
    void delimited_header(uint32_t field, uint64_t len) {
        key(field, WireType::LengthDelimited);
        self().varint(len);
    }
    void bytes_field(uint32_t field, std::string_view data) {
        if (data.empty()) return;
        delimited_header(field, data.size());
        self().raw(data.data(), data.size());
    }
    void element(uint32_t field, std::string_view data) {
        delimited_header(field, data.size());
        self().raw(data.data(), data.size());
    }
    void element(uint32_t field, std::span<const uint8_t> data) {
        delimited_header(field, data.size());
        self().raw(data.data(), data.size());
    }

private:
    W& self() { return static_cast<W&>(*this); }
};

// ---------------------------------------------------------------------------
// Writer: fills memory that holds the computed size.

class Writer : public FieldWriter<Writer> {
public:
    explicit Writer(uint8_t* p) : p_(p) {}
    uint8_t* pos() const { return p_; }

    void varint(uint64_t v) {
        while (v >= 0x80) {
            *p_++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p_++ = static_cast<uint8_t>(v);
    }
    void fixed64(double v) {
        std::memcpy(p_, &v, 8);
        p_ += 8;
    }
    void raw(const void* data, size_t n) {
        if (n) std::memcpy(p_, data, n);
        p_ += n;
    }
    void zeros(size_t n) {
        if (n) std::memset(p_, 0, n);
        p_ += n;
    }
    // Reserves n bytes and returns where they start.
    uint8_t* skip(size_t n) {
        uint8_t* at = p_;
        p_ += n;
        return at;
    }

    template <class T>
    void packed_varints(uint32_t field, std::span<const T> v) {
        if (v.empty()) return;
        delimited_header(field, varints_len(v));
        for (T x : v) varint(static_cast<uint64_t>(x));
    }
    void packed_doubles(uint32_t field, std::span<const double> v) {
        if (v.empty()) return;
        delimited_header(field, v.size() * 8);
        raw(v.data(), v.size() * 8);
    }
    template <class S>
    void elements(uint32_t field, const std::vector<S>& v) {
        for (const auto& s : v) element(field, s);
    }

private:
    uint8_t* p_;
};

// ---------------------------------------------------------------------------
// Reader

// Room for n more elements of a list read in pieces; capacity at least
// doubles, so a list given as many small packed runs is not copied each time.
template <class T>
void reserve_more(std::vector<T>& v, size_t n) {
    if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

struct DecodeError {
    std::string description;
    // A list whose room could not be had: its entries and their bytes (a
    // MemoryError, not a decode failure); entries is 0 otherwise.
    uint64_t alloc_entries = 0;
    double alloc_bytes = 0;
    // (message, field) pairs, innermost first.
    std::vector<std::pair<std::string_view, std::string_view>> path;

    // "failed to decode Protobuf message: " + "{message}.{field}: "... + description
    std::string text() const;
};

bool valid_utf8(const uint8_t* p, size_t n);

// Steps p over whole groups of eight zero bytes before end, adding the
// bytes passed to len.
inline void skip_zero_octets(const uint8_t*& p, const uint8_t* end, uint64_t& len) {
    while (end - p >= 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        if (w[0] | w[1] | w[2] | w[3]) break;
        p += 32;
        len += 32;
    }
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w) break;
        p += 8;
        len += 8;
    }
}

// Steps p over whole groups of four zero doubles (0.0 or -0.0) before end,
// adding the doubles passed to len.
inline void skip_zero_quads(const uint8_t*& p, const uint8_t* end, uint64_t& len) {
    constexpr uint64_t kMagnitude = ~(uint64_t{1} << 63);  // 0.0 and -0.0 have none
    while (end - p >= 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        if (((w[0] | w[1] | w[2] | w[3]) & kMagnitude) != 0) break;
        p += 32;
        len += 4;
    }
}

class Reader {
public:
    Reader(std::span<const uint8_t> in, int depth_left = kRecursionLimit)
        : p_(in.data()), end_(in.data() + in.size()), depth_(depth_left) {}

    bool at_end() const { return p_ >= end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    DecodeError& error() { return err_; }

    // Room for n more entries of a list, counted from the input; false, with
    // the list's size in the error, when the memory is not there.
    template <class T>
    bool reserve_list(std::vector<T>& v, size_t n) {
        try {
            reserve_more(v, n);
            return true;
        } catch (const std::bad_alloc&) {
            err_.alloc_entries = v.size() + n;
            err_.alloc_bytes = static_cast<double>(v.size() + n) * sizeof(T);
            return fail("out of memory");
        }
    }

    // A failure with the given description; returns false.
    bool fail(std::string description) {
        err_.description = std::move(description);
        return false;
    }

    bool varint(uint64_t& v) {
        if (p_ < end_ && *p_ < 0x80) {
            v = *p_++;
            return true;
        }
        return varint_slow(v);
    }
    // A key: "invalid varint", "invalid key value: ", "invalid wire type value: ", "invalid tag value: 0".
    bool key(uint32_t& field, WireType& wt);
    // Skips a field of an unknown number (groups nested at most to the recursion limit).
    bool skip(uint32_t field, WireType wt);

    // Scalar fields; a wire type other than the expected one fails.
    bool read_u32(WireType wt, uint32_t& out);
    bool read_u64(WireType wt, uint64_t& out);
    bool read_bool(WireType wt, bool& out);
    bool read_double(WireType wt, double& out);
    // A view into the input.
    bool read_bytes(WireType wt, std::span<const uint8_t>& out);
    // UTF-8 checked; cleared on failure.
    bool read_string(WireType wt, std::string& out);

    // Lists: packed or one element per occurrence, appended.
    bool read_u32_list(WireType wt, std::vector<uint32_t>& out);
    bool read_bool_list(WireType wt, std::vector<uint8_t>& out);
    bool read_double_list(WireType wt, std::vector<double>& out);
    bool read_bytes_list(WireType wt, std::vector<std::span<const uint8_t>>& out);
    bool read_string_list(WireType wt, std::vector<std::string>& out);
    // The same as views into the input.
    bool read_text_list(WireType wt, std::vector<std::string_view>& out);
    // Dense lists kept sparse: len counts every element read, the positions
    // (and values) of those that are not 0 (that do not compare equal to 0.0)
    // are appended. Runs of zeros are skipped a word at a time; errors are
    // those of the dense readers.
    bool read_sparse_bool_list(WireType wt, uint64_t& len, std::vector<uint64_t>& set);
    bool read_sparse_double_list(WireType wt, uint64_t& len, std::vector<uint64_t>& ids, std::vector<double>& values);

    // An embedded message read in place, one recursion level deeper: f(Reader&) parses it.
    template <class F>
    bool read_message(WireType wt, F&& f) {
        if (!expect(wt, WireType::LengthDelimited)) return false;
        std::span<const uint8_t> body;
        if (!delimited(body)) return false;
        if (depth_ <= 0) return fail("recursion limit reached");
        Reader inner(body, depth_ - 1);
        if (!f(inner)) {
            err_ = std::move(inner.err_);
            return false;
        }
        return true;
    }

private:
    bool varint_slow(uint64_t& v);
    bool expect(WireType actual, WireType expected);
    bool delimited(std::span<const uint8_t>& out);
    template <class T, class Conv>
    bool varint_list(WireType wt, std::vector<T>& out, Conv conv);

    const uint8_t* p_;
    const uint8_t* end_;
    int depth_;
    DecodeError err_;
};

// Reads one message: for each key, on_field(number, wire type, reader) returns 1
// when it read a known field, 0 for an unknown number (skipped here) and -1 on a
// failure inside a known field, whose (message, name of the field) then joins the
// error path. names[number] names the known fields.
template <class F>
bool parse_fields(Reader& r, std::string_view message, std::span<const std::string_view> names, F&& on_field) {
    while (!r.at_end()) {
        uint32_t field;
        WireType wt;
        if (!r.key(field, wt)) return false;
        int got = on_field(field, wt, r);
        if (got < 0) {
            r.error().path.emplace_back(message, field < names.size() ? names[field] : std::string_view("?"));
            return false;
        }
        if (got == 0 && !r.skip(field, wt)) return false;
    }
    return true;
}

}  // namespace mv::wire
