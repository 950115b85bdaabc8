// Expression arithmetic: constructors, sums, differences, scaling, products,
// negation and powers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "core/expression/expr.hpp"
#include "core/expression/term_sink.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"
#include "utils/platform.hpp"

namespace mv {


namespace {

// Below this many linear and quadratic entries an addition inserts directly.
constexpr size_t kDirectAddLimit = 16;
// Powers up to this exponent multiply factor by factor.
constexpr uint64_t kPowerLoopLimit = 16;

Error envs_differ() { return err::variables_from_different_envs(); }

void scale_parts(Expression& e, double k) {
    e.offset *= k;
    for (auto& l : e.linear.entries) l.coef *= k;
    if (e.quadratic)
        for (auto& r : e.quadratic->rows)
            for (auto& q : r.entries) q.coef *= k;
    if (e.higher_order) {
        auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) h.coef(i) *= k;
    }
}

// e += s*f with s = 1 or -1 (a sign flip, not a product); environments checked.
void add_scaled_unchecked(Expression& e, const Expression& f, bool negate) {
    auto sg = [negate](double c) { return negate ? -c : c; };
    e.active.grow(f.active.len());
    e.offset += sg(f.offset);
    size_t nq = f.quadratic ? f.quadratic->num_entries() : 0;
    if (f.linear.entries.size() + nq <= kDirectAddLimit) {
        for (const auto& l : f.linear.entries) {
            mark_variable_active(e, l.id);
            linear_add(e.linear, l.id, sg(l.coef));
        }
        if (f.quadratic)
            for (const auto& r : f.quadratic->rows)
                for (const auto& q : r.entries) add_quadratic_term(e, r.row, q.col, sg(q.coef));
    } else {
        TermSink s(e);
        for (const auto& l : f.linear.entries) {
            mark_variable_active(e, l.id);
            s.linear(l.id, sg(l.coef));
        }
        if (f.quadratic) {
            s.reserve_quadratic(nq);
            for (const auto& r : f.quadratic->rows)
                for (const auto& q : r.entries) s.quadratic_term(r.row, q.col, sg(q.coef));
        }
        s.flush();
    }
    if (f.higher_order) {
        const auto& h = *f.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(e, h.key(i), sg(h.coef(i)));
    }
}

// --- products of parts; the first-named operand is the outer loop

// La*Lb into an expression whose quadratic part holds nothing yet (nor does
// the sink): the rows are built in order, without sorting. A pair u < v takes
// a_u*b_v (outer index u) and then a_v*b_u (outer index v), each when not
// zero, so its value is the one the pair-by-pair insertions give; the
// squares follow the rules of add_quadratic_term in ascending order.
void multiply_linear_parts(TermSink& s, const LinearTerms& a, const LinearTerms& b) {
    const auto& A = a.entries;
    const auto& B = b.entries;
    if (A.empty() || B.empty()) return;
    Expression& out = s.expr();
    for (const auto& x : A) mark_variable_active(out, x.id);
    for (const auto& y : B) mark_variable_active(out, y.id);
    if (!out.quadratic) out.quadratic.emplace();
    auto& rows = out.quadratic->rows;
    if (!rows.empty()) panic("linear product into a quadratic part that holds rows");
    const bool same = &a == &b || A == B;
    size_t ia = 0, ib = 0;
    while (ia < A.size() || ib < B.size()) {
        VarId u = ia < A.size() ? A[ia].id : B[ib].id;
        if (ib < B.size() && B[ib].id < u) u = B[ib].id;
        const bool in_a = ia < A.size() && A[ia].id == u;
        const bool in_b = ib < B.size() && B[ib].id == u;
        const size_t na = ia + (in_a ? 1 : 0), nb = ib + (in_b ? 1 : 0);
        QuadNeighborhood row;
        row.row = u;
        if (in_a && in_b) {
            double c = A[ia].coef * B[ib].coef;
            Vtype t = vtype_of(out.env, u);
            if (t == Vtype::Spin)
                out.offset += c;
            else if (t == Vtype::Binary) {
                if (c != 0.0) s.linear(u, c);
            } else if (c != 0.0) {
                row.entries.push_back({c, u});
            }
        }
        if (same) {
            const double au = A[ia].coef;
            row.entries.reserve(row.entries.size() + (A.size() - na));
            for (size_t k = na; k < A.size(); ++k) {
                double p = au * A[k].coef;
                if (p != 0.0) row.entries.push_back({p + p, A[k].id});
            }
        } else {
            // Columns above u: from B when u is in A, from A when u is in B.
            size_t j = in_a ? nb : B.size(), k = in_b ? na : A.size();
            while (j < B.size() || k < A.size()) {
                VarId v = j < B.size() ? B[j].id : A[k].id;
                if (k < A.size() && A[k].id < v) v = A[k].id;
                bool any = false;
                double val = 0.0;
                if (j < B.size() && B[j].id == v) {
                    double p = A[ia].coef * B[j].coef;
                    if (p != 0.0) {
                        val += p;
                        any = true;
                    }
                    ++j;
                }
                if (k < A.size() && A[k].id == v) {
                    double q = A[k].coef * B[ib].coef;
                    if (q != 0.0) {
                        val += q;
                        any = true;
                    }
                    ++k;
                }
                if (any) row.entries.push_back({val, v});
            }
        }
        if (!row.entries.empty()) rows.push_back(std::move(row));
        ia = na;
        ib = nb;
    }
}

template <class F>
void for_each_quadratic(const QuadraticTerms& q, F&& f) {
    for (const auto& r : q.rows)
        for (const auto& e : r.entries) f(r.row, e.col, e.coef);
}

void multiply_quadratic_by_linear(TermSink& s, const LinearTerms& l, const QuadraticTerms& q) {
    for (const auto& x : l.entries)
        for_each_quadratic(q, [&](VarId r, VarId c, double v) {
            VarId ids[3] = {r, c, x.id};
            s.higher_order_term(ids, v * x.coef);
        });
}

void multiply_quadratic_parts(TermSink& s, const QuadraticTerms& a, const QuadraticTerms& b) {
    for_each_quadratic(a, [&](VarId ra, VarId ca, double va) {
        for_each_quadratic(b, [&](VarId rb, VarId cb, double vb) {
            VarId ids[4] = {ra, ca, rb, cb};
            s.higher_order_term(ids, va * vb);
        });
    });
}

void multiply_higher_order_by_linear(TermSink& s, const HigherOrderTerms& h, const LinearTerms& l,
                                     std::vector<VarId>& buf) {
    for (size_t i = 0; i < h.size(); ++i) {
        auto k = h.key(i);
        for (const auto& x : l.entries) {
            buf.assign(k.begin(), k.end());
            buf.push_back(x.id);
            s.higher_order_term(buf, h.coef(i) * x.coef);
        }
    }
}

void multiply_higher_order_by_quadratic(TermSink& s, const HigherOrderTerms& h, const QuadraticTerms& q,
                                        std::vector<VarId>& buf) {
    for (size_t i = 0; i < h.size(); ++i) {
        auto k = h.key(i);
        for_each_quadratic(q, [&](VarId r, VarId c, double v) {
            buf.assign(k.begin(), k.end());
            buf.push_back(r);
            buf.push_back(c);
            s.higher_order_term(buf, h.coef(i) * v);
        });
    }
}

void multiply_higher_order_parts(TermSink& s, const HigherOrderTerms& a, const HigherOrderTerms& b,
                                 std::vector<VarId>& buf) {
    for (size_t i = 0; i < a.size(); ++i) {
        auto ka = a.key(i);
        for (size_t j = 0; j < b.size(); ++j) {
            auto kb = b.key(j);
            buf.assign(ka.begin(), ka.end());
            buf.insert(buf.end(), kb.begin(), kb.end());
            s.higher_order_term(buf, a.coef(i) * b.coef(j));
        }
    }
}

// The full distributive product a*b added into the empty out, then pruned.
void multiply_into(const Expression& a, const Expression& b, Expression& out) {
    TermSink s(out);
    std::vector<VarId> buf;
    const double ca = a.offset, cb = b.offset;
    out.offset += ca * cb;
    for (const auto& y : b.linear.entries) {
        mark_variable_active(out, y.id);
        double t = y.coef * ca;
        if (t != 0.0) s.linear(y.id, t);
    }
    for (const auto& y : a.linear.entries) {
        mark_variable_active(out, y.id);
        double t = y.coef * cb;
        if (t != 0.0) s.linear(y.id, t);
    }
    multiply_linear_parts(s, a.linear, b.linear);
    if (a.quadratic) {
        for_each_quadratic(*a.quadratic, [&](VarId r, VarId c, double v) { s.quadratic_term(r, c, v * cb); });
        multiply_quadratic_by_linear(s, b.linear, *a.quadratic);
        if (b.quadratic) multiply_quadratic_parts(s, *a.quadratic, *b.quadratic);
        if (b.higher_order) multiply_higher_order_by_quadratic(s, *b.higher_order, *a.quadratic, buf);
    }
    if (b.quadratic) {
        for_each_quadratic(*b.quadratic, [&](VarId r, VarId c, double v) { s.quadratic_term(r, c, v * ca); });
        multiply_quadratic_by_linear(s, a.linear, *b.quadratic);
        if (a.higher_order) multiply_higher_order_by_quadratic(s, *a.higher_order, *b.quadratic, buf);
    }
    if (a.higher_order) {
        const auto& h = *a.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(out, h.key(i), h.coef(i) * cb);
        multiply_higher_order_by_linear(s, h, b.linear, buf);
        if (b.higher_order) multiply_higher_order_parts(s, h, *b.higher_order, buf);
    }
    if (b.higher_order) {
        const auto& h = *b.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(out, h.key(i), h.coef(i) * ca);
        multiply_higher_order_by_linear(s, h, a.linear, buf);
    }
    s.flush();
    prune_zero_terms(out);
}

Expression multiply_unchecked(const Expression& a, const Expression& b) {
    Expression out(a.env);
    multiply_into(a, b, out);
    return out;
}

Expression multiply_by_variable_unchecked(const Expression& e, VarId x) {
    Expression out(e.env);
    out.active = e.active;
    mark_variable_active(out, x);
    TermSink s(out);
    if (e.offset != 0.0) s.linear(x, e.offset);
    for (const auto& l : e.linear.entries) s.quadratic_term(l.id, x, l.coef);
    if (e.quadratic) {
        if (!out.quadratic) out.quadratic.emplace();
        mark_variable_active(out, x);
        for_each_quadratic(*e.quadratic, [&](VarId r, VarId c, double v) {
            VarId ids[3] = {r, c, x};
            s.higher_order_term(ids, v);
        });
    }
    if (e.higher_order) {
        if (!out.higher_order) out.higher_order.emplace();
        std::vector<VarId> buf;
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            auto k = h.key(i);
            buf.assign(1, x);
            buf.insert(buf.end(), k.begin(), k.end());
            s.higher_order_term(buf, h.coef(i));
        }
    }
    s.flush();
    prune_zero_terms(out);
    return out;
}

