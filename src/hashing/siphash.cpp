/*
 * Computes SipHash over bytes, either in one call or piece by piece. The siphash template reads a
 * prefix and a data buffer as one stream and serves siphash13 and siphash24. SipHash13 instead
 * keeps four state words, a partial block and a byte count between updates, until finish closes
 * the stream. Both forms run their rounds through State.
 */
#include "hashing/siphash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mv {

namespace {

struct State {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    template <int C>
    void block(uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i) round();
        v0 ^= m;
    }
};

// C is the number of rounds for each block and D the number of closing rounds, so <1, 3> is
// SipHash-1-3 and <2, 4> is SipHash-2-4.
template <int C, int D>
uint64_t siphash(uint64_t k0, uint64_t k1, const void* prefix, size_t prefix_len, const void* data, size_t len) {
    State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
            k1 ^ 0x7465646279746573ull};
    const size_t total = prefix_len + len;
    // The two pieces are read as one stream of bytes.
    const auto* a = static_cast<const uint8_t*>(prefix);
    const auto* b = static_cast<const uint8_t*>(data);
    auto byte_at = [&](size_t i) { return i < prefix_len ? a[i] : b[i - prefix_len]; };
    size_t i = 0;
    // whole blocks; a block inside one piece is copied in one go
    for (; i + 8 <= total; i += 8) {
        uint64_t m;
        // With a 3-byte prefix and 10 data bytes, the first block takes 3 bytes from the prefix
        // and 5 from data, leaving 5 for the last word. An 8-byte prefix never shares a block with
        // data.
        if (i >= prefix_len) {
            std::memcpy(&m, b + (i - prefix_len), 8);
        } else if (i + 8 <= prefix_len) {
            std::memcpy(&m, a + i, 8);
        } else {
            m = 0;
            for (size_t j = 0; j < 8; ++j) m |= static_cast<uint64_t>(byte_at(i + j)) << (8 * j);
        }
        if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
        s.block<C>(m);
    }
    // At most 7 bytes are left, so the top byte is free for the length modulo 256. This word is
    // mixed in even when no bytes are left.
    uint64_t last = static_cast<uint64_t>(total & 0xff) << 56;
    for (size_t j = 0; i + j < total; ++j) last |= static_cast<uint64_t>(byte_at(i + j)) << (8 * j);
    s.block<C>(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < D; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, const void* prefix, size_t prefix_len, const void* data, size_t len) {
    return siphash<1, 3>(k0, k1, prefix, prefix_len, data, len);
}

SipHash13::SipHash13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::block(uint64_t m) {
    State s{v0_, v1_, v2_, v3_};
    s.block<1>(m);
    v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

void SipHash13::update(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Read before total_ moves on: this is the number of bytes already waiting in tail_.
    size_t fill = total_ & 7;
    total_ += len;
    // complete a partial block first
    while (fill && len) {
        tail_ |= static_cast<uint64_t>(*p++) << (8 * fill);
        --len;
        if (++fill == 8) {
            block(tail_);
            tail_ = 0;
            fill = 0;
        }
    }
    // By now either the input is used up or tail_ is empty, so whole blocks can be taken straight
    // from p.
    State s{v0_, v1_, v2_, v3_};
    for (; len >= 8; len -= 8, p += 8) {
        uint64_t m;
        std::memcpy(&m, p, 8);
        if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
        s.block<1>(m);
    }
    v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
    for (size_t j = 0; j < len; ++j) tail_ |= static_cast<uint64_t>(p[j]) << (8 * (fill + j));
}

void SipHash13::update_zeros(size_t len) {
    size_t fill = total_ & 7;
    total_ += len;
    if (fill) {
        const size_t take = std::min(len, 8 - fill);
        len -= take;
        // Zeros set no bits in tail_, so counting them in total_ is enough.
        if (fill + take < 8) return;
        block(tail_);
        tail_ = 0;
    }
    // a zero block is one round: v3 ^= 0 and v0 ^= 0 change nothing
    State s{v0_, v1_, v2_, v3_};
    // Zeros beyond the whole blocks exist only in total_. With 5 bytes pending and 20 zeros, 3
    // complete the block, 2 rounds cover 16, and the last one is merely counted.
    for (size_t k = len / 8; k; --k) s.round();
    v0_ = s.v0, v1_ = s.v1, v2_ = s.v2, v3_ = s.v3;
}

uint64_t SipHash13::finish() {
    // tail_ holds at most 7 bytes, which leaves the top byte for the length. This call changes the
    // stored state, so a second finish() would not return the same stream's hash.
    block(tail_ | (static_cast<uint64_t>(total_ & 0xff) << 56));
    State s{v0_, v1_, v2_, v3_};
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash24(uint64_t k0, uint64_t k1, const void* data, size_t len) {
    // The null prefix is never read, because with length 0 every index falls in data.
    return siphash<2, 4>(k0, k1, nullptr, 0, data, len);
}

}  // namespace mv
