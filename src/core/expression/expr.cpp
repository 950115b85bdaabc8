// The expression record and its term primitives.
#include "core/expression/expr.hpp"

#include <algorithm>
#include <cstddef>

#include "core/expression/term_sink.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

// Adds terms to an Expression and reads them back. A write marks its ids in the active set,
// reduces repeated ids by variable type, and lands in the higher-order, quadratic or linear part
// or the offset, so a term can fall from one part to a simpler one. Marks stay when a term
// cancels, and parts stay until prune_zero_terms drops them. For storage, compact_active lets the
// active set borrow its ids from the linear entries, which active_term_ids finds from the set's
// own address.
uint64_t env_id_of(const SharedEnvironment& env) { return env.lock_read()->id; }

Result<void> check_ids_in_environment(const Expression& e) {
    size_t end = 0;
    // One past the highest marked id: ids 0 and 4 give 5, so the table needs at least 5 variables.
    // With nothing marked, even an expression without an environment passes.
    e.active.for_each([&](size_t i) { end = std::max(end, i + 1); });
    if (end == 0) return {};
    if (!e.env) return err::variables_from_different_envs();
    if (end > e.env.lock_read()->variables.size()) return err::variables_from_different_envs();
    return {};
}

// The set lives inside its expression (see compact_active).
ActiveTermIds active_term_ids(const ActiveSet& s) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // Steps back from the member to its owner, so s must be the active field of an Expression; a
    // free-standing set would lead to unrelated memory.
    const auto* e = reinterpret_cast<const Expression*>(reinterpret_cast<const char*>(&s) - offsetof(Expression, active));
    const auto& v = e->linear.entries.settled();
    return {reinterpret_cast<const unsigned char*>(v.data()), v.size(), sizeof(LinearEntry), offsetof(LinearEntry, id)};
#pragma GCC diagnostic pop
}

void compact_active(Expression& e) {
    ActiveSet& a = e.active;
    if (a.in_terms_form() || e.quadratic || e.higher_order) return;
    // The size test comes first, so back() never sees an empty list. With entries in id order, ids
    // 1, 4, 6 need a count of 3 and a length of 7.
    const auto& v = e.linear.entries.settled();
    // two ids are kept inline: nothing beyond the set itself
    if (v.size() <= 2 || a.count() != v.size() || a.len() != size_t{v.back().id} + 1) return;
    // The set's room must be its length in whole 64-bit words: a length of 70 needs exactly 128
    // bits.
    if (a.capacity_bits() != (a.len() + 63) / 64 * 64) return;  // the debug form shows the room
    // With equal counts and distinct linear ids, finding them all set proves that the two hold the
    // same ids.
    for (const LinearEntry& t : v)
        if (!a.test(t.id)) return;
    a.to_terms_form();
}

void fit_stored(Expression& e) {
    e.linear.entries.settled().fit();
    pack_quadratic(e);
    compact_active(e);
    if (e.active.count() > 4 && !e.active.fitted()) e.active = ActiveSet(e.active);
}

Vtype vtype_of(const SharedEnvironment& env, VarId id) { return locked_variable_vtype(env, id); }

void mark_variables_active(Expression& e, std::span<const VarId> ids) {
    VarId top = 0;
    for (VarId id : ids) top = std::max(top, id);
    // Grows once to the final length. The test keeps an empty list from growing the set to length
    // 1, and widening before the addition keeps the largest id from wrapping.
    if (!ids.empty()) e.active.grow(static_cast<size_t>(top) + 1);
    for (VarId id : ids) mark_variable_active(e, id);
}

void add_quadratic_term(Expression& e, VarId u, VarId v, double c) {
    mark_variable_active(e, u);
    mark_variable_active(e, v);
    if (!e.quadratic) e.quadratic.emplace();
    // For u = v = 2 and c = 3, a spin adds 3 to the offset and a binary adds 3 to its linear
    // entry; other types go on to store the square.
    if (reduce_square(e, u, v, c, [&](double k) { linear_add(e.linear, u, k); })) return;
    // Returns before the lookup below would create an entry for 0.0. NaN passes this test.
    if (c == 0.0) return;
    quadratic_coefficient_entry(*e.quadratic, u, v) += c;
}