// c^n: factor by factor for small n, by squaring beyond.
double real_power(double c, uint64_t n) {
    if (n <= 64) {
        double p = c;
        for (uint64_t i = 1; i < n; ++i) p *= c;
        return p;
    }
    double r = 1.0, b = c;
    bool first = true;
    while (n) {
        if (n & 1) {
            r = first ? b : r * b;
            first = false;
        }
        n >>= 1;
        if (n) b *= b;
    }
    return r;
}

// (c*x)^n for n >= 2 as the product chain gives it: only x is marked; the
// reduced monomial carries c^n; a zero power leaves no term.
Expression monomial_power(const SharedEnvironment& env, VarId x, double p, uint64_t n) {
    Expression out(env);
    mark_variable_active(out, x);
    Vtype t = vtype_of(env, x);
    if (t == Vtype::Binary || (t == Vtype::Spin && (n & 1))) {
        if (p != 0.0) linear_add(out.linear, x, p);
    } else if (t == Vtype::Spin) {
        out.offset += p;
    } else if (n == 2) {
        if (p != 0.0) {
            out.quadratic.emplace();
            quadratic_coefficient_entry(*out.quadratic, x, x) += p;
        }
    } else {
        // The key of n ids is built once and copied into the map.
        if (n > UINT32_MAX || static_cast<double>(n) * 2.0 * sizeof(VarId) > static_cast<double>(physical_memory_bytes()))
            throw std::bad_alloc();
        if (p != 0.0) {
            std::vector<VarId> key(static_cast<size_t>(n), x);
            out.higher_order.emplace();
            out.higher_order->entry(key) += p;
        }
    }
    return out;
}

