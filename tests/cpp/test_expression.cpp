/*
 * Checks expression arithmetic, powers, substitution, separation, equality and text output, mostly
 * by comparing fast library paths with slow reference versions built here from single term
 * insertions. Expressions come from a test environment or a seeded random generator, pass through
 * the library call and the reference, and then go to a comparison that names the first differing
 * detail. That comparison includes storage order, stored zeros and the sign of zero, so the
 * references must insert terms in the same order as the library. Each test makes its own
 * environments; the interrupt hook is the one piece of global state, and its test removes it at
 * the end.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "quad_rows.hpp"
#include "core/expression/expr.hpp"
#include "core/expression/expr_writer.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"

using namespace mv;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each instance owns a separate environment, so two of them in one test supply operands that must
// not be mixed.
struct Env {
    SharedEnvironment env = new_environment();
    VarId var(const std::string& name, Vtype t) { return add_variable(env, name, t, std::nullopt).unwrap().id; }
    VariableRef ref(VarId id) const { return VariableRef{env, id}; }
    // Builds a linear expression term by term. A repeated id adds to its existing entry, and a
    // coefficient of 0.0 still leaves a stored entry, which several tests need as input.
    Expression lin(std::initializer_list<std::pair<VarId, double>> terms, double k = 0.0) const {
        Expression e(env, k);
        for (auto [id, c] : terms) {
            // Marking is a separate step from storing the coefficient. Without it the entry would
            // exist but the variable would be missing from the active set and from
            // num_variables().
            mark_variable_active(e, id);
            linear_coefficient_entry(e.linear, id) += c;
        }
        return e;
    }
};

std::string str(const Expression& e) { return expression_to_string(e); }

// Compares bit patterns, so 0.0 and -0.0 count as different, which == would hide. Two NaNs count
// as equal whatever their sign or payload, since arithmetic does not promise a particular one.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Every stored detail equal, orders included.
std::string diff(const Expression& a, const Expression& b) {
    // Returns the name of the first difference, or an empty string if there is none, so a failing
    // test can say where the results part. The environments are not compared.
    if (!same_double(a.offset, b.offset)) return "offset";
    if (a.linear.largest != b.linear.largest) return "largest";
    if (a.linear.entries.size() != b.linear.entries.size()) return "linear size";
    // Entries are matched by position, so the same terms inserted in another order count as a
    // difference.
    for (size_t i = 0; i < a.linear.entries.size(); ++i)
        if (a.linear.entries[i].id != b.linear.entries[i].id ||
            !same_double(a.linear.entries[i].coef, b.linear.entries[i].coef))
            return "linear entry " + std::to_string(i);
    // A part that is present but empty is a different state from an absent one. This check also
    // makes the dereference of b's part below valid.
    if (a.quadratic.has_value() != b.quadratic.has_value()) return "quadratic presence";
    if (a.quadratic) {
        const auto ra = row_list(*a.quadratic);
        const auto rb = row_list(*b.quadratic);
        if (ra.size() != rb.size()) return "rows";
        for (size_t i = 0; i < ra.size(); ++i) {
            // The sizes are compared before the entries, which keeps the inner loop from reading
            // past the end of the shorter row.
            if (ra[i].row != rb[i].row || ra[i].entries.size() != rb[i].entries.size()) return "row " + std::to_string(i);
            for (size_t j = 0; j < ra[i].entries.size(); ++j)
                if (ra[i].entries[j].col != rb[i].entries[j].col ||
                    !same_double(ra[i].entries[j].coef, rb[i].entries[j].coef))
                    return "quadratic entry";
        }
    }
    if (a.higher_order.has_value() != b.higher_order.has_value()) return "higher-order presence";
    if (a.higher_order) {
        const auto& ha = *a.higher_order;
        const auto& hb = *b.higher_order;
        if (ha.size() != hb.size()) return "higher-order size";
        for (size_t i = 0; i < ha.size(); ++i) {
            // Both the key and its position must match, so the order in which higher-order terms
            // were first inserted matters too.
            auto ka = ha.key(i), kb = hb.key(i);
            if (!std::equal(ka.begin(), ka.end(), kb.begin(), kb.end()) || !same_double(ha.coef(i), hb.coef(i)))
                return "higher-order term " + std::to_string(i);
        }
    }
    // Equality of active sets includes their length, so a set that was grown further differs even
    // with the same bits.
    if (!(a.active == b.active)) return "active";
    if (a.num_variables() != b.num_variables()) return "num_variables";
    return "";
}

// The product as the term primitives build it, step by step, one insertion at a time.
Expression naive_multiply(const Expression& a, const Expression& b) {
    // The result starts empty and takes its terms in a fixed order: constants, linear, quadratic,
    // higher order. Since diff() compares storage order and exact bits, reordering these steps
    // would change both the entry order and the rounding of sums.
    Expression out(a.env);
    const double ca = a.offset, cb = b.offset;
    out.offset += ca * cb;
    for (const auto& y : b.linear.entries) {
        // The variable is marked even if its product is zero. So (0*y) * 2 stores no term for y
        // but still counts y as active.
        mark_variable_active(out, y.id);
        // A zero product stores no entry. NaN compares unequal to 0.0, so it passes this test and
        // is kept.
        if (y.coef * ca != 0.0) linear_coefficient_entry(out.linear, y.id) += y.coef * ca;
    }
    for (const auto& y : a.linear.entries) {
        mark_variable_active(out, y.id);
        if (y.coef * cb != 0.0) linear_coefficient_entry(out.linear, y.id) += y.coef * cb;
    }
    // a runs in the outer loop and b in the inner one. add_quadratic_term reduces by variable
    // type: x*x of a binary lands in the linear part and x*x of a spin in the offset.
    for (const auto& x : a.linear.entries)
        for (const auto& y : b.linear.entries) add_quadratic_term(out, x.id, y.id, x.coef * y.coef);
    // Walks the stored entries row by row. It dereferences the quadratic part, so callers must
    // first check that there is one.
    auto quad = [](const Expression& e, auto f) {
        for (const auto r : e.quadratic->rows())
            for (const auto& q : r.entries) f(r.row, q.col, q.coef);
    };
    // Hands out a copy of each key, so a callback may extend it without touching the operand. The
    // higher-order part must be present.
    auto ho = [](const Expression& e, auto f) {
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) f(std::vector<VarId>(h.key(i).begin(), h.key(i).end()), h.coef(i));
    };
    // Takes the key by value, so the caller's key stays as it was and can be reused for the next
    // factor.
    auto cat = [](std::vector<VarId> v, std::initializer_list<VarId> more) {
        v.insert(v.end(), more);
        return v;
    };
    // The three ids go to add_higher_order_term, which may reduce them to a lower degree: with a
    // binary b, the factors b, b, x end up as the quadratic term b*x.
    auto lin_by_quad = [&](const Expression& l, const Expression& q) {
        for (const auto& x : l.linear.entries)
            quad(q, [&](VarId r, VarId c, double v) { add_higher_order_term(out, std::vector<VarId>{r, c, x.id}, v * x.coef); });
    };
    // The higher-order term is the outer loop here, even when it comes from the right operand.
    auto ho_by_quad = [&](const Expression& h, const Expression& q) {
        ho(h, [&](std::vector<VarId> k, double hc) {
            quad(q, [&](VarId r, VarId c, double v) { add_higher_order_term(out, cat(k, {r, c}), hc * v); });
        });
    };
    auto ho_by_lin = [&](const Expression& h, const Expression& l) {
        ho(h, [&](std::vector<VarId> k, double hc) {
            for (const auto& x : l.linear.entries) add_higher_order_term(out, cat(k, {x.id}), hc * x.coef);
        });
    };
    // Each mixed pairing is done in just one of the blocks below: b's linear terms times a's
    // quadratic here, a's linear times b's quadratic in the next block. Quadratic times quadratic
    // is done only here, so that it is not added twice.
    if (a.quadratic) {
        quad(a, [&](VarId r, VarId c, double v) { add_quadratic_term(out, r, c, v * cb); });
        lin_by_quad(b, a);
        if (b.quadratic)
            quad(a, [&](VarId r1, VarId c1, double v1) {
                quad(b, [&](VarId r2, VarId c2, double v2) {
                    add_higher_order_term(out, std::vector<VarId>{r1, c1, r2, c2}, v1 * v2);
                });
            });
        if (b.higher_order) ho_by_quad(b, a);
    }
    if (b.quadratic) {
        quad(b, [&](VarId r, VarId c, double v) { add_quadratic_term(out, r, c, v * ca); });
        lin_by_quad(a, b);
        if (a.higher_order) ho_by_quad(a, b);
    }
    if (a.higher_order) {
        // Scaling by a constant leaves a stored key unchanged, so it goes in through
        // add_higher_order_key. Joined keys can repeat a variable and need the reducing
        // add_higher_order_term instead.
        ho(a, [&](std::vector<VarId> k, double c) { add_higher_order_key(out, k, c * cb); });
        ho_by_lin(a, b);
        if (b.higher_order)
            ho(a, [&](std::vector<VarId> k1, double c1) {
                ho(b, [&](std::vector<VarId> k2, double c2) {
                    // k1 is extended in place for each term of b and cut back two lines below.
                    // Without the cut, the second term of b would be multiplied by the first one
                    // as well.
                    k1.insert(k1.end(), k2.begin(), k2.end());
                    add_higher_order_term(out, k1, c1 * c2);
                    k1.resize(k1.size() - k2.size());
                });
            });
    }
    if (b.higher_order) {
        ho(b, [&](std::vector<VarId> k, double c) { add_higher_order_key(out, k, c * ca); });
        ho_by_lin(b, a);
    }
    // Removes terms that cancelled while summing. This has to come last, because an entry at zero
    // halfway through may still receive further contributions.
    prune_zero_terms(out);
    return out;
}

// e += f with one primitive insertion per term, in the order the terms are stored.
void naive_add(Expression& e, const Expression& f) {
    // Takes over the length of f's active set, which terms alone might not reach. Its bits are not
    // copied: a variable active in f without a stored term is not marked in e.
    e.active.grow(f.active.len());
    e.offset += f.offset;
    for (const auto& l : f.linear.entries) {
        // There is no pruning in this function. A sum that cancels stays as a stored 0.0 entry,
        // which is how addition differs from multiplication.
        mark_variable_active(e, l.id);
        linear_coefficient_entry(e.linear, l.id) += l.coef;
    }
    // Stored terms are already reduced, so they are added as they stand, first the quadratic rows
    // and then the higher-order keys in their stored order.
    if (f.quadratic)
        for (const auto r : f.quadratic->rows())
            for (const auto& q : r.entries) add_quadratic_term(e, r.row, q.col, q.coef);
    if (f.higher_order)
        for (size_t i = 0; i < f.higher_order->size(); ++i)
            add_higher_order_key(e, f.higher_order->key(i), f.higher_order->coef(i));
}

// An environment of n variables cycling through the four types.
struct RandomEnv : Env {
    std::vector<VarId> ids;
    std::mt19937 rng;
    // The seed determines the generated data, so a failure message that names the seed is enough
    // to run the same case again.
    RandomEnv(size_t n, uint32_t seed) : rng(seed) {
        const Vtype types[] = {Vtype::Binary, Vtype::Spin, Vtype::Integer, Vtype::Real};
        for (size_t i = 0; i < n; ++i) ids.push_back(var("v" + std::to_string(i), types[i % 4]));
    }
    VarId pick() { return ids[rng() % ids.size()]; }
    // Gives multiples of 0.5 from -3 to 3; for example a draw of 10 gives (10 - 6) * 0.5 = 2. One
    // draw in ten is forced to 0.0, to exercise stored zeros and cancellation, and one in ten gets
    // 0.1 added, which has no exact binary form and so exposes sums made in another order.
    double coef() {
        int r = static_cast<int>(rng() % 10);
        if (r == 0) return 0.0;
        return static_cast<double>(static_cast<int>(rng() % 13) - 6) * 0.5 + (r == 1 ? 0.1 : 0.0);
    }
    // The arguments count insertions, not resulting terms. Variables are picked with repetition,
    // so insertions can merge, reduce to a lower degree or cancel. Nothing is pruned, which leaves
    // zeros in the stored parts on purpose.
    Expression random(size_t nlin, size_t nquad, size_t nho) {
        Expression e(env, coef());
        for (size_t i = 0; i < nlin; ++i) {
            VarId v = pick();
            mark_variable_active(e, v);
            linear_coefficient_entry(e.linear, v) += coef();
        }
        for (size_t i = 0; i < nquad; ++i) add_quadratic_term(e, pick(), pick(), coef());
        for (size_t i = 0; i < nho; ++i) {
            // Keys have three or four factors and may repeat a variable, so a term meant for the
            // higher-order part can land in a lower one.
            std::vector<VarId> k(3 + rng() % 2);
            for (auto& id : k) id = pick();
            add_higher_order_term(e, k, coef());
        }
        return e;
    }
};

}  // namespace

TEST_CASE("squares and products reduce by variable type") {
    Env s;
    VarId b = s.var("b", Vtype::Binary), sp = s.var("s", Vtype::Spin), i = s.var("i", Vtype::Integer),
          r = s.var("r", Vtype::Real);
    struct Case {
        VarId x;
        std::string square;  // (x + 1) * (x + 1)
    } cases[] = {{b, "3 * b + 1"}, {sp, "2 * s + 2"}, {i, "i * i + 2 * i + 1"}, {r, "r * r + 2 * r + 1"}};
    // (x + 1)^2 is x*x + 2*x + 1. For a binary, x*x = x gives 3*b + 1; for a spin, x*x = 1 gives
    // 2*s + 2; integers and reals keep the square.
    for (const auto& c : cases) {
        Expression e = s.lin({{c.x, 1.0}}, 1.0);
        Expression sq = multiply_expressions(e, e).unwrap();
        CHECK_EQ(str(sq), c.square);
        CHECK_EQ(sq.num_variables(), 1u);
    }
    // x*x of a binary keeps an empty quadratic part until pruned; of a spin it is the constant.
    Expression bb = expression_from_variable_product(s.env, b, b, 2.0);
    CHECK(bb.quadratic && bb.quadratic->rows().empty());
    // The coefficient 2.0 moves to the linear term b, since b*b = b.
    CHECK_EQ(linear_coefficient(bb.linear, b), 2.0);
    Expression ss = expression_from_variable_product(s.env, sp, sp, 2.0);
    CHECK_EQ(ss.offset, 2.0);
    CHECK(ss.linear.entries.empty());
    Expression ii = expression_from_variable_product(s.env, i, i, 2.0);
    CHECK_EQ(quadratic_coefficient(*ii.quadratic, i, i), 2.0);
}

TEST_CASE("higher-order insertions reduce and land by degree") {
    Env s;
    // Created first so that it has the lowest id: the key text checked below lists ids in
    // ascending order and expects x before b1.
    VarId x = s.var("x", Vtype::Integer);  // id 0
    VarId p = s.var("p", Vtype::Spin), t = s.var("t", Vtype::Spin), u = s.var("u", Vtype::Spin);
    VarId b1 = s.var("b1", Vtype::Binary), b2 = s.var("b2", Vtype::Binary), b3 = s.var("b3", Vtype::Binary);
    {
        Expression e(s.env);
        // p*p is 1 for a spin, which leaves t*u, a quadratic term. In the next two insertions all
        // factors pair off and the coefficient goes to the offset, then p*p*p leaves a single p.
        add_higher_order_term(e, std::vector<VarId>{p, p, t, u}, 1.5);
        CHECK_EQ(quadratic_coefficient(*e.quadratic, t, u), 1.5);
        add_higher_order_term(e, std::vector<VarId>{p, p, t, t}, 2.0);
        CHECK_EQ(e.offset, 2.0);
        add_higher_order_term(e, std::vector<VarId>{p, p, p}, 3.0);
        CHECK_EQ(linear_coefficient(e.linear, p), 3.0);
        CHECK_EQ(e.num_variables(), 3u);
        // The call creates the higher-order part even though all three terms landed lower. Pruning
        // is what removes the empty part again.
        CHECK(e.higher_order && e.higher_order->empty());
        prune_zero_terms(e);
        CHECK(!e.higher_order);
    }
    {
        Expression e(s.env);
        // The square of an integer does not reduce, so the key keeps x twice and has degree three.
        add_higher_order_term(e, std::vector<VarId>{x, x, b1}, 1.0);
        CHECK_EQ(e.higher_order->size(), 1u);
        CHECK_EQ(higher_order_key_text(e.higher_order->key(0)), std::to_string(x) + "-" + std::to_string(x) + "-" +
                                                                     std::to_string(b1));
        // Here the repeated factor is binary: b1*b1*x is b1*x, which belongs in the quadratic
        // part.
        add_higher_order_term(e, std::vector<VarId>{b1, b1, x}, 4.0);
        CHECK_EQ(quadratic_coefficient(*e.quadratic, x, b1), 4.0);
        // x*y*z and x*y*z*z of binaries share one key.
        add_higher_order_term(e, std::vector<VarId>{b1, b2, b3}, 1.0);
        // The four factors are sorted and the second b3 is dropped, so 2.0 is added to the entry
        // that already holds 1.0.
        add_higher_order_term(e, std::vector<VarId>{b3, b2, b1, b3}, 2.0);
        const double* c = e.higher_order->find(std::vector<VarId>{b1, b2, b3});
        CHECK(c && *c == 3.0);
    }
    // Ids are sorted as numbers. Sorted as text, 9 would come after 10 and 100.
    CHECK_EQ(higher_order_key_of(std::vector<VarId>{10, 9, 100}), std::string("9-10-100"));
    CHECK(parse_term_key("3-3-7") == (std::vector<VarId>{3, 3, 7}));
    // The rejected texts are an empty key, an empty field between two dashes, a field that is not
    // a number, and 2^32, one more than a 32-bit id can hold. Parsing them panics rather than
    // returning an error value.
    for (const char* bad : {"", "1--2", "1-x", "4294967296"}) {
        bool panicked = false;
        try {
            parse_term_key(bad);
        } catch (const Panic&) {
            panicked = true;
        }
        CHECK(panicked);
    }
}

TEST_CASE("pruning, items and dense forms") {
    Env s;
    VarId x = s.var("x", Vtype::Real), y = s.var("y", Vtype::Real), z = s.var("z", Vtype::Real);
    Expression e(s.env);
    // x*y and y*x share one slot, so 1.0 and -1.0 cancel to a stored 0.0. Pruning then finds
    // nothing left in the quadratic part and drops it whole.
    add_quadratic_term(e, x, y, 1.0);
    add_quadratic_term(e, y, x, -1.0);
    CHECK_EQ(quadratic_coefficient(*e.quadratic, x, y), 0.0);
    prune_zero_terms(e);
    CHECK(!e.quadratic);
    // Pruning removes terms, not active bits, so both variables still count.
    CHECK_EQ(e.num_variables(), 2u);

    add_quadratic_term(e, x, y, 1.0);
    add_quadratic_term(e, y, z, 2.0);
    add_quadratic_term(e, x, y, -1.0);
    prune_zero_terms(e);
    // Only the x row lost its entry. While y*z remains, the part survives and the emptied row
    // stays in place, so code that walks the rows must accept empty ones.
    CHECK(e.quadratic && e.quadratic->rows().size() == 2 && row_list(*e.quadratic)[0].entries.empty());

    add_quadratic_term(e, x, z, 0.0);  // marks, stores nothing
    // NaN is not equal to zero, so it is stored where the 0.0 above was not.
    add_quadratic_term(e, x, z, kNaN);
    CHECK(std::isnan(quadratic_coefficient(*e.quadratic, x, z)));

    // A constant of -0.0 counts as zero and yields no item.
    Expression f(s.env, -0.0);
    CHECK(expression_items(f).empty());
    f.offset = kNaN;
    linear_coefficient_entry(f.linear, x) += 0.0;
    linear_coefficient_entry(f.linear, y) += -0.0;
    linear_coefficient_entry(f.linear, z) += kNaN;
    // Zeros of either sign are left out and NaN is kept. The constant comes first, as an item
    // without ids, followed by the entry for z.
    auto items = expression_items(f);
    CHECK_EQ(items.size(), 2u);
    CHECK(items[0].ids.empty() && std::isnan(items[0].coef));
    CHECK(items[1].ids == std::vector<VarId>{z});

    LinearTerms l;
    linear_coefficient_entry(l, 5) = 1.0;
    // Length 0 gives an empty vector even though an entry exists. Any other length shorter than
    // needed is extended to hold the largest id: id 5 needs 6 slots, although 3 were asked for.
    CHECK(linear_to_dense(l, 0).empty());
    CHECK_EQ(linear_to_dense(l, 3).size(), 6u);
    // Equal ids are merged into one entry. Its sum 1.0 - 1.0 = 0.0 stays stored.
    LinearTerms two = linear_terms_of_two(4, 4, 1.0, -1.0);
    CHECK(two.entries.size() == 1 && two.entries[0].coef == 0.0);
}

TEST_CASE("qubo matrices load through both insertion paths") {
    Env s;
    // Matrix indices are variable ids, so the creation order fixes the rows: 0 is the binary, 1
    // the spin and 2 the integer.
    VarId b = s.var("b", Vtype::Binary), sp = s.var("s", Vtype::Spin), i = s.var("i", Vtype::Integer);
    (void)sp;
    std::vector<double> q = {0.0, 1.0, 2.0,  //
                             3.0, 5.0, 0.0,  //
                             -2.0, 0.0, 0.0};
    // Starts from an empty expression. Mirrored cells are added together: b*s gets 1 + 3 = 4. The
    // diagonal reduces by type, so the 5.0 of the spin becomes a constant.
    Expression fast(s.env);
    add_qubo_matrix(fast, q, 3);
    CHECK_EQ(fast.linear.entries.size(), 1u);  // the binary diagonal 0.0 is stored
    CHECK_EQ(fast.offset, 5.0);                // the spin diagonal
    CHECK_EQ(quadratic_coefficient(*fast.quadratic, b, sp), 4.0);
    CHECK(!find_quadratic_slot(*fast.quadratic, b, i));  // 2 + -2 cancels
    CHECK(find_quadratic_slot(*fast.quadratic, i, i));   // the integer diagonal 0.0 is stored

    // The same matrix is loaded onto an expression that already has a quadratic term. The zero
    // diagonals are then not stored, which is the visible difference between the two paths.
    Expression slow(s.env);
    add_quadratic_term(slow, b, i, 7.0);
    add_qubo_matrix(slow, q, 3);
    CHECK(slow.linear.entries.empty());
    CHECK(!find_quadratic_slot(*slow.quadratic, i, i));

    // push_quadratic_term appends, so columns within a row must come in ascending order. After
    // column 2 in row 0, column 1 is refused.
    Expression bad(s.env);
    push_quadratic_term(bad, 0, 2, 1.0);
    bool panicked = false;
    try {
        push_quadratic_term(bad, 0, 1, 1.0);
    } catch (const Panic& p) {
        // The panic text is compared exactly as spelled. The payload may be absent, so it is
        // tested before it is read.
        panicked = p.payload() && *p.payload() == "VarIndex out of oder: last index <= 1 (is 2)";
    }
    CHECK(panicked);
}

TEST_CASE("sums, differences, scaling and negation") {
    Env s;
    VarId x = s.var("x", Vtype::Binary), y = s.var("y", Vtype::Binary);
    Expression ex = expression_from_variable(s.env, x, 1.0);
    // Adding x to x changes the one existing entry to 2.0 and appends no second entry.
    Expression xx = add_variable_to_expression(ex, s.ref(x)).unwrap();
    CHECK(xx.linear.entries.size() == 1 && xx.linear.entries[0].coef == 2.0 && xx.num_variables() == 1);
    // The cancelled entry stays stored as 0.0. The degree ignores it and is 0, but the expression
    // still does not count as constant, so the two tests are not interchangeable.
    Expression zero = subtract_variable_from_expression(ex, s.ref(x)).unwrap();
    CHECK(zero.linear.entries.size() == 1 && zero.linear.entries[0].coef == 0.0);
    CHECK_EQ(expression_degree(zero), 0u);
    CHECK(!expression_is_constant(zero));

    // A zero coefficient stores no entry when the expression is made from a variable, yet the
    // variable is active.
    Expression none = expression_from_variable(s.env, x, 0.0);
    CHECK(none.linear.entries.empty() && none.num_variables() == 1 && none.active.test(x));

    Expression e = s.lin({{x, 1.0}}, 3.0);
    add_quadratic_term(e, x, y, 2.0);
    // Scaling by zero drops the quadratic part but keeps the linear entry at 0.0. Both variables
    // stay active.
    Expression scaled = scale_expression(e, 0.0);
    CHECK(scaled.offset == 0.0 && !scaled.quadratic && scaled.linear.entries[0].coef == 0.0);
    CHECK_EQ(scaled.num_variables(), 2u);
    CHECK_EQ(negate_expression(s.lin({{x, 1.0}}, 3.0)).offset, -3.0);

    Expression c = s.lin({{x, 1.0}}, 4.0), d = s.lin({{y, 1.0}}, 1.5);
    CHECK_EQ(subtract_expressions(c, d).unwrap().offset, 2.5);
    // Offsets subtract as well: 4.0 - 1.5 = 2.5. y was not in c, so it enters with coefficient
    // -1.0.
    subtract_assign_expression(c, d).unwrap();
    CHECK_EQ(c.offset, 2.5);
    CHECK_EQ(linear_coefficient(c.linear, y), -1.0);

    // Both operands are the same object. The call must not read entries it has already changed:
    // 1.5 + 1.5 = 3 and 1 + 1 = 2.
    Expression twice = s.lin({{x, 1.5}}, 1.0);
    add_assign_expression(twice, twice).unwrap();
    CHECK_EQ(str(twice), std::string("3 * x + 2"));
    subtract_assign_expression(twice, twice).unwrap();
    CHECK(twice.offset == 0.0 && twice.linear.entries.size() == 1 && twice.linear.entries[0].coef == 0.0);
}

TEST_CASE("products with a variable and with constants") {
    Env s;
    VarId x = s.var("x", Vtype::Real), y = s.var("y", Vtype::Real);
    Expression five(s.env, 5.0);
    // The constant 5 becomes the coefficient of x, so no offset is left.
    Expression p = multiply_expression_by_variable(five, s.ref(x)).unwrap();
    CHECK(p.offset == 0.0 && linear_coefficient(p.linear, x) == 5.0);
    // Zero times x stores no term but still marks x, while the NaN constant below does store one.
    Expression z = multiply_expression_by_variable(Expression(s.env), s.ref(x)).unwrap();
    CHECK(z.linear.entries.empty() && z.active.test(x));
    Expression n = multiply_expression_by_variable(Expression(s.env, kNaN), s.ref(x)).unwrap();
    CHECK(std::isnan(linear_coefficient(n.linear, x)));

    // y has a stored 0.0 entry. The product 0.0 * 2.0 is not stored, but y carries over as active.
    Expression e = s.lin({{y, 0.0}});
    Expression f(s.env, 2.0);
    Expression prod = multiply_expressions(e, f).unwrap();
    CHECK(prod.linear.entries.empty() && prod.active.test(y));

    // From 1*x multiplied by x repeatedly: binary stays x, spin alternates, integer rises.
    VarId b = s.var("b", Vtype::Binary), sp = s.var("s", Vtype::Spin), i = s.var("i", Vtype::Integer);
    Expression eb = expression_from_variable(s.env, b, 1.0), es = expression_from_variable(s.env, sp, 1.0),
               ei = expression_from_variable(s.env, i, 1.0);
    // s*s = 1 turns the expression into a constant, and the next step multiplies that 1 by s
    // again, so even k gives 1 and odd k gives s. Each step with the integer adds one degree.
    for (int k = 2; k <= 5; ++k) {
        eb = multiply_expression_by_variable(eb, s.ref(b)).unwrap();
        es = multiply_expression_by_variable(es, s.ref(sp)).unwrap();
        ei = multiply_expression_by_variable(ei, s.ref(i)).unwrap();
        CHECK_EQ(str(eb), std::string("b"));
        CHECK_EQ(str(es), std::string(k % 2 ? "s" : "1"));
        CHECK_EQ(expression_degree(ei), static_cast<uint64_t>(k));
    }
}

TEST_CASE("operands of different environments") {
    // Each environment numbers its variables independently, so x and y may have the same id. Only
    // a comparison of the environments can tell them apart.
    Env a, b;
    VarId x = a.var("x", Vtype::Binary), y = b.var("y", Vtype::Binary);
    Expression e = a.lin({{x, 1.0}}, 1.0), f = b.lin({{y, 1.0}});
    // Kept to show that the failing in-place calls below leave the left operand unchanged.
    const std::string before = str(e);
    auto r = add_expressions(e, f);
    CHECK(!r.ok() && r.error().cls == ExcClass::VariablesFromDifferentEnvsError);
    CHECK_EQ(r.error().msg, std::string("operation on two variables from different environments is not supported"));
    CHECK(!add_assign_expression(e, f).ok());
    CHECK(!subtract_assign_expression(e, f).ok());
    CHECK(!multiply_assign_expression(e, f).ok());
    CHECK(!add_assign_variable(e, b.ref(y), 1.0).ok());
    CHECK(!multiply_expression_by_variable(e, b.ref(y)).ok());
    CHECK_EQ(str(e), before);
    // Substitution and separation report another error class than the arithmetic calls, so a
    // caller that catches one will not catch the other.
    auto sub = substitute_variable(e, a.ref(x), f);
    CHECK(!sub.ok() && sub.error().cls == ExcClass::DifferentEnvsError);
    auto sep = separate_expression(e, {b.ref(y)});
    CHECK(!sep.ok() && sep.error().cls == ExcClass::DifferentEnvsError);
}

TEST_CASE("bulk product paths equal the insertion-by-insertion products") {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        RandomEnv r(40, seed);
        // The seed decides which parts exist. Seed 5 gives a 20 quadratic and 5 higher-order
        // insertions, and b 15 quadratic and no higher-order ones. Every third seed uses 300
        // linear insertions over 40 variables, which makes the linear parts dense.
        size_t big = seed % 3 == 0 ? 300 : 12;
        Expression a = r.random(big, seed % 2 ? 20 : 0, seed % 4 == 1 ? 5 : 0);
        Expression b = r.random(big, seed % 3 ? 15 : 0, seed % 4 == 2 ? 4 : 0);
        std::string d = diff(multiply_expressions(a, b).unwrap(), naive_multiply(a, b));
        // Thrown directly rather than through CHECK so that the message names the seed along with
        // the differing detail.
        if (!d.empty()) throw mvtest::Failure{"seed " + std::to_string(seed) + ": " + d};
        // The square passes the same object twice. It is also where higher-order terms meet
        // higher-order terms, because a and b never both ask for them with the same seed.
        d = diff(multiply_expressions(a, a).unwrap(), naive_multiply(a, a));
        if (!d.empty()) throw mvtest::Failure{"square, seed " + std::to_string(seed) + ": " + d};
    }
}

TEST_CASE("large square of a linear expression") {
    Env s;
    std::vector<VarId> ids;
    for (int i = 0; i < 1000; ++i) ids.push_back(s.var("x" + std::to_string(i), Vtype::Binary));
    Expression e(s.env);
    for (size_t i = 0; i < ids.size(); ++i) {
        mark_variable_active(e, ids[i]);
        // Coefficients run from 1 to 7, so no product is zero and nothing cancels. This makes the
        // entry count below exact.
        linear_coefficient_entry(e.linear, ids[i]) += static_cast<double>(i % 7) + 1.0;
    }
    Expression sq = multiply_expressions(e, e).unwrap();
    // Each pair of different variables gives one entry, 1000 * 999 / 2 = 499500. The squares x*x
    // of binaries go to the linear part and are not counted.
    CHECK_EQ(sq.quadratic->num_entries(), 1000u * 999u / 2u);
    CHECK_EQ(diff(sq, naive_multiply(e, e)), std::string(""));
}

TEST_CASE("bulk additions equal one-by-one additions") {
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        RandomEnv r(60, seed);
        // The base grows with the seed while f stays large, so f sometimes mostly adds new entries
        // and sometimes mostly meets existing ones.
        Expression base = r.random(seed * 5, seed * 3, 2);
        Expression f = r.random(200, 150, 3);
        Expression direct = base, naive = base;
        add_assign_expression(direct, f).unwrap();
        naive_add(naive, f);
        std::string d = diff(direct, naive);
        if (!d.empty()) throw mvtest::Failure{"add, seed " + std::to_string(seed) + ": " + d};

        // Both start from the same base and get the same items in the same interleaved order.
        // Rounding and entry order could otherwise differ for reasons unrelated to the
        // accumulator.
        Expression acc_target = base, seq = base;
        {
            ExpressionAccumulator acc(acc_target);
            for (int k = 0; k < 50; ++k) {
                // Items are small and vary in shape: zero to two quadratic insertions, and a
                // higher-order one in every seventh item.
                Expression item = r.random(3, k % 3, k % 7 == 0 ? 1 : 0);
                acc.add_expression(item).unwrap();
                add_assign_expression(seq, item).unwrap();
                VarId v = r.pick();
                acc.add_variable(r.ref(v), -1.0).unwrap();
                add_assign_variable(seq, r.ref(v), -1.0).unwrap();
                acc.add_constant(0.25);
                seq.offset += 0.25;
            }
            // The target is compared only after finish(), and the enclosing block ends the
            // accumulator before that.
            acc.finish();
        }
        d = diff(acc_target, seq);
        if (!d.empty()) throw mvtest::Failure{"accumulate, seed " + std::to_string(seed) + ": " + d};
    }
}

TEST_CASE("powers of variables and expressions") {
    Env s;
    VarId b = s.var("b", Vtype::Binary), sp = s.var("s", Vtype::Spin), i = s.var("i", Vtype::Integer),
          r = s.var("r", Vtype::Real);
    // Far too many steps for repeated multiplication, so these results have to come from the type
    // rules: a binary stays itself, and a spin depends only on whether the exponent is even.
    const uint64_t huge = 1000000000000ull;
    Expression pb = variable_power(s.env, b, huge);
    CHECK(pb.linear.entries.size() == 1 && !pb.quadratic && str(pb) == "b");
    // b*b keeps the empty quadratic part that a product of two variables leaves, whereas the huge
    // power above has none.
    CHECK(variable_power(s.env, b, 2).quadratic.has_value());
    CHECK_EQ(str(variable_power(s.env, sp, huge)), std::string("1"));
    CHECK_EQ(str(variable_power(s.env, sp, huge + 1)), std::string("s"));
    CHECK_EQ(str(variable_power(s.env, i, 4)), std::string("i * i * i * i"));
    CHECK_EQ(str(variable_power(s.env, r, 0)), std::string("1"));
    // An integer has no reduction, so its key would need 10^12 factors. variable_power throws
    // bad_alloc here, unlike power_expression, which returns a MemoryError.
    bool thrown = false;
    try {
        variable_power(s.env, i, huge);
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    CHECK(thrown);

    // Every variable power agrees with the product chain of the expression.
    for (VarId x : {b, sp, i, r})
        for (uint64_t n : {0u, 1u, 3u, 6u, 7u}) {
            // The chain starts at x itself, so exponent n takes n - 1 products. Exponent 0 needs
            // its own case, the constant 1 with no active variable.
            Expression chain = expression_from_variable(s.env, x, 1.0);
            for (uint64_t k = 1; k < n; ++k) chain = multiply_expression_by_variable(chain, s.ref(x)).unwrap();
            if (n == 0) chain = Expression(s.env, 1.0);
            CHECK_EQ(diff(variable_power(s.env, x, n), chain), std::string(""));
        }

    // Beyond the loop limit the result is the one the loop gives.
    Expression e = s.lin({{b, 1.0}, {sp, -1.0}}, 1.0);
    // The three bases cover different situations: e mixes two types that reduce, f is a polynomial
    // in one integer, and g has an entry that never contributes a term.
    Expression f = s.lin({{i, 1.0}}, 1.0);
    // A stored 0.0 entry: every step of the loop marks its variable.
    Expression g = s.lin({{b, 1.0}, {r, 0.0}});
    // In binary these are 10001, 10100, 100000 and 100001, which cover set low bits, clear low
    // bits and a pure power of two.
    for (uint64_t n : {17u, 20u, 32u, 33u}) {
        for (const Expression* base : {&e, &f, &g}) {
            Expression loop(s.env, 1.0);
            for (uint64_t k = 0; k < n; ++k) loop = multiply_expressions(loop, *base).unwrap();
            Expression fast = power_expression(*base, n).unwrap();
            // Values and active sets are compared, not storage order, because repeated
            // multiplication by the base need not insert terms in the same order.
            CHECK(expressions_equal(fast, loop));
            CHECK(fast.active == loop.active);
        }
    }
    // 2^40 = 1099511627776, and s^40 = 1 as the exponent is even, so only the constant remains.
    Expression mono = s.lin({{sp, 2.0}});
    CHECK_EQ(str(power_expression(mono, 40).unwrap()), std::string("1099511627776"));
    CHECK_EQ(str(power_expression(s.lin({{b, 1.0}}), huge).unwrap()), std::string("b"));

    // (i + 1)^1000000 would have a term for each degree up to a million. It is refused with an
    // error value, and only the start of the message is checked, which leaves the size open.
    auto refused = power_expression(f, 1000000);
    CHECK(!refused.ok() && refused.error().cls == ExcClass::MemoryError &&
          refused.error().msg.starts_with("cannot allocate the terms of the power ("));
    // An empty expression has the value zero, and its power 0 is defined as 1.
    CHECK_EQ(str(power_expression(Expression(s.env), 0).unwrap()), std::string("1"));
}

// e^n for n > 16 as the chain of products defines it: square and multiply.
Expression chained_power(const Expression& e, uint64_t n) {
    // Stays empty until the first set bit of n. n must be at least 1, or there is nothing to
    // dereference after the loop.
    std::optional<Expression> result;
    Expression base = e;
    // Reads n from its lowest bit. For n = 17, binary 10001, the result first becomes e; base is
    // then squared to e^2, e^4, e^8 and e^16, and the top bit gives e * e^16. The order of the
    // products fixes the rounding, so a bitwise comparison depends on it.
    for (uint64_t m = n; m;) {
        if (m & 1) result = result ? multiply_expressions(*result, base).unwrap() : base;
        m >>= 1;
        // Not squared after the last bit, since that product would be the largest one and never be
        // used.
        if (m) base = multiply_expressions(base, base).unwrap();
    }
    Expression out = std::move(*result);
    // the variables of e's stored terms, as every product of the chain marks them
    out.active = ActiveSet();
    // Starting from a fresh set also fixes the length, which ends at the highest marked id plus
    // one. Entries stored as 0.0 mark their variables too.
    for (const auto& l : e.linear.entries) mark_variable_active(out, l.id);
    if (e.quadratic)
        for (const auto row : e.quadratic->rows())
            for (const auto& q : row.entries) mark_variables_active(out, std::vector<VarId>{row.row, q.col});
    if (e.higher_order)
        for (size_t k = 0; k < e.higher_order->size(); ++k) mark_variables_active(out, e.higher_order->key(k));
    return out;
}

TEST_CASE("powers of one variable equal the product chain bit for bit") {
    Env s;
    VarId r = s.var("r", Vtype::Real), i = s.var("i", Vtype::Integer);
    // A fixed seed makes the 300 rounds repeatable in the same build.
    std::mt19937_64 rng(7);
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint64_t>(k)); };
    // Coefficients of every magnitude and sign, zeros of both signs, NaN and infinities.
    auto coef = [&]() -> double {
        // 2^-1070 lies below the normal range of a double, so its powers underflow to zero. The
        // default case gives a value between -2 and 2 scaled by 2^-20 up to 2^19, so sums mix very
        // different magnitudes and rounding depends on their order.
        switch (pick(12)) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return kNaN;
            case 3: return pick(2) ? INFINITY : -INFINITY;
            case 4: return std::ldexp(1.0, -1070);
            default: {
                double m = std::uniform_real_distribution<double>(-2.0, 2.0)(rng);
                return std::ldexp(m, pick(40) - 20);
            }
        }
    };
    for (int round = 0; round < 300; ++round) {
        VarId x = pick(2) ? r : i;
        // The constant, linear, quadratic and higher-order parts are each optional, so the
        // polynomial may have gaps between its degrees.
        Expression e(s.env, pick(4) ? coef() : 0.0);
        if (pick(4)) {
            mark_variable_active(e, x);
            linear_coefficient_entry(e.linear, x) += coef();
        }
        if (pick(3) == 0) {
            mark_variable_active(e, x);
            e.quadratic.emplace();
            // Written straight into the slot, because add_quadratic_term would not store a
            // coefficient of 0.0 and that case is wanted here.
            quadratic_coefficient_entry(*e.quadratic, x, x) += coef();
        }
        for (int k = pick(4); k > 0; --k) {
            if (!e.higher_order) e.higher_order.emplace();
            mark_variable_active(e, x);
            // The key is x repeated three to five times. Drawing the same degree twice adds to the
            // same entry.
            std::vector<VarId> key(static_cast<size_t>(3 + pick(3)), x);
            e.higher_order->entry(key) += coef();  // random map order, stored zeros included
        }
        // a single term c*x has a rule of its own (the reduced monomial)
        const bool single = e.offset == 0.0 && e.linear.entries.size() == 1 && !e.quadratic && !e.higher_order;
        // Rounds in which no part added x are skipped as well, as they leave only a constant.
        if (!e.active.test(x) || single) continue;
        // The first 290 rounds use exponents 17 to 64, all above the limit of the plain loop. The
        // last ten use 100 to 159 for longer chains.
        const uint64_t n = round < 290 ? 17 + static_cast<uint64_t>(pick(48)) : 100 + static_cast<uint64_t>(pick(60));
        Expression fast = power_expression(e, n).unwrap();
        CHECK_EQ(diff(fast, chained_power(e, n)), std::string(""));
    }
}

TEST_CASE("an interruption ends powers and substitutions with its error") {
    Env s;
    VarId x = s.var("x", Vtype::Real), y = s.var("y", Vtype::Real), z = s.var("z", Vtype::Real);
    Expression multi = s.lin({{x, 1.0}, {y, 1.0}, {z, 1.0}}, 1.0);
    Expression uni = s.lin({{x, 0.5}}, 1.0);
    // Built before the hook is installed, so that this preparation is not itself interrupted.
    // Replacing x in x^100 by a sum of four terms is a long expansion.
    Expression deep = power_expression(s.lin({{x, 1.0}}), 100).unwrap();
    const std::string before = str(multi);
    // Static, so that the lambda can count its calls without capturing anything.
    static int calls;
    // The hook reports from its second call on: some work is done first.
    set_interrupt_hook([](Error* out) {
        // Returning false lets the work go on. Returning true stops it, and the error must have
        // been written to *out by then.
        if (++calls < 2) return false;
        *out = err::runtime_error("interrupted");
        return true;
    });
    // The three cases are a power in several variables, a power in one variable and a
    // substitution. Each has to poll the hook itself.
    for (int which = 0; which < 3; ++which) {
        calls = 0;
        Result<Expression> got = which == 0   ? power_expression(multi, 40)
                                 : which == 1 ? power_expression(uni, 5000)
                                              : substitute_variable(deep, s.ref(x), multi);
        CHECK(!got.ok());
        CHECK_EQ(got.error().msg, std::string("interrupted"));
        // Shows that the hook was asked again after work had begun, not just once on entry.
        CHECK(calls >= 2);
    }
    // The hook is global. Left in place, it would interrupt the calls below and later tests.
    set_interrupt_hook(nullptr);
    // Nothing was changed and the environment is free.
    CHECK_EQ(str(multi), before);
    CHECK_EQ(str(power_expression(multi, 17).unwrap()), str(chained_power(multi, 17)));
    CHECK_EQ(str(substitute_variable(s.lin({{x, 2.0}}), s.ref(x), multi).unwrap()), std::string("2 * x + 2 * y + 2 * z + 2"));
}

TEST_CASE("substitution") {
    Env s;
    VarId x = s.var("x", Vtype::Real), y = s.var("y", Vtype::Real), z = s.var("z", Vtype::Real);
    // With x = y + 4, the terms 3*x + 1 + 2*x*y become 3*y + 12 + 1 + 2*y*y + 8*y, that is 2*y*y +
    // 11*y + 13.
    Expression e = s.lin({{x, 3.0}}, 1.0);
    add_quadratic_term(e, x, y, 2.0);
    Expression rep = s.lin({{y, 1.0}}, 4.0);
    Expression r = substitute_variable(e, s.ref(x), rep).unwrap();
    CHECK_EQ(str(r), std::string("2 * y * y + 11 * y + 13"));
    // No term names x any more, so its active bit is gone and only y is counted.
    CHECK(!r.active.test(x) && r.active.test(y) && r.num_variables() == 1);

    // x*x*y with the target in a higher-order key.
    Expression h(s.env);
    // 2*(y + 1)*(y + 1)*y = 2*y*y*y + 4*y*y + 2*y. Both occurrences of x in the key have to be
    // replaced.
    add_higher_order_term(h, std::vector<VarId>{x, x, y}, 2.0);
    Expression hr = substitute_variable(h, s.ref(x), s.lin({{y, 1.0}}, 1.0)).unwrap();
    CHECK_EQ(str(hr), std::string("2 * y * y * y + 4 * y * y + 2 * y"));

    // x for x keeps every non-zero term and x itself.
    Expression same = substitute_variable(e, s.ref(x), expression_from_variable(s.env, x, 1.0)).unwrap();
    CHECK(same.active.test(x));
    CHECK(expressions_equal(same, e));

    // An absent target drops zero entries and termless active bits.
    Expression g = s.lin({{y, 0.0}, {z, 2.0}});
    mark_variable_active(g, x);
    Expression gr = substitute_variable(g, s.ref(x), rep).unwrap();
    // y keeps its active bit, because it had a stored entry even though that was 0.0. x was only
    // marked, never stored, so its bit goes.
    CHECK(gr.linear.entries.size() == 1 && gr.active.test(y) && !gr.active.test(x) && gr.num_variables() == 2);

    Env bin;
    VarId bx = bin.var("x", Vtype::Binary), by = bin.var("y", Vtype::Binary);
    // Replacing x by y turns x*y into y*y, which is y again for a binary. Substitution therefore
    // has to reduce its results by type.
    Expression xy = expression_from_variable_product(bin.env, bx, by, 1.0);
    Expression sub = substitute_variable(xy, bin.ref(bx), expression_from_variable(bin.env, by, 1.0)).unwrap();
    CHECK_EQ(str(sub), std::string("y"));
}

TEST_CASE("separation") {
    Env s;
    VarId x = s.var("x", Vtype::Binary), y = s.var("y", Vtype::Binary), z = s.var("z", Vtype::Binary);
    Expression e = s.lin({{y, 2.0}, {z, 0.0}}, 5.0);
    add_quadratic_term(e, x, y, 3.0);
    // A term goes to the first result if it contains one of the listed variables. The product
    // 3*x*y moves as a whole, while 2*y and the constant stay in the second.
    auto [with, without] = separate_expression(e, {s.ref(x)}).unwrap();
    CHECK_EQ(str(with), std::string("3 * x * y"));
    CHECK_EQ(str(without), std::string("2 * y + 5"));
    // The zero term of z is dropped and its active bit with it. y is counted in both results
    // because each has a term with it.
    CHECK(!without.active.test(z) && with.num_variables() == 2 && without.num_variables() == 1);
    // With no variables listed, nothing qualifies for the first result, so even the constant stays
    // in the second.
    auto [w0, o0] = separate_expression(e, {}).unwrap();
    CHECK(w0.offset == 0.0 && expression_items(w0).empty());
    CHECK_EQ(str(o0), str(e));
}

TEST_CASE("value and content equality") {
    Env s, other;
    VarId x = s.var("x", Vtype::Real), y = s.var("y", Vtype::Real), w = s.var("w", Vtype::Real);
    other.var("x", Vtype::Real);
    // Marks all three variables in every result, so the active sets and counts agree and only the
    // quadratic keys can make two of them differ.
    auto quad = [&](VarId u, VarId v) {
        Expression e(s.env);
        mark_variable_active(e, x);
        mark_variable_active(e, y);
        mark_variable_active(e, w);
        add_quadratic_term(e, u, v, 1.0);
        return e;
    };
    // A present but empty quadratic part is enough to make two expressions unequal, even though
    // their values agree.
    Expression empty_quad = s.lin({{x, 1.0}});
    empty_quad.quadratic.emplace();
    // Follows ordinary floating-point comparison, in which NaN is unequal to itself. diff() above
    // treats it the other way.
    Expression nan = s.lin({{x, kNaN}});
    struct Case {
        Expression a, b;
        bool equal, contents;
    } cases[] = {
        {s.lin({{x, 1.0}}, 1.0), s.lin({{x, 1.0}}, 2.0), false, false},
        {quad(x, y), quad(x, w), false, false},
        {empty_quad, s.lin({{x, 1.0}}), false, false},
        {s.lin({{x, 1.0}, {y, 0.0}}), s.lin({{x, 1.0}}), false, false},
        {nan, nan, false, false},
        {s.lin({{x, 1.0}}), s.lin({{x, 1.0}}), true, true},
        {quad(x, y), quad(y, x), true, true},
    };
    for (const auto& c : cases) {
        CHECK_EQ(expressions_equal(c.a, c.b), c.equal);
        CHECK_EQ(expressions_equal_contents(c.a, c.b), c.contents);
    }
    // Same terms and count but other active bits: equal by value only.
    Expression a = s.lin({{x, 1.0}}), b = s.lin({{x, 1.0}});
    // Both now count two variables, so comparing the counts alone would not notice the difference.
    mark_variable_active(a, y);
    mark_variable_active(b, w);
    CHECK(expressions_equal(a, b));
    CHECK(!expressions_equal_contents(a, b));

    Expression e = s.lin({{x, 2.0}}, 1.0);
    // The copies share an environment of their own. They differ from the originals by environment
    // but match them in content.
    auto copies = deep_clone_expressions({&e, &a});
    CHECK(copies && copies->size() == 2);
    CHECK(!expressions_equal((*copies)[0], e));
    CHECK(expressions_equal_contents((*copies)[0], e));
    CHECK((*copies)[0].env.same((*copies)[1].env));
    // Expressions to be cloned together must share one environment; a mixed list gives no value.
    // An empty list is valid and gives an empty result.
    Expression foreign(other.env);
    CHECK(!deep_clone_expressions({&e, &foreign}));
    CHECK(deep_clone_expressions({})->empty());
}

TEST_CASE("expression texts") {
    Env s;
    VarId x = s.var("x", Vtype::Binary), y = s.var("y", Vtype::Binary);
    // A coefficient of 1 is not written, -1 shows only its sign, and a negative term after the
    // first is written with " - ". Zeros of either sign are left out, so an expression of nothing
    // but zeros has an empty text. Numbers are written in full digits, without an exponent.
    struct Case {
        double cx, cy, k;
        std::string text;
    } cases[] = {
        {1.0, 1.0, 0.0, "x + y"},
        {-1.0, -1.0, 0.0, "-x - y"},
        {2.5, -2.5, 0.0, "2.5 * x - 2.5 * y"},
        {-2.5, 2.5, -2.5, "-2.5 * x + 2.5 * y - 2.5"},
        {0.0, kNaN, kNaN, "NaN * y + NaN"},
        {1e-7, 0.0, 1e21, "0.0000001 * x + 1000000000000000000000"},
        {0.0, 0.0, -5.0, "-5"},
        {0.0, 0.0, 0.0, ""},
        {0.0, 0.0, -0.0, ""},
    };
    for (const auto& c : cases) CHECK_EQ(str(s.lin({{x, c.cx}, {y, c.cy}}, c.k)), c.text);

    Expression mixed(s.env);
    // Inserted from the highest degree down, but the text order is fixed by degree and not by
    // insertion: higher order, quadratic, linear, constant.
    add_higher_order_term(mixed, std::vector<VarId>{x, y, s.var("z", Vtype::Binary)}, -3.0);
    add_quadratic_term(mixed, x, y, 2.0);
    linear_coefficient_entry(mixed.linear, y) += 1.0;
    CHECK_EQ(str(mixed), std::string("-3 * x * y * z + 2 * x * y + y"));

    // Line breaks come before the term that would pass byte 80; the line keeps its blank.
    Env w;
    // Each name has 10 bytes. Six names and five " + " take 75 bytes and the blank makes 76; "+
    // v000000006" would bring the line to 88, so it starts a new one.
    Expression wide(w.env);
    for (int i = 0; i < 8; ++i) {
        VarId v = w.var("v00000000" + std::to_string(i), Vtype::Binary);
        linear_coefficient_entry(wide.linear, v) += 1.0;
    }
    CHECK_EQ(str(wide), std::string("v000000000 + v000000001 + v000000002 + v000000003 + v000000004 + v000000005 \n"
                                    "+ v000000006 + v000000007"));

    ModelWriter tw;
    // The column is set by hand, as if 78 bytes were already on the line. The token then moves to
    // a new line, with a blank left before the break and one written after it.
    tw.column = 78;
    write_token(tw, "<=");
    CHECK_EQ(tw.out, std::string(" \n<= "));
}

TEST_CASE("expression debug form") {
    Env s;
    Expression e(s.env);
    std::string text = fmt_expression_debug(e, dbg::kPretty);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // lines[7] is counted here but not compared below.
    CHECK_EQ(lines.size(), 14u);
    CHECK_EQ(lines[0], std::string("Expression {"));
    CHECK_EQ(lines[1], "    environment_id: " + std::to_string(env_id_of(s.env)) + ",");
    CHECK_EQ(lines[2], std::string("    offset: 0.0,"));
    CHECK_EQ(lines[3], std::string("    linear: ,"));
    // An absent part prints None, while a present but empty one prints nothing, as the quadratic
    // part of the second expression shows.
    CHECK_EQ(lines[4], std::string("    quadratic: None,"));
    CHECK_EQ(lines[5], std::string("    higher_order: None,"));
    CHECK_EQ(lines[6], std::string("    active: ActiveSet<u64, LsbFirst> {"));
    CHECK_EQ(lines[8], std::string("        head: 000000,"));
    CHECK_EQ(lines[9], std::string("        bits: 0,"));
    CHECK_EQ(lines[10], std::string("        capacity: 0,"));
    CHECK_EQ(lines[11], std::string("    } [],"));
    CHECK_EQ(lines[12], std::string("    num_variables: 0,"));
    CHECK_EQ(lines[13], std::string("}"));

    VarId x = s.var("x", Vtype::Binary), y = s.var("y", Vtype::Binary);
    // The debug form writes large numbers with an exponent, unlike the normal text, which spells
    // out 1e21 in full.
    Expression f = s.lin({{y, 2.0}}, 1e16);
    mark_variable_active(f, x);
    f.quadratic.emplace();
    std::string plain = fmt_expression_debug(f, dbg::kPlain);
    CHECK(plain.find("offset: 1e16, linear: 2 * y, quadratic: , higher_order: None") != std::string::npos);
    // x is marked after y, but the list follows the ids. The length of 2 is printed as bits, and
    // the capacity is one 64-bit word.
    CHECK(plain.find("bits: 2, capacity: 64 } [1, 1], num_variables: 2 }") != std::string::npos);
}

TEST_CASE("active sets keep length and bits across representations") {
    ActiveSet a, b;
    std::mt19937 rng(7);
    std::vector<uint32_t> ids;
    // Many ids repeat, and the single id of 4000000 added afterwards lies far from the rest.
    // Setting them forwards and backwards must give equal sets, however each one stores its bits.
    for (int i = 0; i < 3000; ++i) ids.push_back(rng() % 5000);
    ids.push_back(4000000);
    for (uint32_t id : ids) a.set(id);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) b.set(*it);
    CHECK(a == b);
    // The length is the highest id plus one, not the number of set bits.
    CHECK_EQ(a.len(), 4000001u);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    CHECK(a.ids() == ids);
    // Clearing the top bit does not shorten the set. Code that sizes arrays by len() can therefore
    // rely on it not shrinking.
    CHECK(a.reset(4000000) && !a.test(4000000) && a.len() == 4000001u);
    CHECK(!(a == b));
    ActiveSet c;
    c.set(3);
    // grow changes only the length. Until d is grown too, the sets hold the same bit but are not
    // equal.
    c.grow(10);
    ActiveSet d;
    d.set(3);
    CHECK(!(c == d));
    d.grow(10);
    CHECK(c == d);
}

TEST_CASE("number offsets, reversed subtraction and variable subtract-assign") {
    Env t;
    VarId x = t.var("x", Vtype::Binary), y = t.var("y", Vtype::Binary);
    Expression e = t.lin({{x, 2.0}}, 1.0);
    // 5 - (2*x + 1) = -2*x + 4. Both the linear coefficient and the constant change sign.
    CHECK_EQ(diff(subtract_from_number(5.0, e), t.lin({{x, -2.0}}, 4.0)), std::string(""));
    CHECK_EQ(diff(subtract_number(add_number(e, 3.0), 0.5), t.lin({{x, 2.0}}, 3.5)), std::string(""));
    // x - e: the stored order is that of -e with x added
    Expression r = subtract_expression_from_variable(t.ref(y), e).unwrap();
    CHECK_EQ(diff(r, t.lin({{x, -2.0}, {y, 1.0}}, -1.0)), std::string(""));
    Expression f = e;
    // 2*x - x leaves the coefficient 1.0, and the constant is not touched.
    subtract_assign_variable(f, t.ref(x)).unwrap();
    CHECK_EQ(diff(f, t.lin({{x, 1.0}}, 1.0)), std::string(""));
    // another environment's variable leaves the expression unchanged
    Env other;
    VarId z = other.var("z", Vtype::Binary);
    CHECK(!subtract_assign_variable(f, other.ref(z)).ok());
    CHECK(!subtract_expression_from_variable(other.ref(z), e).ok());
    CHECK_EQ(diff(f, t.lin({{x, 1.0}}, 1.0)), std::string(""));
}

TEST_CASE("ids outside the environment's table are an error, not a panic") {
    Env a, b;
    a.var("x", Vtype::Binary);
    VarId y = b.var("y", Vtype::Binary);
    // The second variable makes the ids of b run past the end of a's table, which holds just one.
    VarId z = b.var("z", Vtype::Binary);
    CHECK(check_ids_in_environment(b.lin({{y, 1.0}, {z, 2.0}})).ok());
    Expression foreign = b.lin({{y, 1.0}, {z, 2.0}});
    // Swapping only the handle keeps the ids, so the expression now refers to a variable that its
    // environment does not have.
    foreign.env = a.env;  // the ids of b, read in a's table of one variable
    auto r = check_ids_in_environment(foreign);
    CHECK(!r.ok());
    CHECK_EQ(r.error().msg, std::string("operation on two variables from different environments is not supported"));
    // A constant has no ids to look up, so it passes in any environment.
    CHECK(check_ids_in_environment(Expression(a.env, 3.0)).ok());
    // neither environment is left locked or poisoned
    CHECK_EQ(num_variables(a.env), 1u);
    CHECK_EQ(num_variables(b.env), 2u);
}
