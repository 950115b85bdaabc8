// Hash of a variable: SipHash-1-3 with zero keys over its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mv {

uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0);

// SipHash-1-3 (zero keys) over the name's UTF-8 bytes and one 0xFF byte, read
// as signed; -1 becomes -2.
int64_t variable_name_hash(std::string_view name);

}  // namespace mv