// Distinct variables of the stored terms, split
// into those whose powers reduce (binary, spin) and those whose powers grow
// (integer, real, removed slots), and the largest count of growing factors in
// one term.
struct PowerShape {
    size_t reducing = 0;
    size_t growing = 0;
    size_t max_growing_factors = 0;
};

PowerShape power_shape(const Expression& e) {
    PowerShape s;
    std::vector<std::pair<VarId, bool>> kinds;  // sorted by id
    auto grows = [&](VarId id) {
        auto it = std::lower_bound(kinds.begin(), kinds.end(), id,
                                   [](const std::pair<VarId, bool>& k, VarId x) { return k.first < x; });
        if (it != kinds.end() && it->first == id) return it->second;
        Vtype t = vtype_of(e.env, id);
        bool g = t != Vtype::Binary && t != Vtype::Spin;
        kinds.insert(it, {id, g});
        if (g)
            ++s.growing;
        else
            ++s.reducing;
        return g;
    };
    auto visit = [&](std::span<const VarId> t) {
        size_t n = 0;
        for (VarId id : t) n += grows(id) ? 1 : 0;
        s.max_growing_factors = std::max(s.max_growing_factors, n);
    };
    // Every stored entry counts, 0.0 ones too: a product keeps them (0 * NaN
    // is NaN), so they grow with the power like any other.
    for (const auto& l : e.linear.entries) visit(std::span<const VarId>(&l.id, 1));
    if (e.quadratic)
        for (const auto& r : e.quadratic->rows)
            for (const auto& q : r.entries) {
                VarId pair[2] = {r.row, q.col};
                visit(pair);
            }
    if (e.higher_order) {
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) visit(h.key(i));
    }
    return s;
}

