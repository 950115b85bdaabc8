// Variable types and bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/debug_fmt.hpp"

namespace mv {

enum class Vtype : uint8_t { Binary = 0, Spin = 1, Integer = 2, Real = 3, Ghost = 4 };

// "Binary", "Spin", "Integer", "Real", "__Ghost"
std::string_view vtype_name(Vtype v);
// A byte 0..4 as a Vtype; anything else is none.
std::optional<Vtype> vtype_from_byte(uint64_t b);

using VarId = uint32_t;

// A table position as a VarId; panics "value out of range for Index" above 32 bits.
[[noreturn]] void id_out_of_range(std::source_location loc);
inline VarId var_id_from_index(uint64_t index, std::source_location loc = std::source_location::current()) {
    if (index > UINT32_MAX) [[unlikely]]
        id_out_of_range(loc);
    return static_cast<VarId>(index);
}

// One side of a variable's bounds: a value or unbounded.
struct Bound {
    bool unbounded = true;
    double value = 0.0;
    static Bound none() { return Bound{true, 0.0}; }
    static Bound of(double v) { return Bound{false, v}; }
    bool has_value() const { return !unbounded; }
    // The value; panics on an unbounded side.
    double get(std::source_location loc = std::source_location::current()) const;
};

struct Bounds {
    Bound lower;
    Bound upper;
};

// Two sides are equal when both are unbounded or both hold values that compare
// equal (NaN equals nothing).
bool bound_equal(const Bound& a, const Bound& b);
bool bounds_equal(const Bounds& a, const Bounds& b);

// Bounds as the user gave them: each side left out (nullopt), unbounded, or a value.
struct LazyBounds {
    std::optional<Bound> lower;
    std::optional<Bound> upper;
};

// Resolves an optional bounds argument for a vtype: binary and spin refuse any
// bounds argument (none returned), the others fill left-out sides with their
// defaults.
std::optional<Bounds> resolve_given_bounds(Vtype vtype, const std::optional<LazyBounds>& given);
inline std::optional<Bounds> resolve_bounds(Vtype vtype, const std::optional<LazyBounds>& given) {
    if (!given && vtype == Vtype::Binary) return Bounds{Bound::of(0.0), Bound::of(1.0)};
    return resolve_given_bounds(vtype, given);
}

// The value's display text, or "unlimited".
std::string bound_to_text(const Bound& b);
// "Unbounded" or "Some(<debug float>)"
std::string bound_debug(const Bound& b);
// "Bounds { lower: <side>, upper: <side> }", the sides as bound_to_text
std::string bounds_debug(const Bounds& b, const dbg::Fmt& f = dbg::kPlain);
// "{ lower: <side>, upper: <side> }", a left-out side "None"
std::string lazy_bounds_display(const LazyBounds& b);
// "LazyBounds { lower: <side>, upper: <side> }", a side "None" or "Some(<bound debug>)"
std::string lazy_bounds_debug(const LazyBounds& b);

}  // namespace mv
