// Constraint collections: constraints in insertion order under unique keys,
// looked up by key or position; the holder of a Python ConstraintCollection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/constraints/constraint.hpp"
#include "core/constraints/row_map.hpp"
#include "core/writer/model_writer.hpp"
#include "utils/result.hpp"
#include "utils/shared.hpp"

namespace mv {

// Entries in insertion order; removal moves the last entry into the freed place.
struct ConstraintCollection {
    RowMap map;
    // Every "c" + j with size() <= j < auto_key_floor is a key, so the search
    // for a free automatic key may start there. Removals reset it.
    uint64_t auto_key_floor = 0;

    size_t size() const { return map.size(); }
    bool empty() const { return map.empty(); }
    // (key, constraint) pairs in entry order.
    RowMap::Entries entries() const { return map.entries(); }
};

// How one entry is addressed: a position or a key.
struct ConstraintKey {
    enum class Kind : uint8_t { Int, Str };
    Kind kind = Kind::Int;
    uint64_t index = 0;
    std::string name;

    static ConstraintKey position(uint64_t i) { return ConstraintKey{Kind::Int, i, {}}; }
    static ConstraintKey key(std::string k) { return ConstraintKey{Kind::Str, 0, std::move(k)}; }
};

// The position in decimal, or the key itself.
std::string constraint_key_text(const ConstraintKey& key);

// Appends a copy. A named constraint whose name is already a key is refused
// (duplicate_constraint_name). An unnamed one is stored under "c" + the entry
// count, or the next free "c" + k when that key is taken; the stored copy
// carries the key as its name, the given constraint is left unnamed.
Result<void> insert_constraint(ConstraintCollection& cs, const Constraint& c);
// The same, storing c itself: the stored constraint equals the copy the
// other form stores. On a refusal c is left as it was.
Result<void> insert_constraint(ConstraintCollection& cs, Constraint&& c);

// The collection of a decoded list: each constraint under its name, an
// unnamed one under "c" + its position. A key met a second time goes to the
// later constraint as the next free automatic key, so nothing is dropped.
ConstraintCollection constraint_collection_from_list(std::vector<Constraint> list);
// The same over n constraints that take(i) gives one at a time, in order.
ConstraintCollection constraint_collection_from(size_t n, const std::function<Constraint(size_t)>& take);
// The same over rows already in place: they become the collection's
// storage, with no second list of them.
ConstraintCollection constraint_collection_of_rows(std::vector<Constraint>&& rows);

// A copy of the stored constraint; constraint_index_out_of_bounds or
// constraint_key_not_found.
Result<Constraint> get_constraint_by_key(const ConstraintCollection& cs, const ConstraintKey& key);
// Replaces the entry's constraint; key, position and count stay. The new
// constraint keeps its own name.
Result<void> replace_constraint_by_key(ConstraintCollection& cs, const ConstraintKey& key, Constraint c);
// Swap removal; a missing position or key changes nothing.
void remove_constraint_by_key(ConstraintCollection& cs, const ConstraintKey& key);

// Value equality: same keys with equal constraints, order ignored.
bool constraint_maps_equal(const ConstraintCollection& a, const ConstraintCollection& b);
// Content equality: environments by content, stored names compared.
bool constraint_collections_equal(const ConstraintCollection& a, const ConstraintCollection& b);
bool constraint_collections_equal(const ConstraintCollection& a, const ConstraintCollection& b,
                                  EnvironmentContentsMemo& envs);

// Distinct comparators in first-appearance order.
std::vector<Comparator> collect_distinct_comparators(const ConstraintCollection& cs);
// (key, copy) in entry order.
std::vector<std::pair<std::string, Constraint>> clone_constraint_entries(const ConstraintCollection& cs);

// Each constraint labelled by its key, one per line.
void write_constraint_collection(ModelWriter& w, const ConstraintCollection& cs);
std::string fmt_constraint_collection(const ConstraintCollection& cs);

}  // namespace mv
