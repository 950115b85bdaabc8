// Expression arithmetic: constructors, sums, differences, scaling, products,
// negation and powers.
#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "core/expression/expr.hpp"
#include "core/expression/term_sink.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/platform.hpp"

namespace mv {


namespace {

// Below this many linear and quadratic entries an addition inserts directly.
constexpr size_t kDirectAddLimit = 16;
// Powers up to this exponent multiply factor by factor.
constexpr uint64_t kPowerLoopLimit = 16;
// Work units (see power_work) beyond which a power is refused: 2^47, weeks
// at the 6e7 units a second a product chain runs at, a day even at 30 times
// that.
constexpr double kMaxPowerWork = 140737488355328.0;

Error envs_differ() { return err::variables_from_different_envs(); }

// Polls for an interruption while a product is formed (when `polled`); once
// one is seen every loop returns at its next check and the product is dropped.
struct Stop {
    bool polled = false;
    std::optional<Error> err;

    bool operator()(uint64_t units) {
        if (!polled) return false;
        if (err) [[unlikely]]
            return true;
        Result<void> r = poll_interrupt(units);
        if (r.ok()) [[likely]]
            return false;
        err = std::move(r).error();
        return true;
    }
};

void scale_parts(Expression& e, double k) {
    e.offset *= k;
    for (auto& l : e.linear.entries) l.coef *= k;
    if (e.quadratic)
        for (auto r : e.quadratic->coefficient_rows())
            for (auto& q : r.entries) q.coef *= k;
    if (e.higher_order) {
        auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) h.coef(i) *= k;
    }
}

// Every quadratic entry of q into the sink.
[[gnu::noinline]] void sink_quadratic_rows(TermSink& s, const QuadraticTerms& q) {
    for (const auto r : q.rows())
        for (const auto& e : r.entries) s.quadratic_term(r.row, e.col, e.coef);
}

// add_scaled_unchecked past its first steps: every part of f.
[[gnu::noinline]] void add_scaled_parts(Expression& e, const Expression& f, bool negate) {
    auto sg = [negate](double c) { return negate ? -c : c; };
    size_t nq = f.quadratic ? f.quadratic->num_entries() : 0;
    if (f.linear.entries.size() + nq <= kDirectAddLimit) {
        for (const auto& l : f.linear.entries) {
            mark_variable_active(e, l.id);
            linear_add(e.linear, l.id, sg(l.coef));
        }
        if (f.quadratic)
            for (const auto r : f.quadratic->rows())
                for (const auto& q : r.entries) add_quadratic_term(e, r.row, q.col, sg(q.coef));
    } else {
        TermSink s(e);
        for (const auto& l : f.linear.entries) {
            mark_variable_active(e, l.id);
            s.linear(l.id, sg(l.coef));
        }
        if (f.quadratic) {
            s.reserve_quadratic(nq);
            for (const auto r : f.quadratic->rows())
                for (const auto& q : r.entries) s.quadratic_term(r.row, q.col, sg(q.coef));
        }
        s.flush();
    }
    if (f.higher_order) {
        const auto& h = *f.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(e, h.key(i), sg(h.coef(i)));
    }
}

// e += s*f with s = 1 or -1 (a sign flip, not a product) into a new
// expression e that nobody else sees (a failure drops it); environments checked.
void add_scaled_into_new(Expression& e, const Expression& f, bool negate) {
    e.active.grow(f.active.len());
    e.offset += negate ? -f.offset : f.offset;
    // one product and nothing else (e += c*x*y): the direct insertion
    const QuadNeighborhood* one = f.quadratic ? f.quadratic->single_product() : nullptr;
    if (one && f.linear.entries.empty() && !f.higher_order) {
        const QuadEntry& q = one->entries[0];
        add_quadratic_term(e, one->row, q.col, negate ? -q.coef : q.coef);
        return;
    }
    add_scaled_parts(e, f, negate);
}

// An addition into e made term by term, with what takes it back when a later
// step fails (out of memory): the offset, the length and the new bits of the
// active set, each linear and quadratic addition, and whether the quadratic
// part was there. Room for kDirectAddLimit entries of each kind.
class UndoableAdd {
public:
    explicit UndoableAdd(Expression& e)
        : e_(e), offset_(e.offset), len_(e.active.len()), largest_(e.linear.largest), had_quadratic_(e.quadratic) {}
    // The ids of f's linear and quadratic entries fit the room; a
    // higher-order key can bring any number more.
    void mark(VarId id) {
        if (!e_.active.set(id)) return;
        if (nids_ < kRoom) {
            ids_[nids_++] = id;
            return;
        }
        try {
            more_ids_.push_back(id);
        } catch (...) {
            e_.active.undo_set(id, len_);
            throw;
        }
    }
    void linear(VarId id, double c) {
        if (e_.linear.entries.add_marked(id, c, lin_[nlin_])) e_.linear.largest = id;
        ++nlin_;
    }
    // add_quadratic_term with u and v marked already.
    void quadratic(VarId u, VarId v, double c) {
        if (!e_.quadratic) e_.quadratic.emplace();
        if (reduce_square(e_, u, v, c, [&](double k) { linear(u, k); })) return;
        if (c == 0.0) return;
        quadratic_add_marked(*e_.quadratic, u, v, c, quad_[nquad_]);
        ++nquad_;
    }
    void undo() noexcept {
        while (nquad_) undo_quadratic_add(*e_.quadratic, quad_[--nquad_]);
        if (!had_quadratic_) e_.quadratic.reset();
        while (nlin_) e_.linear.entries.undo_add(lin_[--nlin_]);
        e_.linear.largest = largest_;
        while (!more_ids_.empty()) {
            e_.active.undo_set(more_ids_.back(), len_);
            more_ids_.pop_back();
        }
        while (nids_) e_.active.undo_set(ids_[--nids_], len_);
        e_.active.undo_grow(len_);
        e_.offset = offset_;
    }

private:
    static constexpr size_t kRoom = 2 * kDirectAddLimit;
    Expression& e_;
    double offset_;
    size_t len_;
    int64_t largest_;
    bool had_quadratic_;
    size_t nids_ = 0, nlin_ = 0, nquad_ = 0;
    VarId ids_[kRoom];
    std::vector<VarId> more_ids_;
    LinearEntries::AddMark lin_[kRoom];
    QuadAddMark quad_[kRoom];
};

// reserve_higher_order_room for every key of h: the cost follows h, not e.
Boxed<HigherOrderTerms> reserve_higher_order(Expression& e, const HigherOrderTerms& h) {
    size_t nids = 0;
    for (size_t i = 0; i < h.size(); ++i) nids += h.key(i).size();
    return reserve_higher_order_room(e, h.size(), nids);
}

// e += s*h into the room reserve_higher_order made.
void add_higher_order_reserved(Expression& e, const HigherOrderTerms& h, bool negate,
                               Boxed<HigherOrderTerms>& fresh) noexcept {
    if (fresh) e.higher_order = std::move(fresh);
    HigherOrderTerms& mine = *e.higher_order;
    for (size_t i = 0; i < h.size(); ++i) mine.entry(h.key(i)) += negate ? -h.coef(i) : h.coef(i);
}

// e += s*f for f's higher-order part, the ids marked through u.
void add_higher_order_marked(Expression& e, const Expression& f, bool negate, UndoableAdd& u) {
    const auto& h = *f.higher_order;
    for (size_t i = 0; i < h.size(); ++i)
        for (VarId id : h.key(i)) u.mark(id);
    Boxed<HigherOrderTerms> fresh = reserve_higher_order(e, h);
    add_higher_order_reserved(e, h, negate, fresh);
}

// e += s*f for an f of at most kDirectAddLimit linear and quadratic entries:
// entry by entry, each taken back when a later one fails.
void add_scaled_direct(Expression& e, const Expression& f, bool negate) {
    auto sg = [negate](double c) { return negate ? -c : c; };
    UndoableAdd u(e);
    try {
        e.active.grow(f.active.len());
        // the ids in the order the additions mark them
        for (const auto& l : f.linear.entries) u.mark(l.id);
        if (f.quadratic)
            for (const auto r : f.quadratic->rows())
                for (const auto& q : r.entries) {
                    u.mark(r.row);
                    u.mark(q.col);
                }
        size_t nq = f.quadratic ? f.quadratic->num_entries() : 0;
        e.linear.entries.prepare_adds(f.linear.entries.size() + nq);
        e.offset += sg(f.offset);
        for (const auto& l : f.linear.entries) u.linear(l.id, sg(l.coef));
        if (f.quadratic)
            for (const auto r : f.quadratic->rows())
                for (const auto& q : r.entries) u.quadratic(r.row, q.col, sg(q.coef));
        if (f.higher_order) add_higher_order_marked(e, f, negate, u);
    } catch (...) {
        u.undo();
        throw;
    }
}

// e += s*f for a larger f: the ids marked first, room made for f's
// higher-order keys, then the sink's strong flush, and the higher-order keys
// added last (they cannot fail). Each step is taken back when a later one
// fails; the cost follows f and the rows and entries it reaches.
[[gnu::noinline]] void add_scaled_logged(Expression& e, const Expression& f, bool negate) {
    auto sg = [negate](double c) { return negate ? -c : c; };
    const double offset = e.offset;
    const size_t len = e.active.len();
    const bool had_quadratic = static_cast<bool>(e.quadratic);
    size_t nq = f.quadratic ? f.quadratic->num_entries() : 0;
    size_t nho = 0;
    if (f.higher_order)
        for (size_t i = 0; i < f.higher_order->size(); ++i) nho += f.higher_order->key(i).size();
    std::vector<VarId> fresh;
    auto mark = [&](VarId id) {
        if (e.active.set(id)) fresh.push_back(id);
    };
    try {
        fresh.reserve(f.linear.entries.size() + 2 * nq + nho);
        e.active.grow(f.active.len());
        for (const auto& l : f.linear.entries) mark(l.id);
        if (f.quadratic)
            for (const auto r : f.quadratic->rows())
                for (const auto& q : r.entries) {
                    mark(r.row);
                    mark(q.col);
                }
        Boxed<HigherOrderTerms> fresh_ho;
        const bool ho = f.higher_order && f.higher_order->size() != 0;
        if (ho) {
            const auto& h = *f.higher_order;
            for (size_t i = 0; i < h.size(); ++i)
                for (VarId id : h.key(i)) mark(id);
            fresh_ho = reserve_higher_order(e, h);
        }
        e.offset += sg(f.offset);
        TermSink s(e);
        for (const auto& l : f.linear.entries) s.linear(l.id, sg(l.coef));
        if (f.quadratic) {
            s.reserve_quadratic(nq);
            for (const auto r : f.quadratic->rows())
                for (const auto& q : r.entries) s.quadratic_term(r.row, q.col, sg(q.coef));
        }
        s.flush_strong();
        if (ho) add_higher_order_reserved(e, *f.higher_order, negate, fresh_ho);
    } catch (...) {
        if (!had_quadratic) e.quadratic.reset();
        while (!fresh.empty()) {
            e.active.undo_set(fresh.back(), len);
            fresh.pop_back();
        }
        e.active.undo_grow(len);
        e.offset = offset;
        throw;
    }
}

// e += s*f for an f of one product c*u*v (add_quadratic_term's steps): the
// last step that can fail changes nothing when it does, so only the marks,
// the offset and a new part are taken back.
[[gnu::flatten]] void add_one_product(Expression& e, const Expression& f, VarId u, VarId v, double c, bool negate) {
    const size_t len = e.active.len();
    const double offset = e.offset;
    const bool had = static_cast<bool>(e.quadratic);
    bool fresh_u = false, fresh_v = false;
    try {
        e.active.grow(f.active.len());
        e.offset += negate ? -f.offset : f.offset;
        fresh_u = e.active.set(u);
        fresh_v = e.active.set(v);
        if (!e.quadratic) e.quadratic.emplace();
        if (reduce_square(e, u, v, c, [&](double k) { linear_add(e.linear, u, k); })) return;
        if (c == 0.0) return;
        QuadAddMark m;
        quadratic_add_marked(*e.quadratic, u, v, c, m);
    } catch (...) {
        if (fresh_v) e.active.undo_set(v, len);
        if (fresh_u) e.active.undo_set(u, len);
        e.active.undo_grow(len);
        if (!had) e.quadratic.reset();
        e.offset = offset;
        throw;
    }
}

// e += s*f with s = 1 or -1 (a sign flip, not a product); environments
// checked. A failure leaves e as it was.
void add_scaled_unchecked(Expression& e, const Expression& f, bool negate) {
    // one product and nothing else (e += c*x*y): the direct insertion
    const QuadNeighborhood* one = f.quadratic ? f.quadratic->single_product() : nullptr;
    if (one && f.linear.entries.empty() && !f.higher_order) {
        const QuadEntry& q = one->entries[0];
        add_one_product(e, f, one->row, q.col, negate ? -q.coef : q.coef, negate);
        return;
    }
    size_t nq = f.quadratic ? f.quadratic->num_entries() : 0;
    if (f.linear.entries.size() + nq <= kDirectAddLimit)
        add_scaled_direct(e, f, negate);
    else
        add_scaled_logged(e, f, negate);
}

// --- products of parts; the first-named operand is the outer loop

// La*Lb into an expression whose quadratic part holds nothing yet (nor does
// the sink): the rows are built in order, without sorting. A pair u < v takes
// a_u*b_v (outer index u) and then a_v*b_u (outer index v), each when not
// zero, so its value is the one the pair-by-pair insertions give; the
// squares follow the rules of add_quadratic_term in ascending order.
void multiply_linear_parts(TermSink& s, const LinearTerms& a, const LinearTerms& b, Stop& stop) {
    const auto& A = a.entries;
    const auto& B = b.entries;
    if (A.empty() || B.empty()) return;
    Expression& out = s.expr();
    for (const auto& x : A) mark_variable_active(out, x.id);
    for (const auto& y : B) mark_variable_active(out, y.id);
    if (!out.quadratic) out.quadratic.emplace();
    auto& rows = out.quadratic->unpacked();
    if (!rows.empty()) panic("linear product into a quadratic part that holds rows");
    const bool same = &a == &b || A == B;
    size_t ia = 0, ib = 0;
    while (ia < A.size() || ib < B.size()) {
        if (stop(A.size() - ia + B.size() - ib)) return;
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
    for (const auto r : q.rows())
        for (const auto& e : r.entries) f(r.row, e.col, e.coef);
}

// The same, row by row until stop() says so.
template <class F>
void for_each_quadratic(const QuadraticTerms& q, Stop& stop, uint64_t units_per_entry, F&& f) {
    for (const auto r : q.rows()) {
        if (stop(r.entries.size() * units_per_entry)) return;
        for (const auto& e : r.entries) f(r.row, e.col, e.coef);
    }
}

void multiply_quadratic_by_linear(TermSink& s, const LinearTerms& l, const QuadraticTerms& q, Stop& stop) {
    for (const auto& x : l.entries)
        for_each_quadratic(q, stop, 3, [&](VarId r, VarId c, double v) {
            VarId ids[3] = {r, c, x.id};
            s.higher_order_term(ids, v * x.coef);
        });
}

void multiply_quadratic_parts(TermSink& s, const QuadraticTerms& a, const QuadraticTerms& b, Stop& stop) {
    for_each_quadratic(a, [&](VarId ra, VarId ca, double va) {
        for_each_quadratic(b, stop, 4, [&](VarId rb, VarId cb, double vb) {
            VarId ids[4] = {ra, ca, rb, cb};
            s.higher_order_term(ids, va * vb);
        });
    });
}

void multiply_higher_order_by_linear(TermSink& s, const HigherOrderTerms& h, const LinearTerms& l,
                                     std::vector<VarId>& buf, Stop& stop) {
    for (size_t i = 0; i < h.size(); ++i) {
        auto k = h.key(i);
        if (stop(l.entries.size() * (k.size() + 1))) return;
        for (const auto& x : l.entries) {
            buf.assign(k.begin(), k.end());
            buf.push_back(x.id);
            s.higher_order_term(buf, h.coef(i) * x.coef);
        }
    }
}

void multiply_higher_order_by_quadratic(TermSink& s, const HigherOrderTerms& h, const QuadraticTerms& q,
                                        std::vector<VarId>& buf, Stop& stop) {
    for (size_t i = 0; i < h.size(); ++i) {
        auto k = h.key(i);
        for_each_quadratic(q, stop, k.size() + 2, [&](VarId r, VarId c, double v) {
            buf.assign(k.begin(), k.end());
            buf.push_back(r);
            buf.push_back(c);
            s.higher_order_term(buf, h.coef(i) * v);
        });
    }
}

void multiply_higher_order_parts(TermSink& s, const HigherOrderTerms& a, const HigherOrderTerms& b,
                                 std::vector<VarId>& buf, Stop& stop) {
    for (size_t i = 0; i < a.size(); ++i) {
        auto ka = a.key(i);
        for (size_t j = 0; j < b.size(); ++j) {
            auto kb = b.key(j);
            if (stop(ka.size() + kb.size())) return;
            buf.assign(ka.begin(), ka.end());
            buf.insert(buf.end(), kb.begin(), kb.end());
            s.higher_order_term(buf, a.coef(i) * b.coef(j));
        }
    }
}

// The full distributive product a*b added into the empty out, then pruned;
// false when stop() said so before the end (out is then incomplete).
bool multiply_into(const Expression& a, const Expression& b, Expression& out, Stop& stop) {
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
    multiply_linear_parts(s, a.linear, b.linear, stop);
    if (a.quadratic) {
        for_each_quadratic(*a.quadratic, [&](VarId r, VarId c, double v) { s.quadratic_term(r, c, v * cb); });
        multiply_quadratic_by_linear(s, b.linear, *a.quadratic, stop);
        if (b.quadratic) multiply_quadratic_parts(s, *a.quadratic, *b.quadratic, stop);
        if (b.higher_order) multiply_higher_order_by_quadratic(s, *b.higher_order, *a.quadratic, buf, stop);
    }
    if (b.quadratic) {
        for_each_quadratic(*b.quadratic, [&](VarId r, VarId c, double v) { s.quadratic_term(r, c, v * ca); });
        multiply_quadratic_by_linear(s, a.linear, *b.quadratic, stop);
        if (a.higher_order) multiply_higher_order_by_quadratic(s, *a.higher_order, *b.quadratic, buf, stop);
    }
    if (a.higher_order) {
        const auto& h = *a.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(out, h.key(i), h.coef(i) * cb);
        multiply_higher_order_by_linear(s, h, b.linear, buf, stop);
        if (b.higher_order) multiply_higher_order_parts(s, h, *b.higher_order, buf, stop);
    }
    if (b.higher_order) {
        const auto& h = *b.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(out, h.key(i), h.coef(i) * ca);
        multiply_higher_order_by_linear(s, h, a.linear, buf, stop);
    }
    if (stop.err) return false;
    s.flush();
    prune_zero_terms(out);
    return true;
}

Expression multiply_unchecked(const Expression& a, const Expression& b) {
    Expression out(a.env);
    Stop never;
    multiply_into(a, b, out, never);
    return out;
}

// The product, or the pending interruption seen while forming it.
Result<Expression> multiply_polled(const Expression& a, const Expression& b) {
    Expression out(a.env);
    Stop stop{true};
    if (!multiply_into(a, b, out, stop)) return std::move(*stop.err);
    return out;
}

// out, holding e's environment and no terms, becomes e * x for an e of at
// most one linear entry and no other part, as the general path below gives
// it: the same active set, the linear entry of x summed from 0.0 in the
// order the sink would add (offset, then a binary square), the offset of a
// spin square, and the product's one row.
[[gnu::always_inline]] inline void set_small_product(Expression& out, const Expression& e, VarId x) {
    const auto& entries = e.linear.entries.settled();  // at most one
    if (entries.empty()) {
        out.active = e.active;
        mark_variable_active(out, x);
    } else {
        out.active.assign_with(e.active, x, entries.front().id);
    }
    double lin = 0.0;
    bool has_lin = false;
    if (e.offset != 0.0) {
        lin += e.offset;
        has_lin = true;
    }
    if (!entries.empty()) {
        const LinearEntry& t = entries.front();
        const VarId u = t.id;
        const double c = t.coef;
        bool pair = c != 0.0;
        if (u == x) {
            Vtype vt = vtype_of(out.env, u);
            if (vt == Vtype::Spin) {
                out.offset += c;
                pair = false;
            } else if (vt == Vtype::Binary) {
                if (c != 0.0) {
                    lin += c;
                    has_lin = true;
                }
                pair = false;
            }
        }
        if (pair) out.quadratic.emplace(std::min(u, x), QuadEntry{0.0 + c, std::max(u, x)});  // one row, inline
    }
    if (has_lin) {
        out.linear.entries.push_back({lin, x});
        out.linear.largest = x;
    }
}

bool is_small_factor(const Expression& e) {
    return !e.quadratic && !e.higher_order && e.linear.entries.size() <= 1;
}

Expression multiply_by_variable_unchecked(const Expression& e, VarId x) {
    Expression out(e.env);
    if (is_small_factor(e)) {
        set_small_product(out, e, x);
        return out;
    }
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
            err::refuse_allocation(static_cast<size_t>(std::min<double>(static_cast<double>(n) * 2.0 * sizeof(VarId), static_cast<double>(SIZE_MAX))));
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
        for (const auto r : e.quadratic->rows())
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

// Powers of one variable whose powers grow (integer, real, removed slots)
// kept densely: the constant, the linear and square entries when stored, and
// the terms of degree 3 and more in map order. uni_multiply reproduces
// multiply_into on such operands step by step, with the same products, sums
// in the same order, the same zero tests and the same map order, so the
// result is the one the sparse product gives, bit for bit.
struct UniPoly {
    double c0 = 0.0;
    bool has1 = false, has2 = false;
    double c1 = 0.0, c2 = 0.0;
    std::vector<uint32_t> order;  // degrees >= 3 in map order
    std::vector<double> coef;     // by degree, read where a degree is in order
    std::vector<uint8_t> held;    // by degree: 1 when in order

    uint32_t max_degree() const { return coef.empty() ? 0 : static_cast<uint32_t>(coef.size() - 1); }
    // The map's entry(): the slot is created with 0.0 at the end of the order.
    void add(uint32_t d, double c) {
        if (!held[d]) {
            held[d] = 1;
            order.push_back(d);
            coef[d] = 0.0;
        }
        coef[d] += c;
    }
};

// e as a UniPoly of its one variable, or nothing when e is not of that form.
std::optional<UniPoly> uni_of(const Expression& e, VarId& var) {
    std::optional<VarId> x;
    auto same = [&](VarId id) {
        if (!x) x = id;
        return *x == id;
    };
    UniPoly u;
    u.c0 = e.offset;
    if (e.linear.entries.size() > 1) return std::nullopt;
    for (const auto& l : e.linear.entries) {
        if (!same(l.id)) return std::nullopt;
        u.has1 = true;
        u.c1 = l.coef;
    }
    if (e.quadratic)
        for (const auto r : e.quadratic->rows())
            for (const auto& q : r.entries) {
                if (u.has2 || !same(r.row) || !same(q.col)) return std::nullopt;
                u.has2 = true;
                u.c2 = q.coef;
            }
    size_t top = 2;
    if (e.higher_order) {
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            auto k = h.key(i);
            if (k.size() < 3 || k.size() > UINT32_MAX / 2) return std::nullopt;
            for (VarId id : k)
                if (!same(id)) return std::nullopt;
            top = std::max(top, k.size());
        }
    }
    if (!x) return std::nullopt;
    Vtype t = vtype_of(e.env, *x);
    if (t == Vtype::Binary || t == Vtype::Spin) return std::nullopt;
    u.coef.assign(top + 1, 0.0);
    u.held.assign(top + 1, 0);
    if (e.higher_order) {
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            const auto d = static_cast<uint32_t>(h.key(i).size());
            u.held[d] = 1;
            u.order.push_back(d);
            u.coef[d] = h.coef(i);
        }
    }
    var = *x;
    return u;
}

// multiply_into(a, b) on UniPolys (see there for the steps); false when
// stop() said so.
bool uni_multiply(const UniPoly& a, const UniPoly& b, UniPoly& out, Stop& stop) {
    const double ca = a.c0, cb = b.c0;
    const size_t top = static_cast<size_t>(a.max_degree()) + b.max_degree();
    out = UniPoly();
    out.coef.assign(std::max<size_t>(top, 2) + 1, 0.0);
    out.held.assign(out.coef.size(), 0);
    out.c0 = 0.0;
    out.c0 += ca * cb;
    // linear: the sink's contributions, summed from 0.0 in arrival order
    double lin = 0.0;
    bool lin_any = false;
    if (b.has1) {
        double t = b.c1 * ca;
        if (t != 0.0) lin += t, lin_any = true;
    }
    if (a.has1) {
        double t = a.c1 * cb;
        if (t != 0.0) lin += t, lin_any = true;
    }
    // square: the row of the linear product first, then the sink's contributions
    double sq = 0.0;
    bool sq_any = false;
    if (a.has1 && b.has1) {
        double c = a.c1 * b.c1;
        if (c != 0.0) sq = c, sq_any = true;
    }
    if (a.has2) {
        double v = a.c2 * cb;
        if (v != 0.0) sq += v, sq_any = true;
        if (b.has1) out.add(3, a.c2 * b.c1);
        if (b.has2) out.add(4, a.c2 * b.c2);
        for (uint32_t j : b.order) out.add(j + 2, b.coef[j] * a.c2);
    }
    if (b.has2) {
        double v = b.c2 * ca;
        if (v != 0.0) sq += v, sq_any = true;
        if (a.has1) out.add(3, b.c2 * a.c1);
        for (uint32_t i : a.order) out.add(i + 2, a.coef[i] * b.c2);
    }
    if (!a.order.empty()) {
        for (uint32_t i : a.order) out.add(i, a.coef[i] * cb);
        if (b.has1)
            for (uint32_t i : a.order) out.add(i + 1, a.coef[i] * b.c1);
        for (uint32_t i : a.order) {
            if (stop(b.order.size())) return false;
            for (uint32_t j : b.order) out.add(i + j, a.coef[i] * b.coef[j]);
        }
    }
    if (!b.order.empty()) {
        for (uint32_t j : b.order) out.add(j, b.coef[j] * ca);
        if (a.has1)
            for (uint32_t j : b.order) out.add(j + 1, b.coef[j] * a.c1);
    }
    out.has1 = lin_any;
    out.c1 = lin;
    // pruned: zero squares and higher terms go, linear entries stay
    out.has2 = sq_any && sq != 0.0;
    out.c2 = out.has2 ? sq : 0.0;
    size_t w = 0;
    for (uint32_t d : out.order) {
        if (out.coef[d] != 0.0)
            out.order[w++] = d;
        else
            out.held[d] = 0;
    }
    out.order.resize(w);
    return true;
}

// The expression of a product UniPoly in x (active set left to the caller).
Result<Expression> uni_expression(const UniPoly& u, const SharedEnvironment& env, VarId x, Stop& stop) {
    Expression out(env, u.c0);
    if (u.has1) {
        out.linear.entries.push_back({u.c1, x});
        out.linear.largest = x;
    }
    if (u.has2) {
        out.quadratic.emplace();
        QuadNeighborhood row;
        row.row = x;
        row.entries.push_back({u.c2, x});
        out.quadratic->unpacked().push_back(std::move(row));
    }
    if (!u.order.empty()) {
        auto& h = out.higher_order.emplace();
        h.reserve(u.order.size());
        std::vector<VarId> key;
        for (uint32_t d : u.order) {
            if (stop(d)) return std::move(*stop.err);
            key.assign(d, x);
            h.entry(key) = u.coef[d];
        }
    }
    return out;
}

// The work of the square-and-multiply chain of e^n, in units of about one id
// copied into a product key (a pair of terms counts its two keys and 8 more
// for reducing, hashing and storing). The term counts of the powers e^m are
// bounded by the products of m of e's parts (stored entries, and the constant
// when it is not 0.0) and by the shape bound of the memory guard.
double power_work(const Expression& e, const PowerShape& shape, uint64_t n) {
    double parts = static_cast<double>(e.linear.entries.size()) + (e.offset != 0.0 ? 1.0 : 0.0);
    double degree = e.linear.entries.empty() ? 0.0 : 1.0;
    if (e.quadratic) {
        parts += static_cast<double>(e.quadratic->num_entries());
        if (e.quadratic->has_entries()) degree = 2.0;
    }
    if (e.higher_order) {
        parts += static_cast<double>(e.higher_order->size());
        degree = std::max(degree, static_cast<double>(e.higher_order->max_degree()));
    }
    if (parts == 0.0) return 0.0;
    const double g = static_cast<double>(shape.growing), mg = static_cast<double>(shape.max_growing_factors);
    auto log2_choose = [](double top, double k) {
        return (std::lgamma(top + k + 1.0) - std::lgamma(top + 1.0) - std::lgamma(k + 1.0)) / std::log(2.0);
    };
    auto log2_terms = [&](double m) {
        return std::min(log2_choose(m, parts - 1.0), static_cast<double>(shape.reducing) + log2_choose(m * mg, g));
    };
    auto key_len = [&](double m) { return std::min(m * degree, m * mg + static_cast<double>(shape.reducing)); };
    auto product = [&](double m1, double m2) {
        double l = log2_terms(m1) + log2_terms(m2) + std::log2(key_len(m1) + key_len(m2) + 8.0);
        return std::exp2(std::min(l, 1000.0));
    };
    double work = 0.0, result = 0.0, base = 1.0;
    for (uint64_t m = n; m; m >>= 1) {
        if (m & 1) {
            if (result > 0.0) work += product(result, base);
            result += base;
        }
        if (m > 1) {
            work += product(base, base);
            base *= 2.0;
        }
    }
    return work;
}

}  // namespace

