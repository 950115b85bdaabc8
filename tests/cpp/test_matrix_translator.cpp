/*
 * Checks the conversions between a model, its flat BQM arrays and a dense QUBO matrix, in both
 * directions. Going out, model_to_bqm_arrays turns variable ids into packed positions and
 * qubo_from_bqm_arrays spreads the result over a row-major n*n matrix. Coming in, two tests build
 * the same model along two routes and demand matching terms, activity and row order, so a faster
 * fill cannot drift from the plain one. Each test makes its own models, so no state passes between
 * them and they can run in any order.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "check.hpp"
#include "quad_rows.hpp"
#include "core/model/model.hpp"
#include "translator/model/matrix_translator.hpp"
#include "utils/errors.hpp"

using namespace mv;

namespace {

// Ids follow creation order from 0 within an environment, which the tests rely on when they mix
// ids with positions. A refused variable surfaces at unwrap.
VarId var(const SharedEnvironment& env, const std::string& name, Vtype vt) {
    return add_variable(env, name, vt, std::nullopt).unwrap().id;
}

}  // namespace

TEST_CASE("matrix layout: a stored square of a binary or spin variable folds by type") {
    // Python cannot store (x, x) for these types; a decoded or hand-built term store can.
    for (Vtype vt : {Vtype::Binary, Vtype::Spin}) {
        Model m = new_model(std::nullopt, 0);
        VarId x = var(m.environment, "x", vt);
        VarId y = var(m.environment, "y", vt);
        m.objective.quadratic.emplace();
        // Writing the entry directly puts x*x in the store without the folding that the conversion
        // itself must do here.
        quadratic_coefficient_entry(*m.objective.quadratic, x, x) = 2.0;
        quadratic_coefficient_entry(*m.objective.quadratic, x, y) = 3.0;
        // Entries written straight into the store need their variables marked active by hand.
        mark_variable_active(m.objective, x);
        mark_variable_active(m.objective, y);
        BqmArrays a = model_to_bqm_arrays(m).unwrap();
        CHECK_EQ(a.rows.size(), size_t(1));
        CHECK_EQ(a.quad[0], 3.0);
        // A binary x satisfies x*x = x, so 2.0 moves to the linear part; a spin satisfies s*s = 1,
        // so it becomes a constant 2.0 in the offset.
        CHECK_EQ(a.linear[0], vt == Vtype::Binary ? 2.0 : 0.0);
        CHECK_EQ(a.offset, vt == Vtype::Binary ? 0.0 : 2.0);
        Qubo q = qubo_from_bqm_arrays(a).unwrap();
        // The pair coefficient 3.0 is split evenly over (0,1) and (1,0), flat positions 1 and 2 of
        // the 2x2 matrix.
        CHECK_EQ(q.matrix[1], 1.5);
        CHECK_EQ(q.matrix[2], 1.5);
    }
}

TEST_CASE("matrix layout: positions follow the live variables, a ghost's term is refused unless zero") {
    Model m = new_model(std::nullopt, 0);
    VarId a = var(m.environment, "a", Vtype::Binary);
    VarId b = var(m.environment, "b", Vtype::Binary);
    VarId c = var(m.environment, "c", Vtype::Binary);
    add_quadratic_term(m.objective, a, c, 4.0);
    add_quadratic_term(m.objective, c, c, 1.0);
    // Removing b leaves the other ids alone: c keeps id 2 but takes position 1, so a*c is expected
    // at (0,1) and the folded c*c at linear[1].
    remove_variable(m.environment, VariableRef{m.environment, b});
    BqmArrays arr = model_to_bqm_arrays(m).unwrap();
    CHECK_EQ(arr.names.size(), size_t(2));
    CHECK_EQ(arr.names[1], std::string("c"));
    CHECK_EQ(arr.rows[0], 0);
    CHECK_EQ(arr.cols[0], 1);
    CHECK_EQ(arr.linear[1], 1.0);

    // zero terms on the removed slot are no terms
    mark_variable_active(m.objective, b);
    linear_coefficient_entry(m.objective.linear, b) = 0.0;
    Expression bc = multiply_expressions(expression_from_variable(m.environment, b, 1.0),
                                         expression_from_variable(m.environment, c, 1.0))
                        .unwrap();
    // Adding and then subtracting b*c cancels the coefficient but keeps the entry, giving an
    // explicit 0.0 on the removed variable.
    add_assign_expression(m.objective, bc).unwrap();
    subtract_assign_expression(m.objective, bc).unwrap();
    const auto rows = row_list(*m.objective.quadratic);
    // Confirms that the zero entry really is stored; without it the comparisons below would pass
    // without testing anything.
    CHECK(std::any_of(rows.begin(), rows.end(), [&](const QuadRowView& r) {
        return r.row == b && r.entries.size() == 1 && r.entries.begin()->coef == 0.0;
    }));
    BqmArrays zero = model_to_bqm_arrays(m).unwrap();
    CHECK(zero.linear == arr.linear);
    CHECK(zero.rows == arr.rows);
    CHECK(zero.quad == arr.quad);

    for (bool quadratic : {false, true}) {
        // A fresh clone per round keeps the linear and the quadratic case apart, so each error
        // comes from a single nonzero term.
        Model q = deep_clone_model(m);
        if (quadratic)
            add_quadratic_term(q.objective, a, b, 2.0);
        else
            linear_coefficient_entry(q.objective.linear, b) = 2.0;
        auto r = model_to_bqm_arrays(q);
        CHECK(r.error().cls == ExcClass::ModelVtypeError);
        // The message carries the id of b, not a position; position 1 now belongs to c.
        CHECK_EQ(r.error().msg, std::string("model holds a term of a removed variable (id 1)"));
    }
}

TEST_CASE("bqm arrays to model: a position past the names panics") {
    std::vector<std::string> names = {"a"};
    std::vector<double> l = {1.0};
    // With one name the only valid position is 0, so 1 is the first one out of range. This
    // surfaces as a thrown Panic, not as an error in the returned result, hence the try block.
    std::vector<uint64_t> idx = {1};
    bool panicked = false;
    try {
        (void)bqm_arrays_to_model(names, Vtype::Binary, l, idx, 0.0, {}, {}, {}, std::nullopt);
    } catch (const Panic&) {
        panicked = true;
    }
    CHECK(panicked);
}

TEST_CASE("QUBO fill gives the objective add_qubo_matrix gives") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row-major 4x4 input picked for edge cases: (0,1) and (1,0) cancel to 0, as do (0,2) and
    // (2,0), the diagonal holds a -0.0, one pair sums to NaN, and the last row is all zero.
    std::vector<double> q = {0.0, 1.0, -1.0, 2.0,   //
                             -1.0, -0.0, 1.0, nan,  //
                             1.0, 0.0, 3.0, 0.0,    //
                             0.0, 0.0, 0.0, 0.0};
    for (Vtype vt : {Vtype::Binary, Vtype::Spin, Vtype::Integer, Vtype::Real}) {
        Model a = qubo_to_model(std::nullopt, vt, q, 4, 0.5, std::nullopt).unwrap();
        Model b = model_from_qubo(std::nullopt, vt, q, 4, 0.5, std::nullopt).unwrap();
        const Expression &ea = a.objective, &eb = b.objective;
        CHECK_EQ(ea.offset, eb.offset);
        CHECK_EQ(ea.num_variables(), eb.num_variables());
        CHECK(ea.active == eb.active);
        CHECK_EQ(ea.linear.entries.size(), eb.linear.entries.size());
        for (size_t i = 0; i < ea.linear.entries.size(); ++i) CHECK(ea.linear.entries[i] == eb.linear.entries[i]);
        CHECK_EQ(ea.linear.largest, eb.linear.largest);
        CHECK(ea.quadratic.has_value() && eb.quadratic.has_value());
        const auto ra = row_list(*ea.quadratic), rb = row_list(*eb.quadratic);
        CHECK_EQ(ra.size(), rb.size());
        for (size_t r = 0; r < ra.size(); ++r) {
            CHECK_EQ(ra[r].row, rb[r].row);
            CHECK_EQ(ra[r].entries.size(), rb[r].entries.size());
            for (size_t k = 0; k < ra[r].entries.size(); ++k) {
                CHECK_EQ(ra[r].entries[k].col, rb[r].entries[k].col);
                double x = ra[r].entries[k].coef, y = rb[r].entries[k].coef;
                // NaN differs from itself, so plain equality would reject two matching NaN
                // coefficients; x != x is true only for NaN.
                CHECK(x == y || (x != x && y != y));
            }
        }
        CHECK(!ea.higher_order && !eb.higher_order);
    }
}

TEST_CASE("bqm arrays to model: the grouped build equals adding the terms one by one") {
    std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    std::vector<uint64_t> rows, cols;
    std::vector<double> quads;
    uint64_t seed = 12345;
    auto next = [&] {
        // Unsigned overflow wraps, so the fixed seed gives the same terms on every run. The shift
        // drops the low bits, which are the least random in this kind of generator.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    // The tiny value makes summation order visible: 1e-300 + 1.0 - 1.0 gives 0.0, while 1.0 - 1.0
    // + 1e-300 gives 1e-300.
    const double values[] = {0.0, 1.0, -1.0, 0.5, 3.0, -0.0, 1e-300};
    // 400 draws over 25 ordered pairs guarantee repeats, which the grouped build has to merge.
    for (int k = 0; k < 400; ++k) {
        rows.push_back(next() % 5);
        cols.push_back(next() % 5);
        quads.push_back(values[next() % 7]);
    }
    // with a linear part naming every variable, and with none
    const std::vector<double> lin = {0.0, 2.0, 0.0, -1.0, 0.5};
    const std::vector<uint64_t> lin_ids = {0, 1, 2, 3, 4};
    for (bool with_linear : {false, true})
    for (Vtype vt : {Vtype::Binary, Vtype::Spin}) {
        std::span<const double> l = with_linear ? std::span<const double>(lin) : std::span<const double>();
        std::span<const uint64_t> li = with_linear ? std::span<const uint64_t>(lin_ids) : std::span<const uint64_t>();
        Model a = bqm_arrays_to_model(names, vt, l, li, 0.25, quads, rows, cols, std::nullopt).unwrap();
        Model b = new_model(std::nullopt, 0);
        // Adding the names in order makes each id equal its position, so the array indices can be
        // cast to VarId below.
        for (const auto& n : names) (void)add_variable(b.environment, n, vt, std::nullopt).unwrap();
        b.objective.offset += 0.25;
        for (size_t k = 0; k < l.size(); ++k) {
            // A variable named in the linear part becomes active even when its coefficient is 0.0,
            // as for a and c; only the addition is skipped.
            mark_variable_active(b.objective, static_cast<VarId>(li[k]));
            if (l[k] != 0.0) linear_add(b.objective.linear, static_cast<VarId>(li[k]), l[k]);
        }
        for (size_t k = 0; k < quads.size(); ++k)
            add_quadratic_term(b.objective, static_cast<VarId>(rows[k]), static_cast<VarId>(cols[k]), quads[k]);
        const Expression &ea = a.objective, &eb = b.objective;
        CHECK_EQ(ea.offset, eb.offset);
        CHECK_EQ(ea.num_variables(), eb.num_variables());
        CHECK(ea.active == eb.active);
        CHECK_EQ(ea.linear.entries.size(), eb.linear.entries.size());
        for (size_t i = 0; i < ea.linear.entries.size(); ++i) CHECK(ea.linear.entries[i] == eb.linear.entries[i]);
        const auto ra = row_list(*ea.quadratic), rb = row_list(*eb.quadratic);
        CHECK_EQ(ra.size(), rb.size());
        for (size_t r = 0; r < ra.size(); ++r) {
            CHECK_EQ(ra[r].row, rb[r].row);
            CHECK_EQ(ra[r].entries.size(), rb[r].entries.size());
            for (size_t k = 0; k < ra[r].entries.size(); ++k) CHECK(ra[r].entries[k] == rb[r].entries[k]);
        }
    }
}

TEST_CASE("QUBO matrix: every entry that is not +0.0 is listed as written, -0.0 included") {
    BqmArrays a;
    a.linear = {1.0, -0.0, 0.0, 2.5};
    a.rows = {0, 1, 2, 0};
    a.cols = {1, 3, 3, 3};
    a.quad = {3.0, -0.0, 0.0, 4.0};
    a.names = {"a", "b", "c", "d"};
    Qubo q = qubo_from_bqm_arrays(a).unwrap();
    const size_t n = 4;
    CHECK_EQ(q.n, 4u);
    CHECK_EQ(q.matrix.size(), n * n);
    std::vector<double> expect(n * n, 0.0);
    expect[0] = 1.0;
    expect[1 * n + 1] = -0.0;
    expect[3 * n + 3] = 2.5;
    expect[0 * n + 1] = expect[1 * n + 0] = 1.5;
    // Halving -0.0 keeps its sign, so both mirrored cells are expected to be -0.0.
    expect[1 * n + 3] = expect[3 * n + 1] = -0.0;
    expect[0 * n + 3] = expect[3 * n + 0] = 2.0;
    std::vector<bool> listed(n * n, false);
    // The listed values are flat positions, row * n + column; at() throws if one falls outside the
    // matrix.
    for (size_t pos : q.written) listed.at(pos) = true;
    for (size_t i = 0; i < n * n; ++i) {
        CHECK_EQ(q.matrix[i], expect[i]);
        // -0.0 == 0.0 holds, so the value check above cannot tell them apart and the sign needs
        // its own.
        CHECK_EQ(std::signbit(q.matrix[i]), std::signbit(expect[i]));
        // what is not listed is +0.0
        if (!listed[i]) CHECK(q.matrix[i] == 0.0 && !std::signbit(q.matrix[i]));
    }
    // Both -0.0 cases are listed, the diagonal at 5 and the mirrored cell at 13, while the +0.0
    // inputs at 10 and 11 are not.
    CHECK(listed[1 * n + 1] && listed[3 * n + 1] && !listed[2 * n + 2] && !listed[2 * n + 3]);

    // Empty arrays are valid input and give a 0x0 matrix, not an error.
    BqmArrays none;
    Qubo empty = qubo_from_bqm_arrays(none).unwrap();
    CHECK_EQ(empty.n, 0u);
    CHECK_EQ(empty.matrix.size(), size_t(0));
}