// Bytes an expression's terms take, roughly.
double term_bytes(const Expression& e) {
    double b = 16.0 * static_cast<double>(e.linear.entries.size());
    if (e.quadratic) b += 16.0 * static_cast<double>(e.quadratic->num_entries());
    if (e.higher_order) {
        const auto& h = *e.higher_order;
        b += 32.0 * static_cast<double>(h.size());
        for (size_t i = 0; i < h.size(); ++i) b += 4.0 * static_cast<double>(h.key(i).size());
    }
    return b;
}

}  // namespace

// --- constructors

Expression expression_from_variable(SharedEnvironment env, VarId x, double c) {
    return expression_from_scaled_variable(std::move(env), x, c, 0.0);
}

Expression expression_from_scaled_variable(SharedEnvironment env, VarId x, double c, double k) {
    Expression e(std::move(env), k);
    if (c != 0.0) e.linear.entries.push_back({c, x});
    e.linear.largest = x;
    mark_variable_active(e, x);
    return e;
}

Expression expression_from_two_variables(SharedEnvironment env, VarId u, VarId v, double c, double d) {
    Expression e(std::move(env));
    e.linear = linear_terms_of_two(u, v, c, d);
    mark_variable_active(e, u);
    mark_variable_active(e, v);
    return e;
}

Expression expression_from_variable_product(SharedEnvironment env, VarId u, VarId v, double c) {
    Expression e(std::move(env));
    vtype_of(e.env, u);  // the type is read under the lock, as for any insertion
    add_quadratic_term(e, u, v, c);
    return e;
}

// --- sums and differences

namespace {
// A copy of e with room for `extra` more linear entries, so that the
// insertions which follow do not move every entry a second time. The room is
// rounded up to a power of two: copies made one after another then ask the
// allocator for blocks of one size, which it hands back without new pages.
Expression copy_with_room(const Expression& e, size_t extra) {
    Expression r(e.env, e.offset);
    size_t need = e.linear.entries.size() + extra;
    if (need > 4) need = std::bit_ceil(need);
    r.linear.entries.reserve(need);
    r.linear.entries.assign(e.linear.entries.begin(), e.linear.entries.end());
    r.linear.largest = e.linear.largest;
    r.quadratic = e.quadratic;
    r.higher_order = e.higher_order;
    r.active = e.active;
    return r;
}
}  // namespace

