// Copies onto a new environment, substitution, separation and equality.
#include <algorithm>
#include <cmath>

#include "core/expression/expr.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv {

// All clones land on one shared copy of the environment, so they stay usable together. Expressions
// on differing environments give nullopt, while an empty list gives an empty vector, so callers
// can tell the two apart.
std::optional<std::vector<Expression>> deep_clone_expressions(const std::vector<const Expression*>& exprs) {
    std::vector<Expression> out;
    if (exprs.empty()) return out;
    const SharedEnvironment& first = exprs.front()->env;
    for (const Expression* e : exprs)
        if (!environments_equal(e->env, first)) return std::nullopt;
    SharedEnvironment copy = deep_clone_environment(first);
    out.reserve(exprs.size());
    for (const Expression* e : exprs) out.push_back(clone_expression_into_environment(*e, copy));
    return out;
}

namespace {

// Some quadratic entry of e holds t, whatever its coefficient.
bool quadratic_holds(const Expression& e, VarId t) {
    if (e.quadratic)
        for (const auto row : e.quadratic->rows()) {
            // A row without entries holds no term, so its row id alone doesn't count as a match.
            if (row.entries.empty()) continue;
            if (row.row == t) return true;
            for (const auto& q : row.entries)
                if (q.col == t) return true;
        }
    return false;
}

bool higher_order_holds(const Expression& e, VarId t) {
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i) {
            auto key = e.higher_order->key(i);
            if (std::find(key.begin(), key.end(), t) != key.end()) return true;
        }
    return false;
}

// Some entry of e holds t, whatever its coefficient.
bool holds_entry_of(const Expression& e, VarId t) {
    return linear_position(e.linear, t) >= 0 || quadratic_holds(e, t) || higher_order_holds(e, t);
}

// Drops every entry that holds t, whatever its coefficient: the zero (or NaN)
// entries that a replacement's entries of an unmarked target leave behind.
// A part that holds none stays as it is.
void drop_terms_of(Expression& r, VarId t) {
    LinearEntries& lin = r.linear.entries;
    if (const int64_t p = linear_position(r.linear, t); p >= 0) {
        lin.erase(lin.begin() + p);
        // The last entry supplies the largest id, which relies on the entries being in ascending
        // id order; -1 stands for no entries.
        r.linear.largest = lin.empty() ? -1 : static_cast<int64_t>(lin.back().id);
    }
    if (quadratic_holds(r, t)) {
        bool any = false;
        auto& rows = r.quadratic->unpacked();
        // Compacts in place on two levels: w is the next free row slot and k the next free entry
        // slot within a row. With t = 5, a row holding columns 2, 5, 7 becomes 2, 7 and k ends at
        // 2.
        size_t w = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            auto& row = rows[i];
            if (row.row == t) continue;
            size_t k = 0;
            for (size_t j = 0; j < row.entries.size(); ++j)
                if (row.entries[j].col != t) row.entries[k++] = row.entries[j];
            // Only rows that lost their last entry here are removed; a row that was already empty
            // is kept.
            const bool emptied = k == 0 && !row.entries.empty();
            while (row.entries.size() > k) row.entries.pop_back();
            any = any || k > 0;
            if (emptied) continue;
            // The test keeps a row from being moved onto itself while nothing has been dropped
            // yet.
            if (w != i) rows[w] = std::move(row);
            ++w;
        }
        while (rows.size() > w) rows.pop_back();
        // The part is removed rather than left without entries, because the equality functions
        // treat an absent part and a present one as different.
        if (!any) r.quadratic.reset();
    }
    if (higher_order_holds(r, t)) {
        const auto& h = *r.higher_order;
        // The survivors are collected in a separate table, since h and its keys still refer to the
        // old one; it is replaced only after the loop has finished.
        HigherOrderTerms kept;
        for (size_t i = 0; i < h.size(); ++i) {
            auto key = h.key(i);
            if (std::find(key.begin(), key.end(), t) == key.end()) kept.entry(key) = h.coef(i);
        }
        if (kept.empty())
            r.higher_order.reset();
        else
            *r.higher_order = std::move(kept);
    }
}

}  // namespace

