/*
 * Exercises optimization models: building them, replacing variables, summarizing, comparing,
 * cloning, printing and sharing them under a lock. A typical case makes an environment, declares
 * variables in it, then sets an objective and constraints that refer to those variables by id.
 * Expressions and environment depend on each other this way, so checks after a change look at
 * both: the text of the sides and the variables still registered. Expected values are fixed in
 * advance, except in the closing case, which compares automatic keys with a plain search over a
 * repeatable pseudo-random sequence.
 */
#include "check.hpp"
#include "helpers.hpp"
#include "core/constraints/collection.hpp"
#include "core/expression/expr_writer.hpp"
#include "core/model/model.hpp"
#include "core/specs/specs.hpp"
#include "core/writer/model_writer.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

using namespace mv;
using mvtest::con;
using mvtest::lin;
using mvtest::prod;
using mvtest::sum;
using mvtest::var;

namespace {

void add_con(Model& m, Constraint c) { insert_constraint(m.constraints, c).unwrap(); }

LazyBounds bounds(std::optional<Bound> lo, std::optional<Bound> hi) { return LazyBounds{lo, hi}; }

}  // namespace

TEST_CASE("new models: default name, kept empty name, sense from bit 0") {
    // Bit 0 of the number decides: 2 is binary 10, so the sense is Min, while the 1 passed below
    // gives Max.
    Model a = new_model(std::nullopt, 2);
    CHECK_EQ(a.name, std::string("unnamed"));
    CHECK(a.sense == Sense::Min);
    CHECK(a.constraints.empty());
    CHECK(a.objective.env.same(a.environment));
    Model b = new_model(std::string(""), 1);
    CHECK_EQ(b.name, std::string(""));
    CHECK(b.sense == Sense::Max);
    CHECK(environment_id(a.environment) != environment_id(b.environment));
}

TEST_CASE("parse_sense takes exact texts only") {
    CHECK(parse_sense("Min") == Sense::Min);
    CHECK(parse_sense("Minimize") == Sense::Min);
    CHECK(parse_sense("Max") == Sense::Max);
    CHECK(parse_sense("Maximize") == Sense::Max);
    CHECK(!parse_sense("min"));
    CHECK(!parse_sense(" Min"));
    CHECK_EQ(sense_display(Sense::Max), std::string_view("Maximize"));
    CHECK_EQ(sense_debug(Sense::Min), std::string_view("Min"));
}

TEST_CASE("substitution replaces everywhere and frees the target") {
    Model m = new_model(std::nullopt, 0);
    auto x = var(m.environment, "x", Vtype::Integer);
    auto y = var(m.environment, "y", Vtype::Integer);
    m.objective = prod(lin(x, 2.0), lin(y));
    add_con(m, con(sum(lin(x), lin(y)), Comparator::Le, 3.0, "c"));

    Expression repl = lin(y);
    repl.offset = 1.0;
    substitute_in_model(m, x, repl).unwrap();
    // 2 * (y + 1) * y and (y + 1) + y
    CHECK_EQ(expression_to_string(m.objective), std::string("2 * y * y + 2 * y"));
    // The constant stays on the left-hand side; the right-hand side remains 3 and is not lowered
    // to 2.
    CHECK_EQ(fmt_constraint(m.constraints.entries()[0].second), std::string("2 * y + 1 <= 3"));
    CHECK(!environment_contains(m.environment, "x"));
    CHECK(!expression_contains_variable(m.objective, x.id));
    // The name is free again.
    var(m.environment, "x");
}

TEST_CASE("substituting by an expression that holds the target keeps it") {
    Model m = new_model(std::nullopt, 0);
    auto x = var(m.environment, "x");
    auto y = var(m.environment, "y");
    m.objective = lin(x);
    // The result still refers to x, so taking x out of the environment would leave the objective
    // with an id that names nothing.
    substitute_in_model(m, x, sum(lin(x), lin(y))).unwrap();
    CHECK(environment_contains(m.environment, "x"));
    CHECK_EQ(expression_to_string(m.objective), std::string("x + y"));
}

