#include "core/expression/logged_sum.hpp"

#include <algorithm>

#include "utils/errors.hpp"

namespace mv {

namespace {
// The in-place addition inserts entry by entry up to this many linear and
// quadratic entries; beyond, a higher-order part is taken only when it holds terms.
constexpr size_t kDirectAddLimit = 16;
}  // namespace

LoggedSum::LoggedSum(Expression& target)
    : e_(target), sink_(target), offset_(target.offset), len_(target.active.len()),
      had_quadratic_(static_cast<bool>(target.quadratic)) {}

void LoggedSum::room_for_marks(size_t k) {
    const size_t need = fresh_.size() + k;
    if (need > fresh_.capacity()) fresh_.reserve(std::max(need, 2 * fresh_.capacity()));  // amortised over the items
}

Result<void> LoggedSum::add_variable(const VariableRef& x) {
    if (!same_env_id(e_.env, x.env)) return err::variables_from_different_envs();
    room_for_marks(1);
    mark(x.id);
    sink_.linear(x.id, 1.0);
    return Unit{};
}

Result<void> LoggedSum::add_expression(const Expression& f) {
    if (!e_.env.same(f.env) && !same_env_id(e_.env, f.env)) return err::variables_from_different_envs();
    const auto& lin = f.linear.entries.settled();
    const size_t nq = f.quadratic ? f.quadratic->num_entries() : 0;
    size_t nho = 0;
    if (f.higher_order)
        for (size_t i = 0; i < f.higher_order->size(); ++i) nho += f.higher_order->key(i).size();
    room_for_marks(lin.size() + 2 * nq + nho);
    // the in-place addition's forms: a higher-order part, even an empty one,
    // is taken by the entry-by-entry form, one with terms by the others
    const bool direct = lin.size() + nq <= kDirectAddLimit;
    const bool ho = f.higher_order && (direct || f.higher_order->size() != 0);
    if (ho) {
        // the keys copied, added at the commit
        const auto& h = *f.higher_order;
        if (ho_adds_.size() + h.size() > ho_adds_.capacity())
            ho_adds_.reserve(std::max(ho_adds_.size() + h.size(), 2 * ho_adds_.capacity()));
        if (ho_ids_.size() + nho > ho_ids_.capacity()) ho_ids_.reserve(std::max(ho_ids_.size() + nho, 2 * ho_ids_.capacity()));
        for (size_t i = 0; i < h.size(); ++i) {
            const auto key = h.key(i);
            ho_adds_.push_back({ho_ids_.size(), static_cast<uint32_t>(key.size()), h.coef(i)});
            ho_ids_.insert(ho_ids_.end(), key.begin(), key.end());
        }
        higher_order_part_ = true;
    }
    e_.active.grow(f.active.len());
    for (const auto& l : lin) mark(l.id);
    if (f.quadratic)
        for (const auto r : f.quadratic->rows())
            for (const auto& q : r.entries) {
                mark(r.row);
                mark(q.col);
            }
    if (ho) {
        const auto& h = *f.higher_order;
        for (size_t i = 0; i < h.size(); ++i)
            for (VarId id : h.key(i)) mark(id);
    }
    e_.offset += f.offset;
    for (const auto& l : lin) sink_.linear(l.id, l.coef);
    if (f.quadratic)
        for (const auto r : f.quadratic->rows())
            for (const auto& q : r.entries) sink_.quadratic_term(r.row, q.col, q.coef);
    return Unit{};
}

void LoggedSum::commit() {
    // room for every higher-order key first (the part unchanged if that
    // fails), then the merge, then the keys in arrival order (nothing fails)
    Boxed<HigherOrderTerms> fresh;
    if (higher_order_part_) fresh = reserve_higher_order_room(e_, ho_adds_.size(), ho_ids_.size());
    sink_.flush_strong_sparse();
    if (!higher_order_part_) return;
    if (fresh) e_.higher_order = std::move(fresh);
    HigherOrderTerms& h = *e_.higher_order;
    for (const HigherOrderAdd& a : ho_adds_) h.entry(std::span<const VarId>(ho_ids_.data() + a.off, a.len)) += a.c;
}

void LoggedSum::rollback() noexcept {
    if (!had_quadratic_) e_.quadratic.reset();
    while (!fresh_.empty()) {
        e_.active.undo_set(fresh_.back(), len_);
        fresh_.pop_back();
    }
    e_.active.undo_grow(len_);
    e_.offset = offset_;
}

}  // namespace mv
