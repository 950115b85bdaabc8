// Polynomial expressions over the variables of one environment: the record,
// its term primitives, arithmetic, copies, substitution, separation and the
// two equalities.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/environment/environment.hpp"
#include "core/term/active_set.hpp"
#include "core/term/boxed.hpp"
#include "core/term/higher_order.hpp"
#include "core/term/linear_dyn.hpp"
#include "core/term/quadratic_dyn.hpp"
#include "utils/platform.hpp"
#include "utils/result.hpp"

namespace mv {

struct Expression {
    SharedEnvironment env;
    double offset = 0.0;
    LinearTerms linear;
    Boxed<QuadraticTerms> quadratic;       // absent until a quadratic insertion creates it
    Boxed<HigherOrderTerms> higher_order;  // absent until a higher-order insertion creates it
    ActiveSet active;  // bit i: variable i has been given a term

    // The number of variables given a term: the set bits of active.
    uint64_t num_variables() const { return active.count(); }

    Expression() = default;
    explicit Expression(SharedEnvironment e, double k = 0.0) : env(std::move(e)), offset(k) {}
    // k + c * x in one step: the expression set_single_term gives one holding k.
    struct SingleTerm {
        VarId x;
        double c;
    };
    Expression(SharedEnvironment e, double k, SingleTerm t)
        : env(std::move(e)),
          offset(k),
          linear{LinearEntries(std::in_place, LinearEntry{t.c, t.x}, t.c != 0.0), int64_t{t.x}},
          active(t.x, ActiveSet::OneBit{}) {}
    // Copies and moves take the linear ids with them, so an active set read
    // from those ids stays so.
    Expression(const Expression& o)
        : env(o.env),
          offset(o.offset),
          linear(o.linear),
          quadratic(o.quadratic),
          higher_order(o.higher_order),
          active(o.active, ActiveSet::KeepForm{}) {}
    Expression(Expression&& o) noexcept
        : env(std::move(o.env)),
          offset(o.offset),
          linear(std::move(o.linear)),
          quadratic(std::move(o.quadratic)),
          higher_order(std::move(o.higher_order)),
          active(std::move(o.active), ActiveSet::KeepForm{}) {}
    Expression& operator=(const Expression& o) {
        if (this != &o) *this = Expression(o);
        return *this;
    }
    Expression& operator=(Expression&& o) noexcept {
        if (this != &o) {
            env = std::move(o.env);
            offset = o.offset;
            linear = std::move(o.linear);
            quadratic = std::move(o.quadratic);
            higher_order = std::move(o.higher_order);
            active.assign(std::move(o.active), ActiveSet::KeepForm{});
        }
        return *this;
    }
};
static_assert(std::is_nothrow_move_constructible_v<Expression>);

// A stored row's active set that holds just the ids of its linear terms (and
// no other part exists) reads them from the terms from then on; any change
// to the set gives it storage of its own again.
void compact_active(Expression& e);
// A stored expression's quadratic part in its packed form (see QuadraticTerms).
inline void pack_quadratic(Expression& e) {
    if (e.quadratic) e.quadratic->pack();
}
// A stored row's left side holds no spare room: the linear entries settled
// in a block of their number, the quadratic part packed, and an active set
// read from the terms or, where it holds other ids, on the heap with spare
// room copied (a copy holds none).
void fit_stored(Expression& e);

// One component: no id (constant), one (linear), two (row, column) or more
// (higher-order, key order).
struct ExpressionItem {
    std::vector<VarId> ids;
    double coef;
};

// --- environment reads (each under a short try-lock of the environment)

uint64_t env_id_of(const SharedEnvironment& env);
// Same holder, or equal environment ids.
inline bool same_env_id(const SharedEnvironment& a, const SharedEnvironment& b) {
    return a.same(b) || env_id_of(a) == env_id_of(b);
}
Vtype vtype_of(const SharedEnvironment& env, VarId id);
// Every id the active set marks lies inside the environment's table;
// variables_from_different_envs() otherwise. Writers and lookups check it
// first, so such an id is an error rather than a panic under a lock.
Result<void> check_ids_in_environment(const Expression& e);

// --- term primitives

inline void mark_variable_active(Expression& e, VarId id) { e.active.set(id); }
// The product c*u*u reduced by u's type: a spin's square is 1 (c goes to e's
// offset), a binary's is u (add_linear(c), skipped for 0.0). False when u != v
// or for another type: the product stays a quadratic term.
template <class AddLinear>
[[gnu::always_inline]] inline bool reduce_square(Expression& e, VarId u, VarId v, double c, AddLinear&& add_linear) {
    if (u != v) return false;
    const Vtype t = vtype_of(e.env, u);
    if (t == Vtype::Spin) {
        e.offset += c;
        return true;
    }
    if (t == Vtype::Binary) {
        if (c != 0.0) add_linear(c);
        return true;
    }
    return false;
}
void mark_variables_active(Expression& e, std::span<const VarId> ids);
// Adds c*u*v with the reductions of equal ids by variable type.
void add_quadratic_term(Expression& e, VarId u, VarId v, double c);
// Adds c times the product of ids, reduced; lands in the constant, linear,
// quadratic or higher-order part by the reduced length.
void add_higher_order_term(Expression& e, std::span<const VarId> ids, double c);
// Adds c to the term of a canonical key taken from another expression.
void add_higher_order_key(Expression& e, std::span<const VarId> key, double c);
// Room in e's higher-order part for nkeys more keys of nids ids in all, made
// before e changes: entry() then allocates nothing and cannot fail. When e
// has no such part, one is made aside and returned, for the caller to move in.
Boxed<HigherOrderTerms> reserve_higher_order_room(Expression& e, size_t nkeys, size_t nids);
// Appends without searching (QUBO loading only); panics on an order violation.
void push_quadratic_term(Expression& e, VarId u, VarId v, double c);
// Adds the n x n row-major matrix q as terms over ids 0..n-1.
void add_qubo_matrix(Expression& e, std::span<const double> q, uint32_t n);
// Drops 0.0 quadratic and higher-order coefficients and empty parts.
void prune_zero_terms(Expression& e);

// Components with a coefficient other than 0.0 (NaN kept): constant, linear,
// quadratic by row and column, higher-order in map order.
std::vector<ExpressionItem> expression_items(const Expression& e);
enum class ExpressionPart : uint8_t { Constant, Linear, Quadratic, HigherOrder };
// The same for one part.
std::vector<ExpressionItem> expression_part_items(const Expression& e, ExpressionPart part);
bool expression_contains_variable(const Expression& e, VarId id);

// The value of a Python Expression's degree(): 1 for a non-zero linear term,
// 2 for any quadratic entry, the largest key for a non-empty higher-order part.
uint64_t expression_degree(const Expression& e);
// No linear entry and neither a quadratic nor a higher-order part.
bool expression_is_constant(const Expression& e);

Expression clone_expression(const Expression& e);
Expression clone_expression_into_environment(const Expression& e, SharedEnvironment env);

// --- arithmetic

Expression expression_from_variable(SharedEnvironment env, VarId x, double c);
Expression expression_from_scaled_variable(SharedEnvironment env, VarId x, double c, double k);
// Gives e, an expression with no terms yet, the one term c * x (as expression_from_scaled_variable).
void set_single_term(Expression& e, VarId x, double c);
Expression expression_from_variable_product(SharedEnvironment env, VarId u, VarId v, double c);
// Give e, an expression with no terms yet, c * u + d * v (u and v may be the
// same), or the product c * u * v as expression_from_variable_product does.
void set_two_terms(Expression& e, VarId u, VarId v, double c, double d);
void set_product_term(Expression& e, VarId u, VarId v, double c);

// Failures are variables_from_different_envs().
Result<Expression> add_variable_to_expression(const Expression& e, const VariableRef& x);
// r, holding e's environment and offset and no terms, becomes e + c * x
// (the check and the terms of add_variable_to_expression).
Result<void> set_variable_sum(Expression& r, const Expression& e, const VariableRef& x, double c);
Result<Expression> subtract_variable_from_expression(const Expression& e, const VariableRef& x);
// e += c*x in place (the in-place operators with a variable).
Result<void> add_assign_variable(Expression& e, const VariableRef& x, double c);
// e -= x in place.
Result<void> subtract_assign_variable(Expression& e, const VariableRef& x);
// x - e: the negated expression plus x.
Result<Expression> subtract_expression_from_variable(const VariableRef& x, const Expression& e);
// e + k, e - k, k - e, and the in-place e += k, e -= k (the offset only).
Expression add_number(const Expression& e, double k);
Expression subtract_number(const Expression& e, double k);
Expression subtract_from_number(double k, const Expression& e);
inline void add_assign_number(Expression& e, double k) { e.offset += k; }
inline void subtract_assign_number(Expression& e, double k) { e.offset -= k; }
Result<Expression> add_expressions(const Expression& e, const Expression& f);
Result<Expression> subtract_expressions(const Expression& e, const Expression& f);
Result<void> add_assign_expression(Expression& e, const Expression& f);
Result<void> subtract_assign_expression(Expression& e, const Expression& f);
Expression scale_expression(const Expression& e, double k);
void scale_expression_in_place(Expression& e, double k);
Result<Expression> multiply_expression_by_variable(const Expression& e, const VariableRef& x);
// r, holding e's environment and no terms, becomes e * x (the check and the
// terms of multiply_expression_by_variable).
Result<void> set_variable_product(Expression& r, const Expression& e, const VariableRef& x);
Result<Expression> multiply_expressions(const Expression& e, const Expression& f);
Result<void> multiply_assign_expression(Expression& e, const Expression& f);
// multiply_expressions that also stops at a pending interruption (its error).
Result<Expression> multiply_expressions_polled(const Expression& e, const Expression& f);
Expression negate_expression(const Expression& e);

// e ** n for n >= 0: the constant 1 for n = 0, a copy for n = 1, otherwise the
// product of n factors e. Failures are memory_error() for a power that cannot
// fit or whose work no machine could finish, and a pending interruption
// (poll_interrupt). A single term's power throws std::bad_alloc when it
// cannot fit, as variable_power does.
Result<Expression> power_expression(const Expression& e, uint64_t n);
// x ** n of a variable: n = 1 is 1*x, n = 2 the product x*x unpruned, larger
// powers the reduced monomial.
Expression variable_power(SharedEnvironment env, VarId x, uint64_t n);

// Many in-place additions into one target, merged once at finish(). Gives the
// same expression as the additions done one by one.
class ExpressionAccumulator {
public:
    explicit ExpressionAccumulator(Expression& target);
    ~ExpressionAccumulator();
    ExpressionAccumulator(const ExpressionAccumulator&) = delete;
    ExpressionAccumulator& operator=(const ExpressionAccumulator&) = delete;

