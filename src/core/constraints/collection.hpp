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
#include "core/writer/model_writer.hpp"
#include "utils/insertion_map.hpp"
#include "utils/result.hpp"
#include "utils/shared.hpp"

namespace mv {

// Entries in insertion order; removal moves the last entry into the freed place.
struct ConstraintCollection {
    InsertionMap<std::string, Constraint> map;
    // Every "c" + j with size() <= j < auto_key_floor is a key, so the search
    // for a free automatic key may start there. Removals reset it.
    uint64_t auto_key_floor = 0;

    size_t size() const { return map.size(); }
    bool empty() const { return map.empty(); }
    const std::vector<std::pair<std::string, Constraint>>& entries() const { return map.entries(); }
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

// The collection of a decoded list: each constraint under its name, an
// unnamed one under "c" + its position. A key met a second time goes to the
// later constraint as the next free automatic key, so nothing is dropped.
ConstraintCollection constraint_collection_from_list(std::vector<Constraint> list);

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

// Distinct comparators in first-appearance order.
std::vector<Comparator> collect_distinct_comparators(const ConstraintCollection& cs);
// (key, copy) in entry order.
std::vector<std::pair<std::string, Constraint>> clone_constraint_entries(const ConstraintCollection& cs);

// Each constraint labelled by its key, one per line.
void write_constraint_collection(ModelWriter& w, const ConstraintCollection& cs);
std::string fmt_constraint_collection(const ConstraintCollection& cs);

// ---------------------------------------------------------------------------
// Holder: an owned collection, or a live view of a model's constraints.

struct Model;  // core/model
using SharedModel = Shared<Model>;

struct ConstraintCollectionView {
    SharedModel model;
};

using ConstraintCollectionHolder = std::variant<ConstraintCollection, ConstraintCollectionView>;

// Runs f on the model's constraints while the model's cell is locked (a
// busy or poisoned cell is a panic). Belongs to the model code.
void with_model_constraints(const SharedModel& model, const std::function<void(ConstraintCollection&)>& f);

// Runs f on the holder's collection: its own, or a view's model constraints
// under the model's lock.
template <class H, class F>
    requires std::is_same_v<std::remove_const_t<H>, ConstraintCollectionHolder>
decltype(auto) with_constraints(H& h, F&& f) {
    using Coll = std::conditional_t<std::is_const_v<H>, const ConstraintCollection, ConstraintCollection>;
    using R = std::invoke_result_t<F&, Coll&>;
    if (auto* own = std::get_if<ConstraintCollection>(&h)) return static_cast<R>(f(*own));
    const SharedModel& model = std::get<ConstraintCollectionView>(h).model;
    if constexpr (std::is_void_v<R>) {
        with_model_constraints(model, [&](ConstraintCollection& c) { f(c); });
    } else {
        std::optional<R> out;
        with_model_constraints(model, [&](ConstraintCollection& c) { out.emplace(f(c)); });
        return static_cast<R>(std::move(*out));
    }
}

// (key, copy) pairs in entry order.
std::vector<std::pair<std::string, Constraint>> collect_constraint_items(const ConstraintCollectionHolder& h);
// An owned copy.
ConstraintCollection clone_constraint_collection(const ConstraintCollectionHolder& h);
// The two equalities over holders; two views of one model are equal without
// locking, two views of different models lock the left one first.
bool holders_maps_equal(const ConstraintCollectionHolder& a, const ConstraintCollectionHolder& b);
bool holders_collections_equal(const ConstraintCollectionHolder& a, const ConstraintCollectionHolder& b);

}  // namespace mv