TEST_CASE("a failing substitution changes nothing, also when only a constraint fails") {
    Model m = new_model(std::nullopt, 0);
    auto x = var(m.environment, "x");
    auto y = var(m.environment, "y");
    m.objective = sum(lin(x), lin(y, 3.0));
    add_con(m, con(lin(x), Comparator::Ge, 1.0, "a"));
    // A left-hand side on another environment: the objective succeeds, this one fails.
    SharedEnvironment other = new_environment();
    auto z = var(other, "z");
    add_con(m, con(lin(z), Comparator::Le, 1.0, "b"));

    const std::string before = fmt_constraint_collection(m.constraints);
    // The objective alone would become 2 * y + 3 * y = 5 * y. The refusal comes later, from
    // constraint b, so results have to be held back until every side has succeeded.
    auto r = substitute_in_model(m, x, lin(y, 2.0));
    CHECK(!r.ok());
    CHECK(r.error().cls == ExcClass::DifferentEnvsError);
    CHECK_EQ(expression_to_string(m.objective), std::string("x + 3 * y"));
    CHECK_EQ(fmt_constraint_collection(m.constraints), before);
    CHECK(environment_contains(m.environment, "x"));

    // A target of another environment fails at the objective.
    auto r2 = substitute_in_model(m, z, lin(y));
    CHECK(!r2.ok());
    CHECK_EQ(expression_to_string(m.objective), std::string("x + 3 * y"));
    CHECK(environment_contains(other, "z"));
}

namespace {

// No entry of the side, zero ones included, holds id.
bool holds_no_entry_of(const Expression& e, VarId id) {
    // The lookup asks for a position, not a coefficient: a stored 0.0 still has a position of 0 or
    // more, and a negative one means no entry.
    if (linear_position(e.linear, id) >= 0) return false;
    // The part is optional. The id can be the row's own or a column of another row, so both are
    // compared; a row without entries passes, as the comparison sits in the inner loop.
    if (e.quadratic)
        for (const auto row : e.quadratic->rows())
            for (const auto& q : row.entries)
                if (row.row == id || q.col == id) return false;
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i)
            for (VarId k : e.higher_order->key(i))
                if (k == id) return false;
    return true;
}

}  // namespace

TEST_CASE("a replacement that cancels the target leaves no entry of it behind") {
    Model m = new_model(std::nullopt, 0);
    auto x = var(m.environment, "x", Vtype::Real);
    auto y = var(m.environment, "y", Vtype::Real);
    auto z = var(m.environment, "z", Vtype::Real);
    // Reads 2 * z + x * z + x * y * z, so z sits in the linear, quadratic and higher-order parts
    // at once and has to be cleared from each.
    m.objective = sum(sum(lin(z, 2.0), prod(lin(x), lin(z))), prod(prod(lin(x), lin(y)), lin(z)));
    add_con(m, con(sum(lin(z), prod(lin(z), lin(z))), Comparator::Le, 1.0, "c"));
    // zero entries of z in every part
    Expression cancel = subtract_expressions(sum(lin(x), prod(lin(z), lin(y))), prod(lin(y), lin(z))).unwrap();
    // Adds z - z. As the two products above cancel too, the replacement equals x in value but
    // still stores zero entries for z, linear and quadratic.
    add_assign_expression(cancel, subtract_expressions(lin(z), lin(z)).unwrap()).unwrap();
    int calls = 0;
    substitute_in_model(m, z, cancel, [&] { ++calls; }).unwrap();
    CHECK_EQ(calls, 1);
    CHECK(!environment_contains(m.environment, "z"));
    // The first round sees the sides as the cancelling substitution left them, the second after
    // they were rebuilt. A leftover z in an active set would push the count past 2.
    for (int round = 0; round < 2; ++round) {
        CHECK(holds_no_entry_of(m.objective, z.id));
        CHECK(holds_no_entry_of(m.constraints.entries()[0].second.lhs, z.id));
        for (Vtype t : model_vtypes(m)) CHECK(t != Vtype::Ghost);
        CHECK_EQ(model_num_variables(m), uint64_t{2});
        // the second substitution rebuilds every side
        substitute_in_model(m, x, lin(x)).unwrap();
    }
    CHECK_EQ(expression_to_string(m.objective), std::string("x * x * y + x * x + 2 * x"));
    CHECK_EQ(fmt_constraint(m.constraints.entries()[0].second), std::string("x * x + x <= 1"));
}

