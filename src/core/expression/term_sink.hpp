// Deferred linear and quadratic insertions. Contributions are kept in the
// order they arrive and merged into the sorted stores by flush(): a stable
// sort by slot, then one merge that adds each slot's contributions in arrival
// order. Nothing may read the linear or quadratic part between the first
// contribution and flush(); the constant, the active set and the higher-order
// part are written at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/expression/expr.hpp"
#include "core/term/small_vec.hpp"

namespace mv {

class TermSink {
public:
    explicit TermSink(Expression& e) : e_(e) {}

    Expression& expr() { return e_; }

    // Adds c to the linear slot of id (the slot is created, also for 0.0).
    [[gnu::always_inline]] void linear(VarId id, double c) {
        const size_t n = lin_.size();
        if (lin_sorted_ && n != 0 && id <= lin_.data()[n - 1].id) lin_sorted_ = false;
        if (n == lin_.capacity()) [[unlikely]]
            grow_linear();
        lin_.data()[n] = Lin{id, c};
        lin_.resize_for_overwrite(n + 1);
    }
    // Adds c to the quadratic slot (row, col), row <= col.
    void quadratic_slot(VarId row, VarId col, double c) {
        uint64_t k = (static_cast<uint64_t>(row) << 32) | col;
        if (quad_sorted_ && !quad_.empty() && k <= quad_.back().key) quad_sorted_ = false;
        quad_.push_back({k, c});
    }
    // add_quadratic_term: marks u and v, creates the part, reduces u == v.
    void quadratic_term(VarId u, VarId v, double c);
    // add_higher_order_term: marks every id, creates the part, reduces.
    void higher_order_term(std::span<const VarId> ids, double c);
    // The same as higher_order_term for ids that are marked and a part that exists.
    void reduced_product(std::span<const VarId> ids, double c);

    void reserve_quadratic(size_t n) { quad_.reserve(quad_.size() + n); }
    void flush();
    // flush() that leaves the linear and quadratic stores as they were when
    // it throws (the quadratic part may stay unpacked). Its cost follows the
    // contributions and the rows and entries they reach.
    void flush_strong();
    // flush_strong() for contributions that are few beside the stores they
    // go to: each one added in place in arrival order and recorded, all taken
    // back when one fails, so the cost follows the contributions alone.
    // Either half falls back to the merge when its contributions are many.
    void flush_strong_sparse();

    struct Lin {
        VarId id;
        double c;
    };
    struct Quad {
        uint64_t key;
        double c;
    };

private:
    [[gnu::cold, gnu::noinline]] void grow_linear();
    void flush_quadratic_strong();

    Expression& e_;
    SmallVec<Lin, 4> lin_;
    SmallVec<Quad, 4> quad_;
    std::vector<VarId> scratch_;
    bool lin_sorted_ = true;
    bool quad_sorted_ = true;
};

// Reduces ids (any order) into out, ascending; reads types only of repeated ids.
void reduce_ids(const SharedEnvironment& env, std::span<const VarId> ids, std::vector<VarId>& out);

}  // namespace mv