Result<Expression> add_variable_to_expression(const Expression& e, const VariableRef& x) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    Expression r = copy_with_room(e, 1);
    mark_variable_active(r, x.id);
    linear_add(r.linear, x.id, 1.0);
    return r;
}

Result<Expression> subtract_variable_from_expression(const Expression& e, const VariableRef& x) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    Expression r = copy_with_room(e, 1);
    mark_variable_active(r, x.id);
    linear_add(r.linear, x.id, -1.0);
    return r;
}

Result<void> add_assign_variable(Expression& e, const VariableRef& x, double c) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    mark_variable_active(e, x.id);
    linear_add(e.linear, x.id, c);
    return Unit{};
}

Result<void> subtract_assign_variable(Expression& e, const VariableRef& x) { return add_assign_variable(e, x, -1.0); }

Result<Expression> subtract_expression_from_variable(const VariableRef& x, const Expression& e) {
    return add_variable_to_expression(scale_expression(e, -1.0), x);
}

Expression add_number(const Expression& e, double k) {
    Expression r = e;
    add_assign_number(r, k);
    return r;
}

Expression subtract_number(const Expression& e, double k) {
    Expression r = e;
    subtract_assign_number(r, k);
    return r;
}

Expression subtract_from_number(double k, const Expression& e) {
    Expression r = negate_expression(e);
    add_assign_number(r, k);
    return r;
}

Result<Expression> add_expressions(const Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    Expression r = copy_with_room(e, f.linear.entries.size());
    add_scaled_unchecked(r, f, false);
    return r;
}

Result<Expression> subtract_expressions(const Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    Expression r = copy_with_room(e, f.linear.entries.size());
    add_scaled_unchecked(r, f, true);
    return r;
}

Result<void> add_assign_expression(Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    if (&e == &f) {
        Expression copy = f;
        add_scaled_unchecked(e, copy, false);
    } else {
        add_scaled_unchecked(e, f, false);
    }
    return Unit{};
}

Result<void> subtract_assign_expression(Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    if (&e == &f) {
        Expression copy = f;
        add_scaled_unchecked(e, copy, true);
    } else {
        add_scaled_unchecked(e, f, true);
    }
    return Unit{};
}

// --- scaling

Expression scale_expression(const Expression& e, double k) {
    Expression r = e;
    scale_expression_in_place(r, k);
    return r;
}

void scale_expression_in_place(Expression& e, double k) {
    scale_parts(e, k);
    prune_zero_terms(e);
}

// --- products

Result<Expression> multiply_expression_by_variable(const Expression& e, const VariableRef& x) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    return multiply_by_variable_unchecked(e, x.id);
}

Result<Expression> multiply_expressions(const Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    return multiply_unchecked(e, f);
}

Result<void> multiply_assign_expression(Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    Expression p = multiply_unchecked(e, f);
    e = std::move(p);
    return Unit{};
}

Expression negate_expression(const Expression& e) {
    Expression r = e;
    r.offset = -r.offset;
    r.linear = negate_linear_terms(std::move(r.linear));
    if (r.quadratic) r.quadratic = negate_quadratic_terms(std::move(*r.quadratic));
    if (r.higher_order) r.higher_order->negate();
    return r;
}

// --- powers