void add_higher_order_term(Expression& e, std::span<const VarId> ids, double c) {
    mark_variables_active(e, ids);
    if (!e.higher_order) e.higher_order.emplace();
    std::vector<VarId> r;
    // The ids were marked before this reduction: with spin 1, the ids 1, 1, 5 leave just 5, yet 1
    // stays active.
    reduce_ids(e.env, ids, r);
    switch (r.size()) {
        case 0:
            e.offset += c;
            break;
        case 1:
            if (c != 0.0) linear_add(e.linear, r[0], c);
            break;
        case 2:
            // Both ids can still be equal here for a type that does not reduce, and are then
            // stored as a square.
            add_quadratic_term(e, r[0], r[1], c);
            break;
        default:
            // Unlike the shorter cases, a 0.0 coefficient still creates its key.
            e.higher_order->entry(r) += c;
    }
}

void add_higher_order_key(Expression& e, std::span<const VarId> key, double c) {
    mark_variables_active(e, key);
    if (!e.higher_order) e.higher_order.emplace();
    // The key is stored as given, without reduce_ids, so callers must not pass one that could
    // still be reduced.
    e.higher_order->entry(key) += c;
}

Boxed<HigherOrderTerms> reserve_higher_order_room(Expression& e, size_t nkeys, size_t nids) {
    Boxed<HigherOrderTerms> fresh;
    if (e.higher_order) {
        e.higher_order->reserve_more(nkeys, nids);
    } else {
        fresh.emplace();
        fresh->reserve_more(nkeys, nids);
    }
    // Empty when e already had the part, which is how the caller knows whether there is something
    // to move in.
    return fresh;
}

void push_quadratic_term(Expression& e, VarId u, VarId v, double c) {
    mark_variable_active(e, u);
    mark_variable_active(e, v);
    if (!e.quadratic) e.quadratic.emplace();
    const auto& q = *e.quadratic;
    auto check = [&](VarId row, VarId bound) {
        const auto r = find_quadratic_row(q, row).entries;
        if (!r.empty() && r.back().col > bound)
            panic("VarIndex out of oder: last index <= " + std::to_string(bound) + " (is " +
                  std::to_string(r.back().col) + ")");
    };
    // The pair is stored under the smaller id, so both orientations are tested. If row 1 ends at
    // column 4, pushing (1, 3) panics and (1, 5) is appended.
    check(v, u);
    check(u, v);
    Vtype t = vtype_of(e.env, u);
    if (u != v) {
        VarId r = std::min(u, v), col = std::max(u, v);
        auto& rows = e.quadratic->unpacked();
        QuadNeighborhood* row;
        // Loading row by row keeps returning to the last row, which saves the search.
        if (!rows.empty() && rows.back().row == r)
            row = &rows.back();
        else
            row = &quadratic_row_entry(*e.quadratic, r);
        row->entries.push_back({c, col});
        return;
    }
    // Squares reduce as in reduce_square, but 0.0 is not skipped.
    if (t == Vtype::Binary)
        linear_add(e.linear, u, c);
    else if (t == Vtype::Spin)
        e.offset += c;
    else
        quadratic_row_entry(*e.quadratic, u).entries.push_back({c, u});
}

void add_qubo_matrix(Expression& e, std::span<const double> q, uint32_t n) {
    if (!e.quadratic) e.quadratic.emplace();
    // Decided once, before the first insertion fills the part. The loops below go upward through
    // rows and columns, the order push_quadratic_term demands.
    bool fast = !e.quadratic->has_entries() && (!e.higher_order || e.higher_order->empty());
    auto insert = [&](VarId i, VarId j, double c) {
        if (fast)
            push_quadratic_term(e, i, j, c);
        else
            add_quadratic_term(e, i, j, c);
    };
    // Indices are computed in size_t: n = 70000 reaches about 4.9e9, beyond 32 bits.
    const size_t nn = n;
    for (size_t i = 0; i < nn; ++i) {
        // Inserted even when 0.0, so all ids below n become active.
        insert(static_cast<VarId>(i), static_cast<VarId>(i), at(q, i * nn + i));
        for (size_t j = i + 1; j < nn; ++j) {
            // Mirrored cells fold into one term: the matrix 1, 2, 3, 4 gives 1 on (0, 0), 5 on (0,
            // 1) and 4 on (1, 1).
            double s = at(q, i * nn + j) + at(q, j * nn + i);
            if (s != 0.0) insert(static_cast<VarId>(i), static_cast<VarId>(j), s);
        }
    }
}