TEST_CASE("a substitution that fails begins no change") {
    Model m = new_model(std::nullopt, 0);
    auto x = var(m.environment, "x");
    SharedEnvironment other = new_environment();
    auto w = var(other, "w");
    m.objective = lin(x);
    int calls = 0;
    // w belongs to the other environment, so the replacement is refused before the callback is
    // reached; a call of it therefore means that changes follow.
    CHECK(!substitute_in_model(m, x, lin(w), [&] { ++calls; }).ok());
    CHECK_EQ(calls, 0);
    CHECK(!m.environment.is_poisoned());
}

TEST_CASE("variable count and types follow the active sets in first-seen order") {
    Model m = new_model(std::nullopt, 0);
    auto b = var(m.environment, "b", Vtype::Binary);
    auto s = var(m.environment, "s", Vtype::Spin);
    auto r = var(m.environment, "r", Vtype::Real);
    var(m.environment, "unused", Vtype::Integer);
    // Written as r + b, yet Binary comes first below: within a side the earlier declared variable
    // leads, and the constraint's s follows the objective's variables. Declaration order alone
    // would give Binary, Spin, Real.
    m.objective = sum(lin(r), lin(b));
    add_con(m, con(lin(s), Comparator::Eq, 1.0));
    auto types = model_vtypes(m);
    CHECK_EQ(types.size(), size_t(3));
    CHECK(types[0] == Vtype::Binary && types[1] == Vtype::Real && types[2] == Vtype::Spin);
    CHECK_EQ(model_num_variables(m), uint64_t(3));

    // x - x keeps x counted, with degree 0.
    Model n = new_model(std::nullopt, 0);
    auto x = var(n.environment, "x", Vtype::Integer);
    n.objective = sum(lin(x), lin(x, -1.0));
    CHECK_EQ(model_num_variables(n), uint64_t(1));
    CHECK(model_vtypes(n) == std::vector<Vtype>{Vtype::Integer});
    CHECK_EQ(model_specs_of(n).max_degree.value(), uint64_t(0));
}

TEST_CASE("model specs: every field set, constraint kinds from comparators") {
    Model m = new_model(std::nullopt, 1);
    auto x = var(m.environment, "x", Vtype::Binary);
    auto y = var(m.environment, "y", Vtype::Integer);
    m.objective = prod(lin(x), lin(y));
    ModelSpecs s = model_specs_of(m);
    CHECK(s.sense == Sense::Max);
    CHECK_EQ(int(s.constraints.value()), 0);  // set and empty
    CHECK_EQ(s.max_constraint_degree.value(), uint64_t(0));
    CHECK_EQ(s.max_degree.value(), uint64_t(2));
    CHECK_EQ(int(s.vtypes.value()), 0b101);

    add_con(m, con(lin(x), Comparator::Le, 1.0));
    // x * y * y has degree 3 but two variables, so the degree and the variable count checked below
    // differ.
    add_con(m, con(prod(prod(lin(x), lin(y)), lin(y)), Comparator::Eq, 1.0));
    s = model_specs_of(m);
    // One bit per constraint kind: bit 1 comes from the equality, bit 3 from the less-or-equal.
    CHECK_EQ(int(s.constraints.value()), (1 << 1) | (1 << 3));
    CHECK_EQ(s.max_constraint_degree.value(), uint64_t(3));
    CHECK_EQ(s.max_num_variables.value(), uint64_t(2));
}

TEST_CASE("specs_satisfy: unset requirements impose nothing, limits and subsets") {
    auto spec = [](auto f) {
        ModelSpecs s;
        f(s);
        return s;
    };
    ModelSpecs none;
    ModelSpecs deg2 = spec([](ModelSpecs& s) { s.max_degree = 2; });
    ModelSpecs deg3 = spec([](ModelSpecs& s) { s.max_degree = 3; });
    ModelSpecs bin = spec([](ModelSpecs& s) { s.vtypes = vtype_set_of({Vtype::Binary}); });
    ModelSpecs binspin = spec([](ModelSpecs& s) { s.vtypes = vtype_set_of({Vtype::Binary, Vtype::Spin}); });
    ModelSpecs ineq = spec([](ModelSpecs& s) { s.constraints = constraint_type_set_of({ConstraintType::Inequality}); });
    ModelSpecs lege = spec([](ModelSpecs& s) {
        s.constraints = constraint_type_set_of({ConstraintType::LessEqual, ConstraintType::GreaterEqual});
    });
    ModelSpecs min = spec([](ModelSpecs& s) { s.sense = Sense::Min; });
    ModelSpecs max = spec([](ModelSpecs& s) { s.sense = Sense::Max; });
    // Each row asks whether have meets need. An unset need accepts everything, while an unset have
    // fails a need that is set. A limit passes from smaller to larger: degree 2 meets 3, but 3
    // does not meet 2.
    struct Row {
        const ModelSpecs* have;
        const ModelSpecs* need;
        bool expected;
    } rows[] = {
        {&none, &none, true},   {&deg2, &none, true},    {&none, &deg2, false}, {&deg2, &deg3, true},
        {&deg3, &deg2, false},  {&bin, &binspin, true},  {&binspin, &bin, false}, {&ineq, &lege, false},
        {&lege, &ineq, true},   {&min, &max, false},     {&none, &min, false},  {&min, &min, true},
    };
    for (const Row& r : rows) CHECK_EQ(specs_satisfy(*r.have, *r.need), r.expected);
    // Asking for Inequality also brings in the bits of LessEqual and GreaterEqual. Those two are
    // thus a proper subset of it, which is why ineq does not meet lege in the table: one bit is
    // left over.
    CHECK_EQ(int(*ineq.constraints), (1 << 2) | (1 << 3) | (1 << 4));
}

