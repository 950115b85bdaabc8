// Many in-place additions into one target, each giving the target what the
// in-place operator would, with one merge of the linear and quadratic
// contributions at the end and the higher-order keys added after it (in
// room made before it). Until commit() has succeeded, rollback() puts the
// target back as it was: what the additions change at once (offset, active
// set, a quadratic part created) is recorded before it changes. The cost
// follows the items added, not the target.
#pragma once

#include <cstdint>
#include <vector>

#include "core/expression/expr.hpp"
#include "core/expression/term_sink.hpp"

namespace mv {

class LoggedSum {
public:
    explicit LoggedSum(Expression& target);

    void add_number(double k) { e_.offset += k; }
    // e += x.
    Result<void> add_variable(const VariableRef& x);
    // e += f for an f that is not the target.
    Result<void> add_expression(const Expression& f);
    // Merges the contributions; when it throws, the linear and quadratic
    // parts are as they were before it.
    void commit();
    // The target as it was when this was made (after a failure anywhere).
    void rollback() noexcept;

private:
    // Room in the log for k more marks (reserved before anything changes).
    void room_for_marks(size_t k);
    void mark(VarId id) {
        if (e_.active.set(id)) fresh_.push_back(id);  // room reserved by the caller
    }

    struct HigherOrderAdd {
        size_t off;  // the key's ids in ho_ids_
        uint32_t len;
        double c;
    };

    Expression& e_;
    TermSink sink_;
    double offset_;
    size_t len_;
    bool had_quadratic_;
    bool higher_order_part_ = false;  // an item gives the target a higher-order part
    std::vector<VarId> fresh_;        // ids newly marked, in order
    std::vector<HigherOrderAdd> ho_adds_;
    std::vector<VarId> ho_ids_;
};

}  // namespace mv