void prune_zero_terms(Expression& e) {
    if (e.quadratic) {
        bool any = false;
        for (auto& r : e.quadratic->unpacked()) {
            // Compacts in place and keeps column order: 2, 0, 5 becomes 2, 5 with w = 2, then the
            // tail is popped.
            size_t w = 0;
            for (size_t i = 0; i < r.entries.size(); ++i)
                if (r.entries[i].coef != 0.0) r.entries[w++] = r.entries[i];
            while (r.entries.size() > w) r.entries.pop_back();
            any = any || !r.entries.empty();
        }
        if (!any) e.quadratic.reset();
    }
    if (e.higher_order) {
        e.higher_order->prune_zeros();
        if (e.higher_order->empty()) e.higher_order.reset();
    }
}

namespace {

void append_part_items(const Expression& e, ExpressionPart part, std::vector<ExpressionItem>& out) {
    switch (part) {
        case ExpressionPart::Constant:
            if (e.offset != 0.0) out.push_back({{}, e.offset});
            break;
        case ExpressionPart::Linear:
            for (const auto& l : e.linear.entries)
                if (l.coef != 0.0) out.push_back({{l.id}, l.coef});
            break;
        case ExpressionPart::Quadratic:
            if (e.quadratic)
                for (const auto r : e.quadratic->rows())
                    for (const auto& q : r.entries)
                        if (q.coef != 0.0) out.push_back({{r.row, q.col}, q.coef});
            break;
        case ExpressionPart::HigherOrder:
            if (e.higher_order) {
                const auto& h = *e.higher_order;
                for (size_t i = 0; i < h.size(); ++i)
                    if (h.coef(i) != 0.0) {
                        auto k = h.key(i);
                        out.push_back({{k.begin(), k.end()}, h.coef(i)});
                    }
            }
            break;
    }
}

}  // namespace

std::vector<ExpressionItem> expression_part_items(const Expression& e, ExpressionPart part) {
    std::vector<ExpressionItem> out;
    append_part_items(e, part, out);
    return out;
}

// For 3 + 2*x0 - x0*x1 the items are no id with 3, id 0 with 2, and ids 0, 1 with -1.
std::vector<ExpressionItem> expression_items(const Expression& e) {
    std::vector<ExpressionItem> out;
    for (ExpressionPart p : {ExpressionPart::Constant, ExpressionPart::Linear, ExpressionPart::Quadratic,
                             ExpressionPart::HigherOrder})
        append_part_items(e, p, out);
    return out;
}

// Goes by coefficients, not the active set, so a variable whose terms all cancelled is not
// contained.
bool expression_contains_variable(const Expression& e, VarId id) {
    for (const auto& l : e.linear.entries)
        if (l.id == id && l.coef != 0.0) return true;
    if (e.quadratic)
        for (const auto r : e.quadratic->rows())
            for (const auto& q : r.entries)
                if (q.coef != 0.0 && (r.row == id || q.col == id)) return true;
    if (e.higher_order) {
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            if (h.coef(i) == 0.0) continue;
            auto k = h.key(i);
            if (std::find(k.begin(), k.end(), id) != k.end()) return true;
        }
    }
    return false;
}

uint64_t expression_degree(const Expression& e) {
    uint64_t d = 0;
    for (const auto& l : e.linear.entries)
        if (l.coef != 0.0) {
            d = 1;
            break;
        }
    // No coefficient is tested here, so an entry that cancelled to 0.0 still gives 2 until it is
    // pruned.
    if (e.quadratic && e.quadratic->has_entries()) d = 2;
    if (e.higher_order && !e.higher_order->empty()) d = higher_order_degree(*e.higher_order);
    return d;
}

bool expression_is_constant(const Expression& e) {
    // Tests presence, not values: a 0.0 linear entry or an empty quadratic part already makes this
    // false.
    return e.linear.entries.empty() && !e.quadratic && !e.higher_order;
}

Expression clone_expression(const Expression& e) { return e; }

Expression clone_expression_into_environment(const Expression& e, SharedEnvironment env) {
    Expression c = e;
    // Ids are carried over unchecked, so env must give them the same meaning;
    // check_ids_in_environment tests just their range.
    c.env = std::move(env);
    return c;
}

}  // namespace mv
