// SipHash-1-3: one compression round per 8-byte block, three finalization rounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mv {

// One message made of up to two pieces (a prefix, then the data).
uint64_t siphash13(uint64_t k0, uint64_t k1, const void* prefix, size_t prefix_len, const void* data, size_t len);
// SipHash-2-4 on the same code, for checking it against the reference vectors.
uint64_t siphash24(uint64_t k0, uint64_t k1, const void* data, size_t len);

// SipHash-1-3 over bytes given in pieces: the same value as one call on them
// all. A run of zeros costs one round per 8 bytes and reads no memory.
class SipHash13 {
public:
    SipHash13(uint64_t k0, uint64_t k1);
    void update(const void* data, size_t len);
    void update_zeros(size_t len);
    uint64_t finish();

private:
    void block(uint64_t m);
    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;  // the bytes of a partial block, little-endian
    size_t total_ = 0;
};

inline uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t len) {
    return siphash13(k0, k1, nullptr, 0, data, len);
}

}  // namespace mv