// --- constructors

Expression expression_from_variable(SharedEnvironment env, VarId x, double c) {
    return expression_from_scaled_variable(std::move(env), x, c, 0.0);
}

void set_single_term(Expression& e, VarId x, double c) {
    if (c != 0.0) e.linear.entries.push_back({c, x});
    e.linear.largest = x;
    e.active.set_first(x, x);
}

Expression expression_from_scaled_variable(SharedEnvironment env, VarId x, double c, double k) {
    return Expression(std::move(env), k, Expression::SingleTerm{x, c});
}

void set_two_terms(Expression& e, VarId u, VarId v, double c, double d) {
    // the entries of linear_terms_of_two, appended to e's empty ones
    if (u < v) {
        e.linear.entries.push_back({c, u});
        e.linear.entries.push_back({d, v});
        e.linear.largest = v;
    } else if (u > v) {
        e.linear.entries.push_back({d, v});
        e.linear.entries.push_back({c, u});
        e.linear.largest = u;
    } else {
        e.linear.entries.push_back({c + d, u});
        e.linear.largest = u;
    }
    e.active.set_first(u, v);
}

void set_product_term(Expression& e, VarId u, VarId v, double c) {
    if (u == v) {  // reduced by the variable's type
        add_quadratic_term(e, u, v, c);
        return;
    }
    // what add_quadratic_term gives an expression with no terms: one row
    // holding one entry (none for a zero coefficient)
    e.active.set_first(u, v);
    if (c == 0.0) {
        e.quadratic.emplace();
        return;
    }
    e.quadratic.emplace(std::min(u, v), QuadEntry{0.0 + c, std::max(u, v)});
}

