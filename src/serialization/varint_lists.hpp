// Repeated varint fields (unsigned or two's-complement signed 64-bit), packed
// or one element per occurrence, appended to a list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "serialization/wire.hpp"

namespace mv::wire {

template <class T>
bool read_varint_list(Reader& r, WireType wt, std::vector<T>& out) {
    uint64_t v;
    if (wt != WireType::LengthDelimited) {
        if (!r.read_u64(wt, v)) return false;
        out.push_back(static_cast<T>(v));
        return true;
    }
    std::span<const uint8_t> body;
    if (!r.read_bytes(wt, body)) return false;
    size_t count = 0;  // one element ends at each byte below 0x80
    for (uint8_t b : body) count += b < 0x80;
    if (!r.reserve_list(out, count)) return false;
    Reader inner(body);
    while (!inner.at_end()) {
        const size_t left = inner.remaining();
        if (!inner.varint(v)) return r.fail(left < 10 ? "delimited length exceeded" : "invalid varint");
        out.push_back(static_cast<T>(v));
    }
    return true;
}

}  // namespace mv::wire
