/*
 * Decodes Protocol Buffers input by moving one cursor, p_, through the bytes, checking lengths
 * against what remains before using them. A caller reads a key, then hands its wire type to the
 * matching read method, or to skip for a number it does not know. Failures return false with the
 * description in err_, and reading must stop there, as the cursor may be left inside a value.
 * Lists append, so repeated occurrences of a field add up.
 */
#include "serialization/wire.hpp"

namespace mv::wire {

std::string_view wire_type_name(WireType wt) {
    switch (wt) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

std::string DecodeError::text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path) {
        out += message;
        out += '.';
        out += field;
        out += ": ";
    }
    out += description;
    return out;
}

// Takes ASCII a word at a time, then one character by itself, and tries words again after each
// longer character. Lead bytes 0x80 to 0xC1 are refused: they are continuation bytes or could only
// start an overlong two-byte form. Empty input is valid.
bool valid_utf8(const uint8_t* p, size_t n) {
    const uint8_t* end = p + n;
    while (p < end) {
        // eight ASCII bytes at a time
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t need;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) <= need) return false;
        // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        for (size_t i = 1; i <= need; ++i) {
            uint8_t t = p[i];
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // overlong forms, surrogates, beyond U+10FFFF
        if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp > 0x10FFFF)
            return false;
        p += need + 1;
    }
    return true;
}

// Gathers seven bits a byte, lowest first: 96 01 gives 22 + (1 << 7) = 150. It fails when no byte
// below 0x80 comes within ten bytes or before the input ends, so empty input fails too. v is set
// only on success.
bool Reader::varint_slow(uint64_t& v) {
    uint64_t value = 0;
    size_t n = std::min<size_t>(10, remaining());
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = *p_++;
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            // the tenth byte may carry one bit only
            if (i == 9 && b >= 0x02) return fail("invalid varint");
            v = value;
            return true;
        }
    }
    return fail("invalid varint");
}