Expression expression_from_variable_product(SharedEnvironment env, VarId u, VarId v, double c) {
    Expression e(std::move(env));
    set_product_term(e, u, v, c);
    return e;
}

// --- sums and differences

namespace {
// A copy of e with room for `extra` more linear entries, so that the
// insertions which follow do not move every entry a second time. The room is
// rounded up to a power of two: copies made one after another then ask the
// allocator for blocks of one size, which it hands back without new pages.
// r already holds e's environment and offset, and no terms.
void copy_into_with_room(Expression& r, const Expression& e, size_t extra) {
    size_t need = e.linear.entries.size() + extra;
    if (need > 4) need = std::bit_ceil(need);
    r.linear.entries.reserve(need);
    r.linear.entries.assign(e.linear.entries.begin(), e.linear.entries.end());
    r.linear.largest = e.linear.largest;
    r.quadratic = e.quadratic;
    r.higher_order = e.higher_order;
    r.active = e.active;
}

Expression copy_with_room(const Expression& e, size_t extra) {
    Expression r(e.env, e.offset);
    copy_into_with_room(r, e, extra);
    return r;
}
}  // namespace

Result<void> set_variable_sum(Expression& r, const Expression& e, const VariableRef& x, double c) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    // room for x's entry unless x already has a term (then mostly a linear one)
    copy_into_with_room(r, e, e.active.test(x.id) ? 0 : 1);
    mark_variable_active(r, x.id);
    linear_add(r.linear, x.id, c);
    return Unit{};
}

