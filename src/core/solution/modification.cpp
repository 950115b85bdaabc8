/*
 * Adds and removes columns of a solution while keeping its two parallel lists, the sample columns
 * and their names, in step. Work that can fail is done first: an added column is built completely
 * before the record is touched, and a batch removal is planned on a const record and then applied
 * by moving elements. The stored name positions are dropped before either list changes, because
 * they describe the old order. Variable keys are resolved to the variable's current name on each
 * call.
 */
#include "core/solution/modification.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.hpp"
#include "utils/hashing.hpp"
#include "utils/panic.hpp"

namespace mv {

Vtype column_type_for_key(const VariableKey& key, std::optional<Vtype> given) {
    // A Variable key ignores the given type. Ghost stands in for a variable that no longer has a
    // type, and build_typed_sample_column then refuses it.
    if (const auto* var = std::get_if<VariableRef>(&key)) return variable_vtype_by_ref(*var).value_or(Vtype::Ghost);
    return given.value_or(Vtype::Binary);
}

Result<SampleColumn> build_typed_sample_column(const std::vector<double>& values, VarId varid, Vtype vtype) {
    if (vtype == Vtype::Ghost) return err::sample_col_creation("cannot create a sample column for ghost variables.");
    SampleColumn c = make_column(vtype, varid, values.size());
    // One value that does not fit discards the whole column, so a caller never gets a partly
    // filled one.
    for (double x : values)
        if (!push_f64_to_column(c, x).ok()) return err::sample_col_creation(std::nullopt);
    return c;
}

namespace {
// A full vector of 8 gets room for 12, and an empty one room for 4. Reserving just one more place
// each time would move all elements on every append.
template <class T>
void make_room(std::vector<T>& v) {
    if (v.size() == v.capacity()) v.reserve(v.size() + std::max<size_t>(4, v.size() / 2));
}
}  // namespace

Result<void> add_column(Solution& s, const VariableKey& key, const std::vector<double>& values, Vtype vtype) {
    std::string name;
    VarId varid;
    if (const auto* var = std::get_if<VariableRef>(&key)) {
        auto live = variable_name_by_ref(*var);
        if (!live) return err::sample_col_creation("variable does not exists in environment");
        name = std::move(*live);
        varid = var->id;
    } else {
        name = std::get<std::string>(key);
        varid = checked_u32(s.variable_names.size());
    }
    // Built before the record is touched, so a Ghost type or an unfitting value leaves both lists
    // as they were.
    SampleColumn c = MV_TRY(build_typed_sample_column(values, varid, vtype));
    // room first (growing by half, so that adding columns one by one stays
    // linear), so that the two appends cannot fail halfway
    make_room(s.samples.handles());
    make_room(s.variable_names);
    s.name_positions.drop();
    s.samples.push_back(std::move(c));
    s.variable_names.push_back(std::move(name));
    return {};
}

// Both lists must hold at least n entries, since pop_back on an empty vector is undefined.
void drop_last_columns(Solution& s, size_t n) noexcept {
    if (n == 0) return;
    s.name_positions.drop();
    for (; n > 0; --n) {
        s.samples.pop_back();
        s.variable_names.pop_back();
    }
}

namespace {
Error removal_index_error(uint64_t j, uint64_t len) {
    return err::plain(ExcClass::InternalPanicError,
                      "removal index (is " + std::to_string(j) + ") should be < len (is " + std::to_string(len) + ")");
}
}  // namespace

Result<void> remove_column_by_name(Solution& s, std::string_view name) {
    const auto& names = s.variable_names;
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return {};
    const size_t j = static_cast<size_t>(it - names.begin());
    // Checked before anything is erased: a name without a column at its position would otherwise
    // lead to an erase past the end of the columns.
    if (j >= s.samples.size()) return removal_index_error(j, s.samples.size());
    s.name_positions.drop();
    s.variable_names.erase(it);
    s.samples.erase(s.samples.cbegin() + static_cast<ptrdiff_t>(j));
    return {};
}

Result<void> remove_column_by_key(Solution& s, const VariableKey& key) {
    if (const auto* var = std::get_if<VariableRef>(&key)) {
        auto name = variable_name_by_ref(*var);
        if (!name) return {};
        return remove_column_by_name(s, *name);
    }
    return remove_column_by_name(s, std::get<std::string>(key));
}

ColumnRemoval plan_column_removal(const Solution& s, const std::vector<VariableKey>& keys) {
    // The name of every key (none for a removed variable), each read once.
    std::vector<std::string> variable_names;
    // The views in key_names point into these strings, so the vector must not reallocate while it
    // fills; one place per key is enough.
    variable_names.reserve(keys.size());
    std::vector<std::optional<std::string_view>> key_names(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (const auto* var = std::get_if<VariableRef>(&keys[i])) {
            auto name = variable_name_by_ref(*var);
            if (!name) continue;
            variable_names.push_back(std::move(*name));
            key_names[i] = variable_names.back();
        } else {
            key_names[i] = std::get<std::string>(keys[i]);
        }
    }
    // For each key's name its first position not yet taken; chain[p] is the
    // next position holding the name of p.
    constexpr uint64_t kNone = UINT64_MAX;
    TextViewMap<uint64_t> first;
    first.reserve(keys.size());
    // Repeated keys share one entry, and names not asked for never enter the map, so the walk
    // below skips them.
    for (const auto& name : key_names)
        if (name) first.try_emplace(*name, kNone);
    const std::vector<std::string>& names = s.variable_names;
    std::vector<uint64_t> chain(first.empty() ? 0 : names.size(), kNone);
    if (!first.empty()) {
        // Walking from the back leaves each name's lowest position in the map. For names x, y, x
        // and key x, position 2 is stored first, then chain[0] becomes 2 and the map holds 0.
        for (uint64_t p = names.size(); p-- > 0;) {
            auto it = first.find(std::string_view(names[p]));
            if (it == first.end()) continue;
            chain[p] = it->second;
            it->second = p;
        }
    }
    // Key by key, as remove_column_by_key goes: a name keeps its column
    // while its position is below the number of columns, so a name found at
    // or beyond it is the refusal, both numbers lowered by the removals so far.
    ColumnRemoval plan;
    for (const auto& name : key_names) {
        if (!name) continue;
        auto it = first.find(*name);
        const uint64_t p = it->second;
        if (p == kNone) continue;
        if (p >= s.samples.size()) {
            // Positions already taken all lie below the column count and so below p, which makes p
            // minus the count the position the name would have after one-by-one removals.
            plan.refused = removal_index_error(p - plan.count, s.samples.size() - plan.count);
            break;
        }
        if (plan.removed.empty()) plan.removed.assign(names.size(), 0);
        plan.removed[p] = 1;
        ++plan.count;
        // A second key of the same name then takes the next column with that name, or nothing once
        // the chain ends at kNone.
        it->second = chain[p];
    }
    return plan;
}

namespace {
// Moves the kept elements forward in order and cuts the tail: with marks 0, 1, 0 the third element
// moves to position 1 and one is erased. Positions beyond the marks are kept, as the lists may
// differ in length.
template <class T>
void drop_marked(std::vector<T>& v, const std::vector<uint8_t>& marked) {
    size_t kept = 0;
    for (size_t p = 0; p < v.size(); ++p) {
        if (p < marked.size() && marked[p]) continue;
        if (kept != p) v[kept] = std::move(v[p]);
        ++kept;
    }
    v.erase(v.begin() + static_cast<ptrdiff_t>(kept), v.end());
}
}  // namespace

// The marked columns go even when the plan ends in a refusal, which is returned only afterwards.
// The plan must come from this record in its present state, as its marks are positions.
Result<void> apply_column_removal(Solution& s, ColumnRemoval plan) noexcept {
    if (plan.count > 0) {
        s.name_positions.drop();
        drop_marked(s.variable_names, plan.removed);
        drop_marked(s.samples.handles(), plan.removed);
    }
    if (plan.refused) return std::move(*plan.refused);
    return {};
}

Result<void> remove_columns_by_keys(Solution& s, const std::vector<VariableKey>& keys) {
    return apply_column_removal(s, plan_column_removal(s, keys));
}

}  // namespace mv
