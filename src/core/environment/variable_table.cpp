/*
 * Encodes a variable's bounds as two-bit side codes and decodes them again, storing doubles only
 * where a side differs from its vtype's default. keep() makes the codes, set_live() files them
 * with any values, and apply_sides() lays them over defaults already in b. set_live() and
 * make_ghost() add or erase the side entry to match the codes.
 */
#include "core/environment/variable_table.hpp"

#include <bit>
#include <string>

#include "utils/panic.hpp"

namespace mv {

namespace {

// kDefault when the side is the default's to the bit, else how it is kept.
uint8_t side_trait(const Bound& given, const Bound& dflt) {
    if (given.unbounded) return dflt.unbounded ? VariableRecord::kDefault : VariableRecord::kUnbounded;
    // Bits, not ==, so a Binary lower bound of -0.0 is kept as a value and its sign survives.
    if (!dflt.unbounded && std::bit_cast<uint64_t>(given.value) == std::bit_cast<uint64_t>(dflt.value))
        return VariableRecord::kDefault;
    return VariableRecord::kValue;
}

}  // namespace

VariableRecord ghost_record() {
    VariableRecord r;
    // Nine bytes fit the 13 held inline, so this needs no block.
    r.name.overwrite("GHOST_VAR");
    return r;
}

VariableTable::Kept VariableTable::keep(Vtype vt, const Bounds& b) {
    const Bounds d = default_bounds(vt);
    Kept k;
    // Integer with bounds 0 and 5 gives 0 | (2 << 2) = 8: default lower, stored upper.
    k.sides = static_cast<uint8_t>(side_trait(b.lower, d.lower) | (side_trait(b.upper, d.upper) << 2));
    k.lower = b.lower.value;
    k.upper = b.upper.value;
    return k;
}

void VariableTable::apply_sides(size_t i, uint8_t t, Bounds& b) const {
    const uint8_t lo = t & 3, hi = (t >> 2) & 3;
    const Values* v = nullptr;
    if (lo == VariableRecord::kValue || hi == VariableRecord::kValue) {
        auto it = side_.find(static_cast<uint32_t>(i));
        if (it == side_.end()) panic("bound values missing for variable slot " + std::to_string(i));
        v = &it->second;
    }
    // A kDefault side matches none of these tests and keeps what b held.
    if (lo == VariableRecord::kUnbounded) b.lower = Bound::none();
    if (lo == VariableRecord::kValue) b.lower = Bound::of(v->lower);
    if (hi == VariableRecord::kUnbounded) b.upper = Bound::none();
    if (hi == VariableRecord::kValue) b.upper = Bound::of(v->upper);
}

void VariableTable::set_live(size_t i, Vtype vt, const Kept& k) noexcept {
    VariableRecord& r = records_[i];
    const auto key = static_cast<uint32_t>(i);
    // r.traits still describes the old bounds here; overwriting it sooner would leave a stale side
    // entry behind.
    if (k.side_table())
        side_.insert_or_assign(key, Values{k.lower, k.upper});
    else if (Kept{r.traits}.side_table())
        side_.erase(key);
    r.vtype = vt;
    // k.sides has no kEnvZero bit, so this also gives the slot the state's environment id.
    r.traits = k.sides;
}

void VariableTable::make_ghost(size_t i) noexcept {
    VariableRecord& r = records_[i];
    if (Kept{r.traits}.side_table()) side_.erase(static_cast<uint32_t>(i));
    r.name.overwrite("GHOST_VAR");
    r.vtype = Vtype::Ghost;
    r.traits = VariableRecord::kEnvZero;
}

}  // namespace mv