Result<Expression> add_variable_to_expression(const Expression& e, const VariableRef& x) {
    Expression r(e.env, e.offset);
    MV_TRY(set_variable_sum(r, e, x, 1.0));
    return r;
}

Result<Expression> subtract_variable_from_expression(const Expression& e, const VariableRef& x) {
    Expression r(e.env, e.offset);
    MV_TRY(set_variable_sum(r, e, x, -1.0));
    return r;
}

Result<void> add_assign_variable(Expression& e, const VariableRef& x, double c) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    const size_t len = e.active.len();
    const bool fresh = e.active.set(x.id);
    try {
        linear_add(e.linear, x.id, c);
    } catch (...) {
        if (fresh) e.active.undo_set(x.id, len);
        throw;
    }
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
    add_scaled_into_new(r, f, false);
    return r;
}

Result<Expression> subtract_expressions(const Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    Expression r = copy_with_room(e, f.linear.entries.size());
    add_scaled_into_new(r, f, true);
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
    // A part with an entry that turns 0.0 is scaled and pruned beside e first
    // (a packed part stays packed); the rest cannot fail.
    bool q_zero = false, h_zero = false;
    if (e.quadratic)
        for (const auto r : e.quadratic->rows()) {
            for (const auto& q : r.entries)
                if (q.coef * k == 0.0) {
                    q_zero = true;
                    break;
                }
            if (q_zero) break;
        }
    if (e.higher_order) {
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size() && !h_zero; ++i) h_zero = h.coef(i) * k == 0.0;
    }
    if (!q_zero && !h_zero) [[likely]] {
        scale_parts(e, k);
        if (e.quadratic && !e.quadratic->has_entries()) e.quadratic.reset();
        if (e.higher_order && e.higher_order->empty()) e.higher_order.reset();
        return;
    }
    Boxed<QuadraticTerms> q;
    if (q_zero) {
        Expression part(e.env);
        part.quadratic = e.quadratic;
        for (auto r : part.quadratic->coefficient_rows())
            for (auto& t : r.entries) t.coef *= k;
        const bool packed = e.quadratic->packed();
        prune_zero_terms(part);
        if (packed) pack_quadratic(part);
        q = std::move(part.quadratic);
    }
    Boxed<HigherOrderTerms> h;
    if (h_zero) {
        h = e.higher_order;
        for (size_t i = 0; i < h->size(); ++i) h->coef(i) *= k;
        h->prune_zeros();
        if (h->empty()) h.reset();
    }
    // nothing below allocates
    e.offset *= k;
    for (auto& l : e.linear.entries) l.coef *= k;
    if (q_zero) {
        e.quadratic = std::move(q);
    } else if (e.quadratic) {
        for (auto r : e.quadratic->coefficient_rows())
            for (auto& t : r.entries) t.coef *= k;
        if (!e.quadratic->has_entries()) e.quadratic.reset();
    }
    if (h_zero) {
        e.higher_order = std::move(h);
    } else if (e.higher_order) {
        auto& ho = *e.higher_order;
        for (size_t i = 0; i < ho.size(); ++i) ho.coef(i) *= k;
        if (ho.empty()) e.higher_order.reset();
    }
}