// Estimates the size of the substituted expression without building it. Each term of x is expanded
// on its own and like terms are not merged, so the sum tends to be high when many products
// coincide. The leading 1.0 in parts counts the replacement's offset as a term.
double substitution_result_bytes(const Expression& x, VarId target, const Expression& replacement) {
    double parts = 1.0 + static_cast<double>(replacement.linear.entries.size());
    if (replacement.quadratic) parts += static_cast<double>(replacement.quadratic->num_entries());
    if (replacement.higher_order) parts += static_cast<double>(replacement.higher_order->size());
    const double rdeg = static_cast<double>(expression_degree(replacement));
    // Monomials of a product of d replacements, times their bytes.
    auto expanded = [&](double d, double others) {
        if (d == 0.0) return 32.0 + 4.0 * others;
        // Counts the ways to choose d terms out of parts with repetition, C(d + parts - 1, d).
        // With two linear terms and an offset, parts is 3, and d = 2 gives C(4, 2) = 6. Working
        // with logarithms keeps the factorials from overflowing.
        double log2_count = (std::lgamma(d + parts) - std::lgamma(d + 1.0) - std::lgamma(parts)) / std::log(2.0);
        // The cap at 1000 keeps exp2 finite, as a double overflows at 2^1024; such a value still
        // exceeds any real memory size.
        return std::exp2(std::min(log2_count, 1000.0)) * (32.0 + 4.0 * (others + d * rdeg));
    };
    double total = 0.0;
    for (const auto& l : x.linear.entries) total += expanded(l.id == target ? 1.0 : 0.0, 1.0);
    if (x.quadratic)
        for (const auto row : x.quadratic->rows())
            for (const auto& q : row.entries) {
                // A squared target counts twice, so its term is sized as a product of two
                // replacements.
                double d = (row.row == target ? 1.0 : 0.0) + (q.col == target ? 1.0 : 0.0);
                total += expanded(d, 2.0 - d);
            }
    if (x.higher_order) {
        const auto& h = *x.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            auto key = h.key(i);
            double d = static_cast<double>(std::count(key.begin(), key.end(), target));
            total += expanded(d, static_cast<double>(key.size()) - d);
        }
    }
    return total;
}

// Checks what the unchecked variant takes for granted: one common environment for all three
// arguments, and a result whose estimated size fits in physical memory. The size test comes first
// so that a hopeless expansion fails before any work is done.
Result<Expression> substitute_variable(const Expression& x, const VariableRef& target, const Expression& replacement) {
    if (!same_env_id(x.env, target.env) || !same_env_id(x.env, replacement.env)) return err::different_envs();
    if (const double bytes = substitution_result_bytes(x, target.id, replacement);
        bytes > static_cast<double>(physical_memory_bytes()))
        return err::allocation_error("the substituted expression", bytes);
    return substitute_variable_unchecked(x, target, replacement);
}

// Builds the result term by term: terms without the target are copied, the others are multiplied
// out and added. The caller must ensure that x, target and replacement share an environment,
// because the inner operations are unwrapped instead of returning their errors. An interrupt ends
// the work early and discards the partial result.
Result<Expression> substitute_variable_unchecked(const Expression& x, const VariableRef& target,
                                                 const Expression& replacement) {
    const VarId t = target.id;
    Expression r(x.env, x.offset);
    auto add = [&](const Expression& p) { add_assign_expression(r, p).unwrap(); };
    // Work of one replaced term, for the interruption polls.
    uint64_t rep_size = 1 + replacement.linear.entries.size();
    if (replacement.quadratic) rep_size += replacement.quadratic->num_entries();
    if (replacement.higher_order) rep_size += replacement.higher_order->size();

    for (const auto& l : x.linear.entries) {
        if (l.id == t) {
            MV_TRY(poll_interrupt(rep_size));
            // For x = 3t + 2 and t replaced by y + 1, this adds 3y + 3 to the offset 2 already in
            // r, giving 3y + 5.
            add(scale_expression(replacement, l.coef));
        } else {
            // The variable is marked even when its coefficient is zero, so it remains active in
            // the result although no entry is stored for it.
            mark_variable_active(r, l.id);
            if (l.coef != 0.0) linear_add(r.linear, l.id, l.coef);
        }
    }
    if (x.quadratic) {
        for (const auto row : x.quadratic->rows()) {
            MV_TRY(poll_interrupt(row.entries.size()));
            for (const auto& q : row.entries) {
                const VarId u = row.row, v = q.col;
                if (u != t && v != t) {
                    add_quadratic_term(r, u, v, q.coef);
                    continue;
                }
                MV_TRY(poll_interrupt(rep_size));
                // A square of the target needs the replacement multiplied by itself; with the
                // target on one side only, the replacement is multiplied by the other variable.
                // The coefficient is applied afterwards, once for the whole product.
                Expression p = (u == t && v == t) ? MV_TRY(multiply_expressions_polled(replacement, replacement))
                               : (u == t)         ? multiply_expression_by_variable(replacement, VariableRef{x.env, v}).unwrap()
                                                  : multiply_expression_by_variable(replacement, VariableRef{x.env, u}).unwrap();
                scale_expression_in_place(p, q.coef);
                add(p);
            }
        }
    }
    if (x.higher_order) {
        const auto& h = *x.higher_order;
        std::vector<VarId> ids;
        for (size_t i = 0; i < h.size(); ++i) {
            auto key = h.key(i);
            MV_TRY(poll_interrupt(key.size()));
            ids.assign(key.begin(), key.end());
            double c = h.coef(i);
            if (std::find(ids.begin(), ids.end(), t) == ids.end()) {
                add_higher_order_term(r, ids, c);
                continue;
            }
            // The product starts as the constant c and takes in one factor per id, so a repeated
            // target is replaced each time it occurs: 2 * t * t * u becomes 2 * R * R * u for a
            // replacement R.
            Expression p(x.env, c);
            for (VarId id : ids) {
                MV_TRY(poll_interrupt(rep_size));
                if (id == t)
                    p = MV_TRY(multiply_expressions_polled(p, replacement));
                else
                    p = multiply_expression_by_variable(p, VariableRef{x.env, id}).unwrap();
            }
            add(p);
        }
    }
    // A replacement that uses the target itself, such as t + 1, legitimately brings it back, so
    // the mark and entries are cleared only when it doesn't.
    if (!expression_contains_variable(replacement, t)) {
        r.active.reset(t);
        // t's entries in r can only come from the replacement's
        if (holds_entry_of(replacement, t)) drop_terms_of(r, t);
    }
    return r;
}

