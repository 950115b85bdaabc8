// SipHash-1-3: one compression round per 8-byte block, three finalization rounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mv {

// One message made of up to two pieces (a prefix, then the data).
uint64_t siphash13(uint64_t k0, uint64_t k1, const void* prefix, size_t prefix_len, const void* data, size_t len);
// SipHash-2-4 on the same code, for checking it against the reference vectors.
uint64_t siphash24(uint64_t k0, uint64_t k1, const void* data, size_t len);

inline uint64_t siphash13(uint64_t k0, uint64_t k1, const void* data, size_t len) {
    return siphash13(k0, k1, nullptr, 0, data, len);
}

}  // namespace mv