// --- products

Result<Expression> multiply_expression_by_variable(const Expression& e, const VariableRef& x) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    return multiply_by_variable_unchecked(e, x.id);
}

Result<void> set_variable_product(Expression& r, const Expression& e, const VariableRef& x) {
    if (!same_env_id(e.env, x.env)) return envs_differ();
    if (is_small_factor(e))
        set_small_product(r, e, x.id);
    else
        r = multiply_by_variable_unchecked(e, x.id);
    return Unit{};
}

Result<Expression> multiply_expressions(const Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    return multiply_unchecked(e, f);
}

Result<Expression> multiply_expressions_polled(const Expression& e, const Expression& f) {
    if (!same_env_id(e.env, f.env)) return envs_differ();
    return multiply_polled(e, f);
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

Result<Expression> power_expression(const Expression& e, uint64_t n) {
    if (n == 0) return Expression(e.env, 1.0);
    if (n == 1) return e;
    Stop stop{true};
    if (n <= kPowerLoopLimit) {
        Expression r(e.env, 1.0);
        for (uint64_t i = 0; i < n; ++i) r = MV_TRY(multiply_polled(r, e));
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
    if (shape.max_growing_factors > 0 && (top > UINT32_MAX || top * sizeof(VarId) > mem))
        return err::allocation_error("a term of the power", top * sizeof(VarId));
    const double g = static_cast<double>(shape.growing);
    const double log2_terms =
        static_cast<double>(shape.reducing) +
        (std::lgamma(top + g + 1.0) - std::lgamma(top + 1.0) - std::lgamma(g + 1.0)) / std::log(2.0);
    const double bound =
        std::exp2(std::min(log2_terms, 1000.0)) * (24.0 + 4.0 * (static_cast<double>(shape.reducing) + top));
    std::optional<Expression> result;
    VarId x = 0;
    if (std::optional<UniPoly> u = uni_of(e, x)) {
        // One growing variable: the same chain on dense coefficients. The
        // result holds at most one term of each degree up to top.
        if (const double need = 32.0 * (top + 1.0) + 2.0 * top * (top + 1.0); need > mem)
            return err::allocation_error("the terms of the power", need);
        std::optional<UniPoly> r;
        UniPoly base = std::move(*u), next;
        for (uint64_t m = n; m;) {
            if (m & 1) {
                if (r) {
                    if (!uni_multiply(*r, base, next, stop)) return std::move(*stop.err);
                    std::swap(*r, next);
                } else {
                    r = base;
                }
            }
            m >>= 1;
            if (m) {
                if (!uni_multiply(base, base, next, stop)) return std::move(*stop.err);
                std::swap(base, next);
            }
        }
        result = MV_TRY(uni_expression(*r, e.env, x, stop));
    } else {
        // Work: refused when the chain could not end on any machine.
        if (power_work(e, shape, n) > kMaxPowerWork) return err::allocation_error("the terms of the power", bound);
        const bool watch = bound > mem;
        int squares_left = 0;
        for (uint64_t m = n; m > 1; m >>= 1) ++squares_left;
        double last_size = term_bytes(e);
        // Square and multiply.
        Expression base = e;
        uint64_t m = n;
        while (m) {
            if (m & 1) result = result ? MV_TRY(multiply_polled(*result, base)) : base;
            m >>= 1;
            if (m) {
                base = MV_TRY(multiply_polled(base, base));
                --squares_left;
                double size = term_bytes(base);
                if (watch && last_size > 0.0 && size > last_size) {
                    double projected = size * std::pow(size / last_size, squares_left);
                    if (projected > mem) return err::allocation_error("the terms of the power", projected);
                }
                last_size = size;
            }
        }
    }
    // The chain of products marks every variable of e's stored terms (each
    // step multiplies by e itself), and nothing else.
    Expression& out = *result;
    out.active = ActiveSet();
    for (const auto& l : e.linear.entries) mark_variable_active(out, l.id);
    if (e.quadratic)
        for (const auto r : e.quadratic->rows())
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

void ExpressionAccumulator::add_quadratic_term(VarId u, VarId v, double c) { impl_->sink.quadratic_term(u, v, c); }

Result<void> ExpressionAccumulator::add_expression(const Expression& f) {
    Expression& e = impl_->target;
    if (!e.env.same(f.env) && !same_env_id(e.env, f.env)) return envs_differ();
    if (&e == &f) {
        finish();
        return add_assign_expression(e, f);
    }
    e.active.grow(f.active.len());
    e.offset += f.offset;
    for (const auto& l : f.linear.entries.settled()) {
        mark_variable_active(e, l.id);
        impl_->sink.linear(l.id, l.coef);
    }
    if (f.quadratic) {
        if (const QuadNeighborhood* one = f.quadratic->single_product())
            impl_->sink.quadratic_term(one->row, one->entries[0].col, one->entries[0].coef);
        else
            sink_quadratic_rows(impl_->sink, *f.quadratic);
    }
    if (f.higher_order) {
        const auto& h = *f.higher_order;
        for (size_t i = 0; i < h.size(); ++i) add_higher_order_key(e, h.key(i), h.coef(i));
    }
    return Unit{};
}

void ExpressionAccumulator::add_single_term(double offset, size_t active_len, VarId id, double c) {
    Expression& e = impl_->target;
    e.active.grow(active_len);
    e.offset += offset;
    mark_variable_active(e, id);
    impl_->sink.linear(id, c);
}

void ExpressionAccumulator::finish() { impl_->sink.flush(); }

}  // namespace mv