Expression power_expression(const Expression& e, uint64_t n) {
    if (n == 0) return Expression(e.env, 1.0);
    if (n == 1) return e;
    if (n <= kPowerLoopLimit) {
        Expression r(e.env, 1.0);
        for (uint64_t i = 0; i < n; ++i) r = multiply_unchecked(r, e);
        return r;
    }
    // A single term c*x: the reduced monomial directly.
    if (e.offset == 0.0 && e.linear.entries.size() == 1 && !e.quadratic && !e.higher_order) {
        const auto& l = e.linear.entries[0];
        if (l.coef != 0.0 && std::isfinite(l.coef)) {
            double p = real_power(l.coef, n);
            if (std::isfinite(p)) return monomial_power(e.env, l.id, p, n);
        }
    }
    // Memory: an upper bound of the result from its shape; when that does not
    // fit, the growth of the squares is projected to the final power.
    const double mem = static_cast<double>(physical_memory_bytes());
    PowerShape shape = power_shape(e);
    const double top = static_cast<double>(n) * static_cast<double>(shape.max_growing_factors);
    if (shape.max_growing_factors > 0 && (top > UINT32_MAX || top * sizeof(VarId) > mem)) throw std::bad_alloc();
    const double g = static_cast<double>(shape.growing);
    const double log2_terms =
        static_cast<double>(shape.reducing) +
        (std::lgamma(top + g + 1.0) - std::lgamma(top + 1.0) - std::lgamma(g + 1.0)) / std::log(2.0);
    const double bound =
        std::exp2(std::min(log2_terms, 1000.0)) * (24.0 + 4.0 * (static_cast<double>(shape.reducing) + top));
    const bool watch = bound > mem;
    int squares_left = 0;
    for (uint64_t m = n; m > 1; m >>= 1) ++squares_left;
    double last_size = term_bytes(e);
    // Square and multiply.
    std::optional<Expression> result;
    Expression base = e;
    uint64_t m = n;
    while (m) {
        if (m & 1) result = result ? multiply_unchecked(*result, base) : base;
        m >>= 1;
        if (m) {
            base = multiply_unchecked(base, base);
            --squares_left;
            double size = term_bytes(base);
            if (watch && last_size > 0.0 && size > last_size) {
                double projected = size * std::pow(size / last_size, squares_left);
                if (projected > mem) throw std::bad_alloc();
            }
            last_size = size;
        }
    }
    // The chain of products marks every variable of e's stored terms (each
    // step multiplies by e itself), and nothing else.
    Expression& out = *result;
    out.active = ActiveSet();
    for (const auto& l : e.linear.entries) mark_variable_active(out, l.id);
    if (e.quadratic)
        for (const auto& r : e.quadratic->rows)
            for (const auto& q : r.entries) {
                mark_variable_active(out, r.row);
                mark_variable_active(out, q.col);
            }
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i) mark_variables_active(out, e.higher_order->key(i));
    return std::move(out);
}

Expression variable_power(SharedEnvironment env, VarId x, uint64_t n) {
    if (n == 0) return Expression(std::move(env), 1.0);
    if (n == 1) return expression_from_variable(std::move(env), x, 1.0);
    if (n == 2) return expression_from_variable_product(std::move(env), x, x, 1.0);
    return monomial_power(env, x, 1.0, n);
}

// --- many additions into one target

struct ExpressionAccumulator::Impl {
    explicit Impl(Expression& t) : target(t), sink(t) {}
    Expression& target;
    TermSink sink;
};

ExpressionAccumulator::ExpressionAccumulator(Expression& target) : impl_(new Impl(target)) {}
ExpressionAccumulator::~ExpressionAccumulator() { delete impl_; }

void ExpressionAccumulator::add_constant(double k) { impl_->target.offset += k; }

Result<void> ExpressionAccumulator::add_variable(const VariableRef& x, double c) {
    Expression& e = impl_->target;
    if (!same_env_id(e.env, x.env)) return envs_differ();
    mark_variable_active(e, x.id);
    impl_->sink.linear(x.id, c);
    return Unit{};
}

Result<void> ExpressionAccumulator::add_expression(const Expression& f) {
    Expression& e = impl_->target;
    if (!same_env_id(e.env, f.env)) return envs_differ();
    if (&e == &f) {
        finish();
        return add_assign_expression(e, f);
    }
    e.active.grow(f.active.len());
    e.offset += f.offset;
    for (const auto& l : f.linear.entries) {
        mark_variable_active(e, l.id);
        impl_->sink.linear(l.id, l.coef);
    }
    if (f.quadratic)
        for (const auto& r : f.quadratic->rows)
            for (const auto& q : r.entries) impl_->sink.quadratic_term(r.row, q.col, q.coef);
    if (f.higher_order) {
        const auto& h = *f.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(e, h.key(i), h.coef(i));
    }
    return Unit{};
}

void ExpressionAccumulator::finish() { impl_->sink.flush(); }

}  // namespace mv