TEST_CASE("model specs text") {
    ModelSpecs s;
    CHECK_EQ(fmt_model_specs(s), std::string("ModelSpecs(sense=None, vtype=None, constraints=None, max_degree=None, "
                                             "max_constraint_degree=None, max_num_variables=None)"));
    s.sense = Sense::Max;
    s.vtypes = vtype_set_of({Vtype::Real, Vtype::Binary});
    s.constraints = constraint_type_set_of({ConstraintType::Inequality});
    s.max_degree = 2;
    CHECK_EQ(fmt_model_specs(s),
             std::string("ModelSpecs(sense=Maximize, vtype=Binary | Real, constraints=Inequality | LessEqual | "
                         "GreaterEqual, max_degree=2, max_constraint_degree=None, max_num_variables=None)"));
    // A set that is present but empty prints nothing after the equals sign, which keeps it apart
    // from the None of an unset field.
    s.vtypes = uint8_t(0);
    CHECK(fmt_model_specs(s).find("vtype=, constraints=") != std::string::npos);
}

TEST_CASE("deep clone: equal by content, not by value, shares nothing") {
    Model m = new_model(std::string("m"), 1);
    auto x = var(m.environment, "x", Vtype::Integer, bounds(Bound::of(-1), Bound::of(4)));
    auto y = var(m.environment, "y");
    m.objective = sum(prod(lin(x), lin(y)), lin(x, 2.0));
    add_con(m, con(lin(x), Comparator::Le, 3.0, "a"));
    add_con(m, con(lin(y), Comparator::Eq, 1.0));
    Model c = deep_clone_model(m);
    CHECK(!c.environment.same(m.environment));
    CHECK(models_equal_contents(m, c));
    // models_equal takes the environment as part of the value, and the clone has a new one;
    // models_equal_contents compares what the environments hold instead.
    CHECK(!models_equal(m, c));
    CHECK_EQ(c.constraints.entries()[1].first, std::string("c1"));
    CHECK(c.constraints.entries()[0].second.lhs.env.same(c.environment));
    CHECK(c.objective.env.same(c.environment));
    // Changing the copy's environment leaves the source alone.
    var(c.environment, "z");
    CHECK(!environment_contains(m.environment, "z"));
    // The extra z appears in no expression, yet the contents differ: registered variables count in
    // this comparison, used or not.
    CHECK(!models_equal_contents(m, c));
}

TEST_CASE("equality: sense ignored by ==, not by equal_contents; same cell without locking") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x");
    Model a = new_model_in_environment(std::string("m"), 0, env);
    Model b = new_model_in_environment(std::string("m"), 1, env);
    a.objective = lin(x);
    b.objective = lin(x);
    CHECK(models_equal(a, b));
    CHECK(!models_equal_contents(a, b));
    b.sense = Sense::Min;
    CHECK(models_equal_contents(a, b));
    b.name = "other";
    CHECK(!models_equal(a, b));

    SharedModel s = new_shared_model(std::move(a));
    auto g = s.try_lock();  // held: comparing the cell with itself must not lock it
    // g lives to the end of the test, so the identity of the cell has to be settled before a lock
    // is taken.
    CHECK(shared_models_equal(s, s));
    CHECK(shared_models_equal_contents(s, s));
}

