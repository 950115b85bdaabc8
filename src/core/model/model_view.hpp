// The value behind an Expression or ConstraintCollection object: owned, or a
// live view of a model's objective or constraints. Every operation that takes
// one reaches its value through the helpers below, which lock a viewed model
// only for the call and never twice (a second lock is a panic, and a panic
// under a lock poisons the model). A writer f changes nothing when it runs
// out of memory (the strong guarantee), so a std::bad_alloc leaves the model
// unpoisoned.
//
//   read_view(h, f)              f(const V&)
//   write_view(h, f)             f(V&)
//   read_view_pair(l, r, f)      f(const V&, const V&); one model behind both is locked once
//   write_view_pair(l, r, f)     f(V&, const V&); one model behind both: the right side is a copy
//   read_view_beside(h, m, g, f) f(const V&) while the caller holds model m's lock
//                                (its value g): this model's view reads a copy of its part,
//                                another model's view locks that model
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "core/model/model.hpp"

namespace mv {

// A live view of the model's field Part.
template <auto Part>
struct ModelPartView {
    SharedModel model;
};
template <auto Part>
using ModelPart = std::remove_cvref_t<decltype(std::declval<Model&>().*Part)>;
template <auto Part>
using ModelPartHolder = std::variant<ModelPart<Part>, ModelPartView<Part>>;

using ExpressionView = ModelPartView<&Model::objective>;
using ExpressionHolder = ModelPartHolder<&Model::objective>;
using ConstraintCollectionView = ModelPartView<&Model::constraints>;
using ConstraintCollectionHolder = ModelPartHolder<&Model::constraints>;

namespace view_detail {
template <class H>
struct PartOf;
template <auto Part>
struct PartOf<ModelPartHolder<Part>> {
    static constexpr auto part = Part;
    using Value = ModelPart<Part>;
};
template <class H>
const SharedModel& model_of(const H& h) {
    return std::get<1>(h).model;
}
}  // namespace view_detail

// The viewed model, or nullptr for an owned value.
template <class H>
const SharedModel* viewed_model(const H& h) {
    const auto* v = std::get_if<1>(&h);
    return v ? &v->model : nullptr;
}

template <class H, class F>
decltype(auto) read_view(const H& h, F&& f) {
    using P = view_detail::PartOf<H>;
    if (const auto* own = std::get_if<0>(&h)) return f(*own);
    auto g = view_detail::model_of(h).lock_read();
    const typename P::Value& v = (*g).*P::part;
    return f(v);
}

template <class H, class F>
decltype(auto) write_view(H& h, F&& f) {
    using P = view_detail::PartOf<H>;
    if (auto* own = std::get_if<0>(&h)) return f(*own);
    return with_write_lock(view_detail::model_of(h), [&](Model& m) -> decltype(auto) { return f(m.*P::part); });
}

template <class H, class F>
decltype(auto) read_view_beside(const H& h, const SharedModel& held, const Model& locked, F&& f) {
    using P = view_detail::PartOf<H>;
    if (const auto* own = std::get_if<0>(&h)) return f(*own);
    const SharedModel& m = view_detail::model_of(h);
    if (m.same(held)) {
        const typename P::Value copy = locked.*P::part;
        return f(copy);
    }
    auto g = m.lock_read();
    const typename P::Value& v = (*g).*P::part;
    return f(v);
}

template <class H, class F>
decltype(auto) read_view_pair(const H& l, const H& r, F&& f) {
    using P = view_detail::PartOf<H>;
    using V = typename P::Value;
    if (const V* lo = std::get_if<0>(&l)) return read_view(r, [&](const V& rv) -> decltype(auto) { return f(*lo, rv); });
    auto g = view_detail::model_of(l).lock_read();
    const V& lv = (*g).*P::part;
    if (const V* ro = std::get_if<0>(&r)) return f(lv, *ro);
    if (view_detail::model_of(r).same(view_detail::model_of(l))) return f(lv, lv);
    auto gr = view_detail::model_of(r).lock_read();
    const V& rv = (*gr).*P::part;
    return f(lv, rv);
}

template <class H, class F>
decltype(auto) write_view_pair(H& l, const H& r, F&& f) {
    using P = view_detail::PartOf<H>;
    using V = typename P::Value;
    if (V* lo = std::get_if<0>(&l)) return read_view(r, [&](const V& rv) -> decltype(auto) { return f(*lo, rv); });
    const SharedModel& lm = view_detail::model_of(l);
    return with_write_lock(lm, [&](Model& m) -> decltype(auto) {
        V& lv = m.*P::part;
        return read_view_beside(r, lm, m, [&](const V& rv) -> decltype(auto) { return f(lv, rv); });
    });
}

// An owned copy of the value.
template <class H>
typename view_detail::PartOf<H>::Value clone_view(const H& h) {
    return read_view(h, [](const auto& v) { return v; });
}

// Constraint collections.

// read_view or write_view, by the holder's constness.
template <class H, class F>
    requires std::is_same_v<std::remove_const_t<H>, ConstraintCollectionHolder>
decltype(auto) with_constraints(H& h, F&& f) {
    if constexpr (std::is_const_v<H>)
        return read_view(h, std::forward<F>(f));
    else
        return write_view(h, std::forward<F>(f));
}
// (key, copy) pairs in entry order.
std::vector<std::pair<std::string, Constraint>> collect_constraint_items(const ConstraintCollectionHolder& h);
// An owned copy.
ConstraintCollection clone_constraint_collection(const ConstraintCollectionHolder& h);
// For a view: refuses a constraint whose left-hand side belongs to an
// environment other than the model's (the model is locked for the check
// only). An owned collection takes constraints of any environment.
Result<void> check_view_accepts(const ConstraintCollectionHolder& h, const SharedEnvironment& constraint_env);
// The two equalities over holders; two views of one model are equal without
// locking, two views of different models lock the left one first.
bool holders_maps_equal(const ConstraintCollectionHolder& a, const ConstraintCollectionHolder& b);
bool holders_collections_equal(const ConstraintCollectionHolder& a, const ConstraintCollectionHolder& b);

}  // namespace mv