    void add_constant(double k);
    Result<void> add_variable(const VariableRef& x, double c = 1.0);
    // c * u * v of the target's environment, as add_quadratic_term adds it.
    void add_quadratic_term(VarId u, VarId v, double c);
    Result<void> add_expression(const Expression& f);
    // add_expression for an f of the target's environment that holds the one
    // linear term c * id and no other part: its offset and active length given.
    void add_single_term(double offset, size_t active_len, VarId id, double c);
    // Merges what was added; the target is complete afterwards.
    void finish();

private:
    struct Impl;
    Impl* impl_;
};

// --- copies, substitution, separation, equality

// Copies on one new copy of the first expression's environment; none when an
// environment is not equal to the first one.
std::optional<std::vector<Expression>> deep_clone_expressions(const std::vector<const Expression*>& exprs);
// An upper bound of the bytes the terms of substitute_variable's result take:
// a term holding the target d times expands into at most C(d + a - 1, d)
// monomials of the replacement's a parts (its stored entries and constant).
double substitution_result_bytes(const Expression& x, VarId target, const Expression& replacement);
// Failures are different_envs(), memory_error() before anything is built
// when the bound above exceeds the physical memory, or a pending interruption.
Result<Expression> substitute_variable(const Expression& x, const VariableRef& target, const Expression& replacement);
// The same without its environment and memory checks, for a caller that has
// made sure neither can fail; only an interruption is returned.
Result<Expression> substitute_variable_unchecked(const Expression& x, const VariableRef& target,
                                                 const Expression& replacement);
Result<std::pair<Expression, Expression>> separate_expression(const Expression& x, const std::vector<VariableRef>& vars);
bool quadratic_terms_equal(const Boxed<QuadraticTerms>& a, const Boxed<QuadraticTerms>& b);
bool expressions_equal(const Expression& a, const Expression& b);
bool expressions_equal_contents(const Expression& a, const Expression& b);
// The same, with the environments compared through the memo.
bool expressions_equal_contents(const Expression& a, const Expression& b, EnvironmentContentsMemo& envs);

}  // namespace mv