// The low three bits are the wire type and the rest the field number, so 0x12 is field 2,
// LengthDelimited. Holding k to 32 bits makes narrowing the number lossless, and the check of t
// keeps the cast within the enumerators.
bool Reader::key(uint32_t& field, WireType& wt) {
    uint64_t k;
    if (!varint(k)) return false;
    if (k > UINT32_MAX) return fail("invalid key value: " + std::to_string(k));
    uint32_t t = static_cast<uint32_t>(k & 7);
    if (t > 5) return fail("invalid wire type value: " + std::to_string(t));
    uint32_t tag = static_cast<uint32_t>(k >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    field = tag;
    wt = static_cast<WireType>(t);
    return true;
}

bool Reader::skip(uint32_t field, WireType wt) {
    uint64_t len = 0;
    switch (wt) {
        case WireType::Varint: {
            uint64_t ignored;
            if (!varint(ignored)) return false;
            break;
        }
        case WireType::ThirtyTwoBit: len = 4; break;
        case WireType::SixtyFourBit: len = 8; break;
        case WireType::LengthDelimited:
            if (!varint(len)) return false;
            break;
        // A group carries no length, so its end is found by skipping fields until an EndGroup with
        // the same number. depth_ bounds the nesting and is given back when the group closes, so
        // groups side by side do not use it up.
        case WireType::StartGroup: {
            if (depth_ <= 0) return fail("recursion limit reached");
            --depth_;
            for (;;) {
                uint32_t inner;
                WireType iwt;
                if (!key(inner, iwt)) return false;
                if (iwt == WireType::EndGroup) {
                    if (inner != field) return fail("unexpected end group tag");
                    break;
                }
                if (!skip(inner, iwt)) return false;
            }
            ++depth_;
            break;
        }
        case WireType::EndGroup: return fail("unexpected end group tag");
    }
    if (len > remaining()) return fail("buffer underflow");
    p_ += len;
    return true;
}

bool Reader::expect(WireType actual, WireType expected) {
    if (actual == expected) return true;
    std::string d = "invalid wire type: ";
    d += wire_type_name(actual);
    d += " (expected ";
    d += wire_type_name(expected);
    d += ")";
    return fail(std::move(d));
}

bool Reader::delimited(std::span<const uint8_t>& out) {
    uint64_t len;
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    out = {p_, static_cast<size_t>(len)};
    p_ += len;
    return true;
}

bool Reader::read_u32(WireType wt, uint32_t& out) {
    uint64_t v;
    if (!expect(wt, WireType::Varint) || !varint(v)) return false;
    // Keeps the low 32 bits of a longer value without failing: 2^32 + 5 reads as 5.
    out = static_cast<uint32_t>(v);
    return true;
}

bool Reader::read_u64(WireType wt, uint64_t& out) { return expect(wt, WireType::Varint) && varint(out); }

bool Reader::read_bool(WireType wt, bool& out) {
    uint64_t v;
    if (!expect(wt, WireType::Varint) || !varint(v)) return false;
    out = v != 0;
    return true;
}

bool Reader::read_double(WireType wt, double& out) {
    if (!expect(wt, WireType::SixtyFourBit)) return false;
    if (remaining() < 8) return fail("buffer underflow");
    std::memcpy(&out, p_, 8);
    p_ += 8;
    return true;
}

bool Reader::read_bytes(WireType wt, std::span<const uint8_t>& out) {
    return expect(wt, WireType::LengthDelimited) && delimited(out);
}

bool Reader::read_string(WireType wt, std::string& out) {
    std::span<const uint8_t> b;
    if (!read_bytes(wt, b)) return false;
    if (!valid_utf8(b.data(), b.size())) {
        out.clear();
        return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
}

// Accepts a packed run or a single element, since a repeated field may arrive as either. The
// length is checked against the input before anything is reserved, so the count cannot exceed the
// bytes present. For 96 01 05 it is 2.
template <class T, class Conv>
bool Reader::varint_list(WireType wt, std::vector<T>& out, Conv conv) {
    uint64_t v;
    if (wt != WireType::LengthDelimited) {
        if (!expect(wt, WireType::Varint) || !varint(v)) return false;
        out.push_back(conv(v));
        return true;
    }
    uint64_t len;
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    const uint8_t* limit = p_ + len;
    // one element ends at each byte below 0x80: the exact count of a well-formed list
    size_t count = 0;
    for (const uint8_t* q = p_; q < limit; ++q) count += *q < 0x80;
    if (!reserve_list(out, count)) return false;
    while (p_ < limit) {
        if (!varint(v)) return false;
        out.push_back(conv(v));
    }
    // varint stops at the end of the whole input, not at limit, so a last element running past the
    // list shows up only here.
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
}

bool Reader::read_u32_list(WireType wt, std::vector<uint32_t>& out) {
    return varint_list(wt, out, [](uint64_t v) { return static_cast<uint32_t>(v); });
}

bool Reader::read_bool_list(WireType wt, std::vector<uint8_t>& out) {
    return varint_list(wt, out, [](uint64_t v) { return static_cast<uint8_t>(v != 0); });
}

bool Reader::read_double_list(WireType wt, std::vector<double>& out) {
    double d;
    if (wt != WireType::LengthDelimited) {
        if (!read_double(wt, d)) return false;
        out.push_back(d);
        return true;
    }
    uint64_t len;
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    const uint8_t* limit = p_ + len;
    // Rounds up to count a trailing partial double. With len 12 the second pass starts at byte 8:
    // it underflows if fewer than 8 bytes of input remain, otherwise it ends at 16 and fails the
    // check against limit.
    if (!reserve_list(out, static_cast<size_t>((len + 7) / 8))) return false;
    while (p_ < limit) {
        if (remaining() < 8) return fail("buffer underflow");
        std::memcpy(&d, p_, 8);
        p_ += 8;
        out.push_back(d);
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
}

// len is also the position of the next element, and the caller carries it from one call to the
// next. From len 0, eight zero bytes followed by 01 00 put 8 into set and leave len at 10.
bool Reader::read_sparse_bool_list(WireType wt, uint64_t& len, std::vector<uint64_t>& set) {
    uint64_t v;
    if (wt != WireType::LengthDelimited) {
        if (!expect(wt, WireType::Varint) || !varint(v)) return false;
        if (v) set.push_back(len);
        ++len;
        return true;
    }
    uint64_t n;
    if (!varint(n)) return false;
    if (n > remaining()) return fail("buffer underflow");
    const uint8_t* limit = p_ + n;
    while (p_ < limit) {
        // p_ stands at the start of an element here, so each zero byte is a whole varint of value
        // 0 and counts as one element.
        skip_zero_octets(p_, limit, len);
        if (p_ >= limit) break;
        if (!varint(v)) return false;
        if (v) set.push_back(len);
        ++len;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
}

bool Reader::read_sparse_double_list(WireType wt, uint64_t& len, std::vector<uint64_t>& ids,
                                     std::vector<double>& values) {
    double d;
    if (wt != WireType::LengthDelimited) {
        if (!read_double(wt, d)) return false;
        if (d != 0.0) {
            ids.push_back(len);
            values.push_back(d);
        }
        ++len;
        return true;
    }
    uint64_t n;
    if (!varint(n)) return false;
    if (n > remaining()) return fail("buffer underflow");
    const uint8_t* limit = p_ + n;
    while (p_ < limit) {
        // Shorter runs of zeros fall through to the compare below, which also drops -0.0 but keeps
        // NaN, as NaN is not equal to 0.0. ids and values grow together, so equal indexes belong
        // to one element.
        skip_zero_quads(p_, limit, len);
        if (p_ >= limit) break;
        if (remaining() < 8) return fail("buffer underflow");
        std::memcpy(&d, p_, 8);
        p_ += 8;
        if (d != 0.0) {
            ids.push_back(len);
            values.push_back(d);
        }
        ++len;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
}

bool Reader::read_bytes_list(WireType wt, std::vector<std::span<const uint8_t>>& out) {
    std::span<const uint8_t> b;
    if (!read_bytes(wt, b)) return false;
    out.push_back(b);
    return true;
}

bool Reader::read_string_list(WireType wt, std::vector<std::string>& out) {
    std::string s;
    if (!read_string(wt, s)) return false;
    out.push_back(std::move(s));
    return true;
}

// The text is checked before its view is added, so a failed call leaves the list as it was. The
// views copy nothing and hold only while the input buffer lives.
bool Reader::read_text_list(WireType wt, std::vector<std::string_view>& out) {
    std::span<const uint8_t> b;
    if (!read_bytes(wt, b)) return false;
    if (!valid_utf8(b.data(), b.size())) return fail("invalid string value: data is not UTF-8 encoded");
    out.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
}

}  // namespace mv::wire