TEST_CASE("model from a QUBO matrix") {
    // Row by row the matrix is (1, 2, 0), (0, -1, 3), (0, 0, 0.5). The arguments left unset below
    // give Binary variables and names such as x_2.
    std::vector<double> q = {1, 2, 0, 0, -1, 3, 0, 0, 0.5};
    Model m = model_from_qubo(std::nullopt, std::nullopt, q, 3, 2.5, std::nullopt).unwrap();
    CHECK_EQ(m.name, std::string("unnamed"));
    CHECK(m.sense == Sense::Min);
    CHECK(m.constraints.empty());
    CHECK_EQ(variable_name_by_id(m.environment, 2), std::string("x_2"));
    CHECK(variable_vtype_by_id(m.environment, 1) == Vtype::Binary);
    CHECK_EQ(m.objective.offset, 2.5);

    std::vector<std::string> dup = {"a", "a"};
    auto r = model_from_qubo(std::nullopt, Vtype::Spin, std::vector<double>(4, 1.0), 2, std::nullopt, dup);
    CHECK(!r.ok());
    CHECK(r.error().cls == ExcClass::VariableExistsError);
}

TEST_CASE("model text: sections, bounds and type groups") {
    Model m = new_model(std::string("m"), 0);
    auto x = var(m.environment, "x", Vtype::Binary);
    auto y = var(m.environment, "y", Vtype::Integer, bounds(Bound::of(0), Bound::of(10)));
    m.objective = sum(lin(x, 2.0), lin(y, 3.0));
    m.objective.offset = 1.0;
    add_con(m, con(sum(lin(x), lin(y)), Comparator::Le, 5.0, "c1"));
    CHECK_EQ(fmt_model(m), std::string("Model: m\nMinimize\n  2 * x + 3 * y + 1\nSubject To\n  c1: x + y <= 5\n"
                                       "Bounds\n  0 <= y <= 10\nBinary\n  x\nInteger\n  y"));

    Model empty = new_model(std::nullopt, 0);
    CHECK_EQ(fmt_model(empty), std::string("Model: unnamed\nMinimize\n  "));

    Model b = new_model(std::string("b"), 1);
    // None of these variables is used in an expression, yet those not removed are printed: the
    // text lists what the environment holds, unlike model_num_variables, which counts the active
    // ones.
    var(b.environment, "free", Vtype::Real, bounds(Bound::none(), Bound::none()));
    var(b.environment, "top", Vtype::Integer, bounds(Bound::none(), Bound::of(7)));
    var(b.environment, "low", Vtype::Real, bounds(Bound::of(-1.5), Bound::none()));
    auto gone = var(b.environment, "gone", Vtype::Integer);
    var(b.environment, "s", Vtype::Spin);
    remove_variable(b.environment, gone);
    // Type groups come as Spin, Integer, Real and keep declaration order inside, so free stands
    // before low. The spin s gets no bounds line.
    CHECK_EQ(fmt_model(b), std::string("Model: b\nMaximize\n  \nBounds\n  free unbounded\n  top <= 7\n  -1.5 <= low\n"
                                       "Spin\n  s\nInteger\n  top\nReal\n  free low"));
}

TEST_CASE("model text wraps long objectives and names") {
    // "Model: " takes 7 bytes, so the header is 82 bytes long and passes the limit of 80. The name
    // is not split, which is why the loop below allows 82 bytes for that one line.
    Model m = new_model(std::string(75, 'n'), 0);
    Expression obj(m.environment);
    for (int i = 0; i < 30; ++i) add_assign_expression(obj, lin(var(m.environment, "var_" + std::to_string(i)), 2.0)).unwrap();
    m.objective = obj;
    std::string text = fmt_model(m);
    CHECK(text.rfind("\nModel: ", 0) == 0);  // the header line would pass 80 bytes
    size_t start = 0;
    size_t lines = 0;
    // At the last line end becomes the size and start the size plus 1, which stops the loop; an
    // empty last line is still visited and counted.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        CHECK(end - start <= 82);
        if (end - start > 80) CHECK(text.compare(start, 7, "Model: ") == 0);
        ++lines;
        start = end + 1;
    }
    CHECK(lines > 6);
    // Continuation lines of the objective start with the indentation.
    CHECK(text.find("\n  + 2 * var_") != std::string::npos || text.find("\n  2 * var_") != std::string::npos);
}

