/*
 * Hashes a variable's name with SipHash-1-3. variable_name_hash appends a terminator byte to a
 * copy of the name and hands it to siphash13, which mixes eight-byte little-endian words into a
 * SipState and folds its four words into the result.
 */
#include "core/variable/hash.hpp"

#include <cstring>
#include <string>

namespace mv {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Shifting bytes together from the top down gives the same word on either byte order and needs no
// alignment of p.
inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

uint64_t siphash13(const void* data, size_t len, uint64_t k0, uint64_t k1) {
    const auto* p = static_cast<const unsigned char*>(data);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    size_t full = len & ~size_t{7};
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = load_le64(p + i);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // The length's low byte sits above at most seven leftover bytes: for 13 bytes, full is 8 and
    // the other five fill bits 0 to 39.
    uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
    for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

int64_t variable_name_hash(std::string_view name) {
    std::string buf;
    buf.reserve(name.size() + 1);
    buf.append(name);
    buf.push_back(static_cast<char>(0xff));
    auto h = static_cast<int64_t>(siphash13(buf.data(), buf.size()));
    // Python reserves -1 as the error result of a hash function.
    return h == -1 ? -2 : h;
}

}  // namespace mv