// Splits x into the terms that involve at least one listed variable and the rest. The offset goes
// to the rest, and zero coefficients are dropped from both. For 2a + 3ab + 4b + 5 and the list
// {a}, the result is 2a + 3ab and 4b + 5.
Result<std::pair<Expression, Expression>> separate_expression(const Expression& x, const std::vector<VariableRef>& vars) {
    for (const auto& v : vars)
        if (!environments_equal(v.env, x.env)) return err::different_envs();
    std::vector<VarId> s;
    s.reserve(vars.size());
    for (const auto& v : vars) s.push_back(v.id);
    // The binary search in listed needs sorted ids; duplicates in vars do no harm.
    std::sort(s.begin(), s.end());
    auto listed = [&](VarId id) { return std::binary_search(s.begin(), s.end(), id); };

    Expression with(x.env, 0.0);
    Expression without(x.env, x.offset);
    for (const auto& l : x.linear.entries) {
        if (l.coef == 0.0) continue;
        Expression& dst = listed(l.id) ? with : without;
        mark_variable_active(dst, l.id);
        linear_add(dst.linear, l.id, l.coef);
    }
    if (x.quadratic)
        for (const auto row : x.quadratic->rows())
            for (const auto& q : row.entries) {
                if (q.coef == 0.0) continue;
                add_quadratic_term(listed(row.row) || listed(q.col) ? with : without, row.row, q.col, q.coef);
            }
    if (x.higher_order) {
        const auto& h = *x.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            if (h.coef(i) == 0.0) continue;
            auto key = h.key(i);
            bool any = std::any_of(key.begin(), key.end(), listed);
            add_higher_order_term(any ? with : without, key, h.coef(i));
        }
    }
    return std::pair<Expression, Expression>(std::move(with), std::move(without));
}

// An absent part equals only another absent part, not one that is present without entries.
bool quadratic_terms_equal(const Boxed<QuadraticTerms>& a, const Boxed<QuadraticTerms>& b) {
    if (!a || !b) return !a && !b;
    return quadratic_rows_equal(*a, *b);
}

namespace {
// Compares position by position, so a stored zero entry makes a difference. A NaN coefficient is
// unequal even to itself, while 0.0 and -0.0 are equal.
bool linear_equal(const LinearTerms& a, const LinearTerms& b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].id != b.entries[i].id || !(a.entries[i].coef == b.entries[i].coef)) return false;
    return true;
}

bool higher_order_equal(const Boxed<HigherOrderTerms>& a, const Boxed<HigherOrderTerms>& b) {
    if (!a || !b) return !a && !b;
    return higher_order_terms_equal(*a, *b);
}
}  // namespace

// Demands the same environment id and tests the cheap parts first. The active sets are not
// compared, unlike in expressions_equal_contents.
bool expressions_equal(const Expression& a, const Expression& b) {
    if (!same_env_id(a.env, b.env)) return false;
    if (a.num_variables() != b.num_variables()) return false;
    if (!linear_equal(a.linear, b.linear)) return false;
    if (!(a.offset == b.offset)) return false;
    if (!quadratic_terms_equal(a.quadratic, b.quadratic)) return false;
    return higher_order_equal(a.higher_order, b.higher_order);
}

bool expressions_equal_contents(const Expression& a, const Expression& b) {
    EnvironmentContentsMemo envs;
    return expressions_equal_contents(a, b, envs);
}

// Compares environments by contents instead of by id, so expressions on separate copies can be
// equal. The caller's memo can serve a whole series of comparisons. Every part is evaluated even
// after a mismatch, because &= doesn't short-circuit.
bool expressions_equal_contents(const Expression& a, const Expression& b, EnvironmentContentsMemo& envs) {
    bool ok = envs.equal(a.env, b.env);
    ok &= linear_equal(a.linear, b.linear);
    ok &= a.offset == b.offset;
    ok &= quadratic_terms_equal(a.quadratic, b.quadratic);
    ok &= higher_order_equal(a.higher_order, b.higher_order);
    ok &= a.active == b.active;
    ok &= a.num_variables() == b.num_variables();
    return ok;
}

}  // namespace mv
