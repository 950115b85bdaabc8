// Hashing for flat maps and hand-made tables: Abseil's hash, seeded per
// process, so keys read from outside cannot be crafted to collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>
#include <absl/types/span.h>

#include "utils/flat_table.hpp"

namespace mv {

inline size_t hash_text(std::string_view s) { return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size())); }
inline size_t hash_ids(std::span<const uint32_t> ids) {
    return absl::Hash<absl::Span<const uint32_t>>{}(absl::Span<const uint32_t>(ids.data(), ids.size()));
}

// Text keys, looked up by view.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return hash_text(s); }
};
struct TextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class V>
using TextMap = FlatMap<std::string, V, TextHash, TextEq>;
template <class V>
using TextViewMap = FlatMap<std::string_view, V, TextHash, TextEq>;
using TextSet = FlatSet<std::string, TextHash, TextEq>;
using TextViewSet = FlatSet<std::string_view, TextHash, TextEq>;

}  // namespace mv
