/*
 * Supplies the defaults, comparison and texts of variable types and bounds. Bounds given by a user
 * pass through resolve_given_bounds, which yields a complete Bounds or a refusal. The text
 * functions share bound_to_text for display and bound_debug for the nested debug form, and an
 * invalid type byte or a read of an unbounded side ends in panic.
 */
#include "core/variable/vtype.hpp"

#include "utils/panic.hpp"

namespace mv {

std::string_view vtype_name(Vtype v) {
    switch (v) {
        case Vtype::Binary: return "Binary";
        case Vtype::Spin: return "Spin";
        case Vtype::Integer: return "Integer";
        case Vtype::Real: return "Real";
        case Vtype::Ghost: return "__Ghost";
    }
    panic("invalid Vtype byte " + std::to_string(static_cast<int>(v)));
}

std::optional<Vtype> vtype_from_byte(uint64_t b) {
    // Compared at full width before the cast, since narrowing first would turn 256 into 0 and
    // accept it as Binary.
    if (b > static_cast<uint64_t>(Vtype::Ghost)) return std::nullopt;
    return static_cast<Vtype>(b);
}

void id_out_of_range(std::source_location loc) { panic("value out of range for Index", loc); }

double Bound::get(std::source_location loc) const {
    if (unbounded) panic("called `Option::unwrap()` on a `None` value", loc);
    return value;
}

bool bound_equal(const Bound& a, const Bound& b) {
    // The value of an unbounded side is ignored, so two unbounded sides are equal whatever number
    // they carry.
    if (a.unbounded || b.unbounded) return a.unbounded && b.unbounded;
    return a.value == b.value;
}

bool bounds_equal(const Bounds& a, const Bounds& b) {
    return bound_equal(a.lower, b.lower) && bound_equal(a.upper, b.upper);
}

std::optional<Bounds> resolve_given_bounds(Vtype vtype, const std::optional<LazyBounds>& given) {
    switch (vtype) {
        case Vtype::Binary:
            // Even a LazyBounds with both sides left out counts as given and is refused.
            if (given) return std::nullopt;
            return Bounds{Bound::of(0.0), Bound::of(1.0)};
        case Vtype::Spin:
            if (given) return std::nullopt;
            return Bounds{Bound::of(-1.0), Bound::of(1.0)};
        case Vtype::Integer:
        case Vtype::Real:
        case Vtype::Ghost: {
            // Left-out sides keep these defaults: an Integer given only an upper side of 5 gets 0
            // to 5, while an explicitly unbounded lower side replaces the 0. Only Ghost starts
            // unbounded below.
            Bounds b{vtype == Vtype::Ghost ? Bound::none() : Bound::of(0.0), Bound::none()};
            if (given) {
                if (given->lower) b.lower = *given->lower;
                if (given->upper) b.upper = *given->upper;
            }
            return b;
        }
    }
    panic("invalid Vtype byte " + std::to_string(static_cast<int>(vtype)));
}

std::string bound_to_text(const Bound& b) { return b.unbounded ? std::string("unlimited") : dbg::float_display(b.value); }

std::string bound_debug(const Bound& b) {
    return b.unbounded ? std::string("Unbounded") : dbg::kPlain.some(dbg::float_debug(b.value));
}

std::string bounds_debug(const Bounds& b, const dbg::Fmt& f) {
    return f.record("Bounds", {{"lower", bound_to_text(b.lower)}, {"upper", bound_to_text(b.upper)}});
}

namespace {
std::string lazy_side_display(const std::optional<Bound>& s) { return s ? bound_to_text(*s) : std::string("None"); }
// Keeps three states apart: a left-out side is None, an unbounded one Some(Unbounded), and a
// number is wrapped twice, as Some(Some(...)).
std::string lazy_side_debug(const std::optional<Bound>& s) {
    return s ? dbg::kPlain.some(bound_debug(*s)) : std::string("None");
}
}  // namespace

std::string lazy_bounds_display(const LazyBounds& b) {
    return "{ lower: " + lazy_side_display(b.lower) + ", upper: " + lazy_side_display(b.upper) + " }";
}

std::string lazy_bounds_debug(const LazyBounds& b) {
    return dbg::kPlain.record("LazyBounds", {{"lower", lazy_side_debug(b.lower)}, {"upper", lazy_side_debug(b.upper)}});
}

}  // namespace mv