TEST_CASE("objective views: one lock per model, a copy where the model changes itself") {
    auto env = new_environment();
    auto x = var(env, "x");
    SharedModel m = new_shared_model(new_model_in_environment(std::string("m"), std::nullopt, env));
    m.try_lock()->objective = lin(x, 2.0);
    ExpressionHolder view = ExpressionView{m};
    ExpressionHolder owned = lin(x, 1.0);

    // both sides views of one model: read once, and changed against a copy
    CHECK(read_view_pair(view, view, [](const Expression& a, const Expression& b) { return &a == &b; }));
    ExpressionHolder view2 = ExpressionView{m};
    // Two holders but one model, so one lock has to serve both, and the operand is a copy because
    // the addition changes the expression it would read from. 2 + 2 gives 4.
    write_view_pair(view, view2, [](Expression& a, const Expression& b) { return add_assign_expression(a, b); }).unwrap();
    CHECK_EQ(linear_coefficient(m.try_lock()->objective.linear, x.id), 4.0);

    // beside a held model: its own view reads a copy, an owned value is read in place
    {
        auto g = m.try_lock();
        // g already holds the lock, so m and the guarded model are passed along to let the call
        // recognize a view of m and not lock it again. The sums run 4 + 4 = 8, then 8 + 1 = 9 with
        // the owned value.
        read_view_beside(view, m, *g, [&](const Expression& e) { return add_assign_expression(g->objective, e); }).unwrap();
        read_view_beside(owned, m, *g, [&](const Expression& e) { return add_assign_expression(g->objective, e); }).unwrap();
    }
    CHECK_EQ(linear_coefficient(m.try_lock()->objective.linear, x.id), 9.0);
    CHECK(!m.is_locked() && !m.is_poisoned());

    // a view of another model locks that one
    SharedModel m2 = new_shared_model(new_model_in_environment(std::string("m2"), std::nullopt, env));
    {
        auto g2 = m2.try_lock();
        read_view_beside(view, m2, *g2, [&](const Expression& e) { return add_assign_expression(g2->objective, e); }).unwrap();
        CHECK(!m.is_locked());
    }
    CHECK_EQ(linear_coefficient(m2.try_lock()->objective.linear, x.id), 9.0);
    CHECK_EQ(clone_view(view).linear.entries.size(), 1u);
}

TEST_CASE("automatic keys after removals: the first free c + k with k at least the count") {
    Model m = new_model(std::nullopt, 0);
    VariableRef x = var(m.environment, "x");
    ConstraintCollection& cs = m.constraints;
    uint64_t state = 12345;
    auto next = [&](uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The state wraps modulo 2^64, and the low bits of such a generator repeat with short
        // periods; the shift drops 33 of them and leaves 31 before the remainder is taken.
        return (state >> 33) % bound;
    };
    for (int step = 0; step < 4000; ++step) {
        // Of ten values, 0 to 3 insert without a name, 4 inserts a named constraint, 5 to 7 remove
        // by position, 8 and 9 by key. Mixing them keeps opening gaps in the numbering.
        const uint64_t op = next(10);
        if (op < 4) {
            // the key an unnamed constraint must get, found by a plain scan
            uint64_t k = cs.size();
            while (cs.map.contains("c" + std::to_string(k))) ++k;
            add_con(m, con(lin(x, 1), Comparator::Le, 1));
            CHECK_EQ(cs.entries().back().first, "c" + std::to_string(k));
        } else if (op < 5) {
            // named keys of the automatic form, some canonical, some not
            const uint64_t j = cs.size() + next(6);
            // Two times in three the name is canonical, such as c12; otherwise it is c012, a
            // different text that must not block the automatic key c12.
            std::string name = next(3) ? "c" + std::to_string(j) : "c0" + std::to_string(j);
            if (!cs.map.contains(name)) add_con(m, con(lin(x, 1), Comparator::Le, 1, name));
        } else if (!cs.empty()) {
            // An empty collection does not get here, as next would take a remainder by zero. Keys
            // are drawn up to 7 past the count and may be absent; the result is not looked at.
            if (op < 8)
                remove_constraint_by_key(cs, ConstraintKey::position(next(cs.size())));
            else
                remove_constraint_by_key(cs, ConstraintKey::key("c" + std::to_string(next(cs.size() + 8))));
        }
    }
}
