/*
 * Exercises solutions from typed sample columns up to evaluated and printed results, with each
 * case checking outcomes through CHECK macros. Data enters by single-value pushes, by whole rows,
 * or through the builders that take dicts, bit counts or ready columns; evaluation then reads the
 * values back by variable name and stores objectives, flags and the best row. A solution keeps
 * columns, names, counts and row number side by side, so a case that fills or reorders one of them
 * by hand must bring the others into step. Columns are shared between copies until one side
 * writes, which is why many reads go through const references.
 */
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "check.hpp"
#include "helpers.hpp"
#include "core/environment/active.hpp"
#include "core/model/model.hpp"
#include "core/solution/builders.hpp"
#include "core/solution/evaluation.hpp"
#include "core/solution/modification.hpp"
#include "core/solution/result/result.hpp"
#include "core/solution/sample/sample.hpp"
#include "core/solution/sol.hpp"
#include "core/solution/timing.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

using namespace mv;
using mvtest::con;
using mvtest::lin;
using mvtest::prod;
using mvtest::sum;
using mvtest::var;

namespace {

// NaN is unequal to itself, so an expected NaN has to be tested with isnan or with an ordering
// rule, not with ==.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The value each column holds after one push, or none when refused.
template <class T>
std::optional<double> push_one(Vtype kind, Result<void> (*push)(SampleColumn&, T), T x) {
    // A fresh column for each push keeps one case from affecting the next.
    SampleColumn c = make_column(kind, 0);
    if (!push(c, x).ok()) {
        // A refused push must leave the column as it was, not with a placeholder cell.
        CHECK_EQ(c.size(), size_t{0});
        return std::nullopt;
    }
    CHECK_EQ(c.size(), size_t{1});
    // Reading back through a one-column solution widens the stored cell to double, so one expected
    // type serves the four column kinds.
    return sample_value_as_f64(get_sample_cell(Solution{{c}}, 0, 0));
}

// One row of a push table: the column kind, the value pushed, and what the column should hold
// afterwards.
template <class T>
struct PushCase {
    Vtype kind;
    T x;
    // Empty means the push must be refused, which keeps refusal apart from a stored 0.
    std::optional<double> stored;
};

template <class T>
void run_push_cases(Result<void> (*push)(SampleColumn&, T), const std::vector<PushCase<T>>& cases) {
    // The push function is a parameter so that the double, signed and unsigned variants run
    // through the same loop.
    for (const auto& c : cases) {
        auto got = push_one(c.kind, push, c.x);
        // Fails when one side is refused and the other is not, or when both hold values that
        // differ. Two NaNs count as a match here, since == alone would reject the Real case that
        // stores NaN.
        if (got.has_value() != c.stored.has_value() || (got && !(*got == *c.stored || (std::isnan(*got) && std::isnan(*c.stored)))))
            throw mvtest::Failure{"push of " + std::to_string(static_cast<double>(c.x)) + " into a " +
                                  std::string(vtype_name(c.kind)) + " column: got " +
                                  (got ? std::to_string(*got) : std::string("refused"))};
    }
}

// Small fixture used by several cases: row 0 is x=1, y=0.5 with count 3, row 1 is x=0, y=2.0 with
// count 1. The names are set by hand in column order, because pushing rows does not supply them.
Solution two_column_solution() {
    Solution s;
    s.samples.push_back(make_column(Vtype::Binary, 0));
    s.samples.push_back(make_column(Vtype::Real, 1));
    s.variable_names = {"x", "y"};
    push_sample_row(s, {1, 0.5}, 3).unwrap();
    push_sample_row(s, {0, 2.0}, 1).unwrap();
    return s;
}

}  // namespace

TEST_CASE("push_f64_to_column: accepted, truncated, refused by kind and domain") {
    using B = Vtype;
    // The fraction is cut toward zero before the domain is tested. So -0.5 and 0.9 both become
    // Binary 0, while 2.0 is refused; for Spin, 0.5 becomes 0 and is refused, and -1.9 becomes -1.
    // For Integer, 2^63 is one past the largest value and refused, while -2^63 just fits. Real
    // takes NaN and infinities unchanged.
    run_push_cases<double>(push_f64_to_column,
                           {
                               {B::Binary, -0.5, 0.0},   {B::Binary, 0.9, 0.0},     {B::Binary, 1.0, 1.0},
                               {B::Binary, 1.99, 1.0},   {B::Binary, 2.0, {}},      {B::Binary, 255.99, {}},
                               {B::Binary, -1.0, {}},    {B::Binary, 256.0, {}},    {B::Binary, kNaN, {}},
                               {B::Spin, 1.0, 1.0},      {B::Spin, -1.0, -1.0},     {B::Spin, -1.9, -1.0},
                               {B::Spin, 1.9, 1.0},      {B::Spin, 0.5, {}},        {B::Spin, -0.5, {}},
                               {B::Spin, 127.9, {}},     {B::Spin, -3.0, {}},       {B::Spin, 128.0, {}},
                               {B::Spin, kNaN, {}},      {B::Integer, -2.7, -2.0},  {B::Integer, 9.2e18, 9.2e18},
                               {B::Integer, 9223372036854775808.0, {}},             {B::Integer, -9223372036854775808.0, -9223372036854775808.0},
                               {B::Integer, kInf, {}},   {B::Integer, kNaN, {}},    {B::Real, kNaN, kNaN},
                               {B::Real, -kInf, -kInf},  {B::Real, 0.25, 0.25},
                           });
}

TEST_CASE("integer pushes: domain of binary and spin, range of integer") {
    using B = Vtype;
    // 255 into Spin must be refused on its full value: reinterpreted as a signed byte it would be
    // -1, which is a valid spin.
    run_push_cases<uint8_t>(push_u8_to_column, {{B::Binary, 1, 1.0}, {B::Binary, 2, {}}, {B::Spin, 1, 1.0},
                                                {B::Spin, 0, {}}, {B::Spin, 255, {}}, {B::Integer, 255, 255.0},
                                                {B::Real, 7, 7.0}});
    // -1 is valid for Spin but not for Binary, and 0 the other way round, so the domain depends on
    // the column and not on the pushed type.
    run_push_cases<int8_t>(push_i8_to_column, {{B::Binary, 0, 0.0}, {B::Binary, -1, {}}, {B::Spin, -1, -1.0},
                                               {B::Spin, 0, {}}, {B::Integer, -128, -128.0}, {B::Real, -5, -5.0}});
    // 2^53 + 1 has no exact double, so the Real column holds the neighbouring even value
    // 9007199254740992.
    run_push_cases<int64_t>(push_i64_to_column, {{B::Binary, -1, {}}, {B::Binary, 1, 1.0}, {B::Spin, -1, -1.0},
                                                 {B::Spin, 2, {}}, {B::Integer, INT64_MIN, -9223372036854775808.0},
                                                 {B::Real, (int64_t{1} << 53) + 1, 9007199254740992.0}});
    // 256 has to be tested before narrowing, since its low byte is 0 and would pass as Binary.
    // 2^63 - 1 is the last value an Integer column accepts. Its expected literal rounds to 2^63 as
    // a double, just as the read-back value does.
    run_push_cases<uint64_t>(push_u64_to_column, {{B::Binary, 1, 1.0}, {B::Binary, 256, {}}, {B::Spin, 1, 1.0},
                                                  {B::Integer, (uint64_t{1} << 63) - 1, 9223372036854775807.0},
                                                  {B::Integer, uint64_t{1} << 63, {}},
                                                  {B::Real, UINT64_MAX, 18446744073709551616.0}});
}

TEST_CASE("push_sample_row: wrong length changes nothing, a misfit leaves a partial row") {
    Solution s;
    s.samples.push_back(make_column(Vtype::Real, 0));
    s.samples.push_back(make_column(Vtype::Integer, 1));
    s.samples.push_back(make_column(Vtype::Binary, 2));
    // Two values for three columns: the length is compared before a value is written, so the first
    // column stays empty.
    auto r = push_sample_row(s, {1.0, 2.0}, 1);
    CHECK(!r.ok());
    CHECK(r.error().cls == ExcClass::SampleIncorrectLengthError);
    CHECK_EQ(s.samples[0].size(), size_t{0});
    // Values go in column by column. Real takes 1.0 and Integer takes 2.0 before Binary refuses
    // 5.0, and the first two are not rolled back. The columns then hold 1, 1 and 0 cells.
    r = push_sample_row(s, {1.0, 2.0, 5.0}, 1);
    CHECK(r.error().cls == ExcClass::SampleIncompatibleVtypeError);
    CHECK_EQ(r.error().msg, std::string("sample contains variable assignments incompatible with the model's variable types."));
    CHECK_EQ(s.samples[1].size(), size_t{1});
    CHECK_EQ(s.samples[2].size(), size_t{0});
    // The row number and the counts are updated after the last column has accepted its value, so a
    // failed row is not counted even though some cells remain.
    CHECK_EQ(s.n_samples, uint64_t{0});
    CHECK(s.counts.empty());

    Solution t;
    t.samples.push_back(make_column(Vtype::Real, 0));
    // The energy list is absent before this call; the first row pushed with an energy creates it.
    push_sample_row_with_energy(t, {1.0}, 4, -2.5).unwrap();
    CHECK(t.raw_energies && *t.raw_energies == std::vector<double>{-2.5});
    CHECK_EQ(t.n_samples, uint64_t{1});
    CHECK_EQ(t.counts[0], uint64_t{4});
}

TEST_CASE("sample columns: copies share them until one side writes") {
    Solution s;
    s.samples.push_back(make_column(Vtype::Integer, 0));
    s.samples.push_back(make_column(Vtype::Real, 1));
    push_sample_row(s, {3.0, 0.5}, 1).unwrap();
    // Non-const indexing hands out a column that may be written, which makes it the solution's
    // own. The address and sharing checks therefore go through const references, or the check
    // itself would end the sharing.
    const Solution& cs = s;

    Solution copy = s;
    const Solution& cc = copy;
    // Equal addresses show that copying the solution copied handles and no cell data.
    CHECK(&cc.samples[0] == &cs.samples[0] && &cc.samples[1] == &cs.samples[1]);
    CHECK(cs.samples.shared(0) && cc.samples.shared(1));
    // reading never copies
    for (const SampleColumn& c : cc.samples) CHECK_EQ(c.size(), size_t{1});
    CHECK(&cc.samples[0] == &cs.samples[0]);

    // a row pushed to the copy: each column it writes becomes its own
    push_sample_row(copy, {4.0, 1.5}, 2).unwrap();
    // The source must still have one row: the push to the copy separated the columns before
    // appending.
    CHECK_EQ(cs.samples[0].size(), size_t{1});
    CHECK_EQ(cs.samples[1].size(), size_t{1});
    CHECK_EQ(sample_value_as_f64(get_sample_cell(copy, 1, 0)), 4.0);
    // Once the copy has its own column, the source is the sole holder of the old one, so neither
    // side reports sharing.
    CHECK(!cs.samples.shared(0) && !cc.samples.shared(0));

    // a write through the source leaves the copy alone; so does a whole swap
    Solution other = s;
    // The column data is a variant whose alternatives follow the kind: 0 for Binary, 1 for Spin, 2
    // for Integer and 3 for Real.
    std::get<2>(s.samples[0].data)[0] = 7;
    CHECK_EQ(std::get<2>(other.samples[0].data)[0], int64_t{3});
    // Replaces the whole vector instead of one cell; the other solution must still read 0.5 and
    // not 9.0.
    s.samples.back().data = std::vector<double>{9.0};
    CHECK_EQ(std::get<3>(std::as_const(other).samples[1].data)[0], 0.5);

    // own_all: every column its own, nothing else changed
    Solution third = other;
    // Separates the columns without changing a value. The source's earlier writes had already left
    // these columns held by two solutions, so afterwards both holders are sole owners.
    third.samples.own_all();
    CHECK(!third.samples.shared(0) && !third.samples.shared(1) && !other.samples.shared(0));
    CHECK(solutions_equal(third, other));

    // dropping or adding handles copies no column
    Solution fourth = other;
    // Erasing shifts the handles down, so the old column 1 now stands at position 0 with its
    // address unchanged, still shared with the solution it came from.
    fourth.samples.erase(fourth.samples.cbegin());
    fourth.samples.push_back(make_column(Vtype::Binary, 5));
    CHECK(&std::as_const(fourth).samples[0] == &std::as_const(other).samples[1]);
    CHECK_EQ(other.samples.size(), size_t{2});
}

TEST_CASE("columns from an environment skip removed variables; cells and name maps") {
    auto env = new_environment();
    auto x = var(env, "x");
    auto y = var(env, "y", Vtype::Spin);
    auto z = var(env, "z", Vtype::Integer);
    // Removing y leaves a gap in the ids: x keeps 0 and z keeps 2. Column positions and variable
    // ids therefore differ from here on, which is what the varid checks below rely on.
    remove_variable(env, y);
    Solution s;
    create_columns_from_environment(s, env, 10);
    CHECK_EQ(s.samples.size(), size_t{2});
    CHECK_EQ(s.samples[0].varid, x.id);
    CHECK_EQ(s.samples[1].varid, z.id);
    CHECK(s.samples[1].kind() == Vtype::Integer);
    // Creating columns does not fill in the names. Code that later looks up values by name has to
    // set them itself, as solution_of does.
    CHECK(s.variable_names.empty());

    Solution t = two_column_solution();
    // The arguments are row, then column. Either one past the end yields an empty value and no
    // error.
    CHECK(get_sample_cell(t, 0, 2).empty());
    CHECK(get_sample_cell(t, 2, 0).empty());
    CHECK_EQ(get_sample_cell(t, 1, 1).r, 2.0);
    std::vector<std::string> names{"a", "b", "a"};
    // "a" stands at positions 0 and 2; the map keeps the later one.
    auto m = map_names_to_positions(names);
    CHECK_EQ(m.at("a"), 2u);
    CHECK_EQ(m.at("b"), 1u);

    // by name: the last position holding the name and a value at the row
    t.variable_names = {"y", "y"};
    // Both columns are now called y, so the lookup starts from the last, the Real column, and
    // finds 2.0 at row 1.
    CHECK_EQ(row_value_by_name(t, 1, "y").r, 2.0);
    std::get<3>(t.samples[1].data).pop_back();  // y's column is short at row 1
    // With no cell at row 1 in the last column, the lookup steps back to the earlier column of
    // that name, the Binary one, whose row 1 holds 0.
    CHECK_EQ(row_value_by_name(t, 1, "y").i, int64_t{0});
    CHECK(row_value_by_name(t, 1, "x").empty());
    CHECK(row_value_by_name(t, 2, "y").empty());  // beyond n_samples
}

TEST_CASE("name positions: first, last and the earlier repeats; kept per list, dropped by copies") {
    const std::vector<std::string> names{"a", "b", "a", "c", "a"};
    // "a" occurs at 0, 2 and 4. first and last give the two ends, and previous walks back 4, 2, 0
    // until kNone, so a repeated name can be followed without scanning the list.
    NamePositions at(names);
    CHECK_EQ(at.first("a"), uint64_t{0});
    CHECK_EQ(at.last("a"), uint64_t{4});
    CHECK_EQ(at.previous(4), uint64_t{2});
    CHECK_EQ(at.previous(2), uint64_t{0});
    CHECK_EQ(at.previous(0), NamePositions::kNone);
    CHECK_EQ(at.first("b"), uint64_t{1});
    CHECK_EQ(at.last("b"), uint64_t{1});
    CHECK_EQ(at.previous(1), NamePositions::kNone);
    CHECK_EQ(at.first("z"), NamePositions::kNone);
    CHECK_EQ(at.last(""), NamePositions::kNone);
    // With no name repeated there is nothing to link, yet previous must still answer kNone.
    NamePositions single(std::vector<std::string>{"x", "y"});
    CHECK_EQ(single.previous(1), NamePositions::kNone);  // no repeats: no chain

    Solution s = two_column_solution();
    // Keeps the address of the lookup made on first use, so the checks below can tell a reused
    // lookup from a rebuilt one.
    const NamePositions* first = &s.positions_of_names();
    CHECK(first == &s.positions_of_names());  // made once
    Solution copy = s;
    // A copy builds its own lookup. Its name list can change independently, so sharing one would
    // give wrong positions after an edit.
    CHECK(&copy.positions_of_names() != first);
    CHECK(&s.positions_of_names() == first);
    s.variable_names.push_back("z");
    // After a change to the name list the kept lookup must be dropped; the next call then builds
    // one from the current names and finds "z" at position 2. The copy has its own two names and
    // does not know "z".
    s.name_positions.drop();
    CHECK_EQ(s.positions_of_names().first("z"), uint64_t{2});
    CHECK_EQ(copy.positions_of_names().first("z"), NamePositions::kNone);
    // A moved-to solution must still resolve names, whether or not a lookup had been built before
    // the move.
    Solution moved = std::move(copy);
    CHECK_EQ(moved.positions_of_names().first("x"), uint64_t{0});
}

TEST_CASE("solutions_equal: sense ignored, NaN unequal, absent differs from empty, varid counts") {
    Solution a = two_column_solution();
    Solution b = clone_solution(a);
    // The sense does not take part in the comparison, so Min against Max still counts as equal.
    b.sense = Sense::Max;
    CHECK(solutions_equal(a, b));
    // An absent objective list means not evaluated, while an empty one is a present list without
    // rows; the comparison keeps the two apart.
    b.obj_values = std::vector<double>{};
    CHECK(!solutions_equal(a, b));
    // Objectives are compared as doubles, so -0.0 matches 0.0.
    a.obj_values = std::vector<double>{-0.0, 1.0};
    b.obj_values = std::vector<double>{0.0, 1.0};
    CHECK(solutions_equal(a, b));
    a.obj_values = std::vector<double>{kNaN, 1.0};
    // NaN makes a solution unequal even to its own clone, so equality cannot be used to detect an
    // unchanged solution that holds NaN.
    CHECK(!solutions_equal(a, clone_solution(a)));
    Solution c = two_column_solution();
    // Values and names are the same here; the differing variable id alone makes the solutions
    // unequal.
    c.samples[1].varid = 7;
    CHECK(!solutions_equal(two_column_solution(), c));
}

TEST_CASE("set_evaluation_results: best row by the given sense, ties and total order") {
    // A table row: the sense to rank by, one objective and one constraint flag per sample, and the
    // expected best index, empty when no row is feasible.
    struct Case {
        Sense sense;
        std::vector<double> obj;
        std::vector<bool> ok;
        std::optional<uint64_t> best;
    };
    // Negation flips the sign bit. In the total order a negative NaN sorts below -infinity and a
    // positive NaN above +infinity, so the sign decides where it ranks.
    const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
    // Min keeps the first of equal values (index 1 of 3, 1, 1) and Max takes the last (index 2 of
    // 1, 3, 3). NaN takes part in the ranking: a positive one beats infinity under Max, a negative
    // one beats -infinity under Min. -0.0 ranks below 0.0. In the last case -1.0 is smallest but
    // infeasible, so index 0 wins.
    std::vector<Case> cases{
        {Sense::Min, {3, 1, 1}, {true, true, true}, 1},
        {Sense::Max, {1, 3, 3}, {true, true, true}, 2},
        {Sense::Min, {1, 2}, {false, false}, std::nullopt},
        {Sense::Max, {kInf, kNaN}, {true, true}, 1},
        {Sense::Min, {-kInf, neg_nan}, {true, true}, 1},
        {Sense::Min, {0.0, -0.0}, {true, true}, 1},
        {Sense::Min, {0.0, 5.0, -1.0}, {true, true, false}, 0},
    };
    for (const auto& c : cases) {
        Solution s;
        s.sense = c.sense == Sense::Min ? Sense::Max : Sense::Min;  // the given sense replaces it
        std::vector<std::vector<bool>> cons, bounds;
        // One constraint flag per row and no bounds flags; an empty bounds row counts as
        // satisfied, so feasibility follows the constraint flag alone.
        for (bool f : c.ok) {
            cons.push_back({f});
            bounds.push_back({});
        }
        set_evaluation_results(s, c.sense, c.obj, FlagTable::from_rows(cons), FlagTable::from_rows(bounds));
        CHECK(s.best_sample_idx == c.best);
        CHECK(*s.feasible == c.ok);
        CHECK(s.sense == c.sense);
    }
}

// Filtering builds a new solution, and its best index counts kept rows, not source rows.
TEST_CASE("filter by mask keeps rows and picks the best by plain comparison") {
    Solution s;
    s.samples.push_back(make_column(Vtype::Integer, 4));
    s.variable_names = {"i"};
    for (int v : {1, 3, 2, 3}) push_sample_row(s, {double(v)}, uint64_t(v) * 10).unwrap();
    s.obj_values = std::vector<double>{1, 3, 2, 3};
    s.feasible = std::vector<bool>{false, true, true, true};
    // The mask keeps rows 0 to 2 with objectives 1, 3, 2. Row 0 has the smallest but is
    // infeasible, so 2 at index 2 is the best.
    auto f = filter_solution_by_mask(s, {true, true, true, false}).unwrap();
    CHECK_EQ(f.n_samples, uint64_t{3});
    CHECK(f.counts == (std::vector<uint64_t>{10, 30, 20}));
    CHECK(f.best_sample_idx == std::optional<uint64_t>(2));
    CHECK_EQ(f.samples[0].varid, VarId{4});
    // Keeping no rows leaves the objective list present but empty, so the result still counts as
    // evaluated; there is just no best row.
    auto none = filter_solution_by_mask(s, {false, false, false, false}).unwrap();
    CHECK(none.obj_values && none.obj_values->empty());
    CHECK(!none.best_sample_idx);
    // Row 0 is infeasible, so the NaN in row 1 is the first candidate. 2.0 < NaN is false, so it
    // stays the best. The total order of set_evaluation_results would have put 2.0 first, so the
    // two rankings are not interchangeable when NaN occurs.
    s.obj_values = std::vector<double>{kNaN, kNaN, 2.0, 1.0};
    auto nan_best = filter_solution_by_mask(s, {true, true, true, false}).unwrap();
    CHECK(nan_best.best_sample_idx == std::optional<uint64_t>(1));
    auto bad = filter_solution_by_mask(s, {true});
    CHECK_EQ(bad.error().msg, std::string("Encountered error in computation: Filter sample should only be called "
                                          "internally and provide mask with correct len"));
    // Filtering by feasibility needs stored flags. Without them it reports an error instead of
    // treating rows as feasible or infeasible.
    s.feasible.reset();
    CHECK_EQ(filter_feasible_solution(s).error().msg,
             std::string("Encountered error in computation: no feasible information on solution, evalaute first."));
    int calls = 0;
    // The predicate sees the rows in order, and its first error ends the pass: rows 0 and 1 are
    // asked, rows 2 and 3 are not. The error reaches the caller unchanged.
    auto failed = filter_solution_with_predicate(s, [&](const Solution&, uint64_t r) -> Result<bool> {
        ++calls;
        if (r == 1) return err::computation("ValueError: boom");
        return true;
    });
    CHECK_EQ(calls, 2);
    CHECK_EQ(failed.error().msg, std::string("Encountered error in computation: ValueError: boom"));
}

TEST_CASE("timing: texts, totals, equality and qpu") {
    // Start and end are pairs of whole seconds and nanoseconds since 1970; the last field is the
    // optional qpu time in seconds.
    Timing t{{0, 0}, {61, 500000000}, 0.25};
    CHECK_EQ(fmt_timing_repr(t).unwrap(), std::string("Timing(start=1970-01-01T00:00:00Z, end=1970-01-01T00:01:01.5Z, qpu=0.25)"));
    // The fraction is printed without trailing zeros: 100 ns gives seven digits, and zero
    // nanoseconds give no fraction at all.
    CHECK_EQ(fmt_rfc3339({0, 100}).unwrap(), std::string("1970-01-01T00:00:00.0000001Z"));
    CHECK_EQ(fmt_rfc3339({951782400, 0}).unwrap(), std::string("2000-02-29T00:00:00Z"));
    // Seconds before 1970 are negative and must carry back into the previous day and year.
    CHECK_EQ(fmt_rfc3339({-1, 0}).unwrap(), std::string("1969-12-31T23:59:59Z"));
    // This is the first second past 9999-12-31, and a year of five digits is refused.
    CHECK(!fmt_rfc3339({253402300800, 0}).ok());  // year 10000
    auto d = timing_total(t).value();
    CHECK_EQ(d.secs, uint64_t{61});
    CHECK_EQ(duration_seconds(d), 61.5);
    // The end lies 11 ns before the start's second plus nanoseconds, or 1 ns before second 5. A
    // negative span gives no total.
    Timing back{{5, 10}, {4, 999999999}, std::nullopt};
    CHECK(!timing_total(back));
    // The nanosecond part needs a borrow: 3.000000001 - 1.999999999 is 1.000000002, so one second
    // and 2 ns remain.
    Timing borrow{{1, 999999999}, {3, 1}, std::nullopt};
    CHECK_EQ(timing_total(borrow)->secs, uint64_t{1});
    CHECK_EQ(timing_total(borrow)->nanos, 2u);
    Timing q{{1, 2}, {3, 4}, std::nullopt};
    // Any value below zero is refused, however small, but -0.0 is not below zero and is accepted.
    CHECK(!set_timing_qpu(q, -1e-300).ok());
    set_timing_qpu(q, -0.0).unwrap();
    CHECK(q.qpu && *q.qpu == 0.0);
    q.qpu.reset();
    // Adding to an absent value starts from zero, so 0.5 and 0.25 give 0.75. The refused -0.1
    // afterwards must leave that sum untouched.
    add_timing_qpu(q, 0.5).unwrap();
    add_timing_qpu(q, 0.25).unwrap();
    CHECK(!add_timing_qpu(q, -0.1).ok());
    CHECK_EQ(*q.qpu, 0.75);
    Timing q2 = q;
    CHECK(timings_equal(q, q2));
    q2.end.nanos += 1;
    CHECK(!timings_equal(q, q2));
    // As with solutions, a NaN qpu makes a timing unequal to itself.
    q.qpu = kNaN;
    CHECK(!timings_equal(q, q));
    Timer timer = timer_start();
    // Stopping does not use up the timer: a second stop reports the same start and an end no
    // earlier than the first.
    Timing a = timer_stop(timer), b = timer_stop(timer);
    CHECK(a.start == b.start && a.end <= b.end && !a.qpu);
}

TEST_CASE("sample list and samples texts break at 80 columns") {
    // "[1" takes 2 columns and each further ", 1" takes 3, so 27 values fill 2 + 26 * 3 = 80
    // columns exactly. The comma no longer fits, and the break comes before it.
    std::vector<SampleValue> ones(30, SampleValue::binary(1));
    std::string text = sample_list_text(ones);
    auto nl = text.find('\n');
    CHECK_EQ(nl, size_t{80});
    CHECK_EQ(text.substr(80, 3), std::string("\n, "));
    // "[-1" takes 3 columns and each further ", -1" takes 4, so 20 values end at column 79. The
    // comma still fits as the 80th, and the break takes the place of the space after it.
    std::vector<SampleValue> spins(30, SampleValue::spin(-1));
    text = sample_list_text(spins);
    nl = text.find('\n');
    CHECK_EQ(text[nl - 1], ',');
    CHECK_EQ(text.substr(nl + 1, 2), std::string("-1"));
    CHECK_EQ(sample_list_text(std::vector<SampleValue>{SampleValue::binary(0), SampleValue::integer(-5),
                                                       SampleValue::real(0.28)}),
             std::string("[0, -5, 0.28]"));
    // A whole real keeps its ".0" so that it differs from an integer, while very small and very
    // large values switch to exponent form.
    CHECK_EQ(sample_list_text(std::vector<SampleValue>{SampleValue::real(1.0), SampleValue::real(1e-5),
                                                       SampleValue::real(1e16), SampleValue::real(kNaN)}),
             std::string("[1.0, 1e-5, 1e16, NaN]"));

    Solution s = two_column_solution();
    CHECK_EQ(samples_text(s).unwrap(), std::string("{\n  [1, 0.5]: 3,\n  [0, 2.0]: 1,\n}"));
    // With no rows the indented line between the braces remains, empty but for its two spaces.
    CHECK_EQ(samples_text(Solution{}).unwrap(), std::string("{\n  \n}"));
}

TEST_CASE("solution repr and debug texts") {
    Solution s = two_column_solution();
    s.obj_values = std::vector<double>{1.5, 2.0};
    s.feasible = std::vector<bool>{true, false};
    s.best_sample_idx = 0;
    // The repr goes row by row, while the debug text below goes column by column. Number formats
    // differ too: the objective 2.0 prints as 2 here, but as 2.0 inside a sample and in the debug
    // text.
    CHECK_EQ(fmt_solution_repr(s).unwrap(),
             std::string("Solution(samples=[[1, 0.5], [0, 2.0]], obj_values=[1.5, 2], raw_energies=None, counts=[3, 1], "
                         "constraints=None, variable_bounds=None, feasible=[True, False], best_sample_idx=0, runtime=None, "
                         "n_samples=2, variable_names=[x, y], sense=Minimize)"));
    CHECK_EQ(fmt_solution_repr(Solution{}).unwrap(),
             std::string("Solution(samples=[], obj_values=None, raw_energies=None, counts=[], constraints=None, "
                         "variable_bounds=None, feasible=None, best_sample_idx=None, runtime=None, n_samples=0, "
                         "variable_names=[], sense=Minimize)"));
    // One cell fewer than n_samples in the y column: the repr needs a complete row, so it reports
    // an index error instead of printing a short one.
    Solution short_col = s;
    std::get<3>(short_col.samples[1].data).pop_back();
    CHECK(fmt_solution_repr(short_col).error().cls == ExcClass::IndexError);
    std::string dbg = fmt_solution_debug(s, dbg::kPlain);
    CHECK(dbg.starts_with("Solution { samples: [Binary(ColElement { varid: VarId(0), data: [1, 0] }), Real(ColElement { varid: VarId(1), data: [0.5, 2.0] })], counts: [3, 1], raw_energies: None, obj_values: Some([1.5, 2.0])"));
    CHECK(dbg.ends_with("n_samples: 2, variable_names: [\"x\", \"y\"], sense: Min }"));
    std::string view = fmt_result_view_repr(s, 1).unwrap();
    CHECK(view.starts_with("ResultView {\n    sol: Solution {\n        samples: [\n            Binary(\n"));
    CHECK(view.ends_with("    idx: 1,\n}"));
    // Rows are 0 and 1, so index 2 is the first one refused.
    CHECK(fmt_result_view_repr(s, 2).error().cls == ExcClass::IndexError);
}

TEST_CASE("owned result pretty debug text") {
    // Fields that are not set here stay absent and print as None on a single line, while present
    // ones open a nested Some with four more spaces per level and a comma after each item.
    OwnedResult r;
    r.sample.variable_names = {"x", "s"};
    r.sample.actual = {SampleValue::binary(1), SampleValue::spin(-1)};
    r.sample.var_indices = {0, 1};
    r.obj_value = 2.5;
    r.constraint_satisfaction = std::vector<bool>{true};
    r.feasible = true;
    CHECK_EQ(fmt_owned_result_debug(r, dbg::kPretty),
             std::string("OwnedResult {\n    sample: SampleOwned {\n        variable_names: [\n            \"x\",\n"
                         "            \"s\",\n        ],\n        actual: [\n            Binary(\n                1,\n"
                         "            ),\n            Spin(\n                -1,\n            ),\n        ],\n"
                         "        var_indices: [\n            VarId(\n                0,\n            ),\n"
                         "            VarId(\n                1,\n            ),\n        ],\n    },\n"
                         "    obj_value: Some(\n        2.5,\n    ),\n    constraint_satisfaction: Some(\n"
                         "        [\n            true,\n        ],\n    ),\n    variable_bounds_satisfaction: None,\n"
                         "    feasible: Some(\n        true,\n    ),\n}"));
}

TEST_CASE("owned samples: typing by vtype, Real refused, values by name") {
    // Each entry gives a name, a kind and a variable id. The id need not match the position, as
    // "s" with id 3 at position 1 shows.
    std::vector<SampleVarInfo> vars{{"x", Vtype::Binary, 0}, {"s", Vtype::Spin, 3}, {"i", Vtype::Integer, 1}};
    // Integers are converted to the kind without the domain checks of the column pushes. 5 becomes
    // 1 for Binary, and 300 keeps its low byte for Spin, 300 - 256 = 44. A caller cannot rely on a
    // refusal here.
    auto s = make_owned_sample({5, 300, -7}, vars).unwrap();
    CHECK_EQ(s.actual[0].i, int64_t{1});
    CHECK_EQ(s.actual[1].i, int64_t{44});
    CHECK_EQ(s.actual[2].i, int64_t{-7});
    CHECK_EQ(owned_value_by_name(s, "s").i, int64_t{44});
    CHECK(owned_value_by_name(s, "q").empty());
    auto r = make_owned_sample({0}, {{"r", Vtype::Real, 0}});
    CHECK(r.error().cls == ExcClass::TypeError);
    // There is one value for two variables, so typing stops after the first. The Real entry has no
    // value to convert and causes no error.
    auto shorter = make_owned_sample({1}, {{"r", Vtype::Binary, 0}, {"q", Vtype::Real, 1}}).unwrap();
    CHECK_EQ(shorter.actual.size(), size_t{1});
    // Both entries are called "a". The name-value pairs collapse to one entry holding the later
    // value, 0.
    auto dup = make_owned_sample({1, 0}, {{"a", Vtype::Binary, 0}, {"a", Vtype::Binary, 1}}).unwrap();
    auto pairs = owned_values_by_name(dup);
    CHECK_EQ(pairs.size(), size_t{1});
    CHECK_EQ(pairs[0].second.i, int64_t{0});
    // The position lookup gives the first occurrence, whereas the value lookup below uses the
    // last. A value must therefore not be fetched by way of this position when names repeat.
    CHECK(position_of_name(dup.positions_of_names(), "a") == std::optional<uint64_t>(0));
    CHECK_EQ(owned_value_by_name(dup, "a").i, int64_t{0});  // the later one, as to_dict
    CHECK(owned_value_by_name(shorter, "r").i == 1 && owned_value_by_name(shorter, "q").empty());
}

// --- evaluation

namespace {

// Shared model for the evaluation cases. Members are initialised in declaration order, so the
// environment must stay first: the variables and the model are built from it. The variables get
// ids 0 to 3 in the order x, s, i, r, which is also the column order of solution_of.
struct SmallModel {
    SharedEnvironment env = new_environment();
    VariableRef x = var(env, "x");
    VariableRef s = var(env, "s", Vtype::Spin);
    // The range -2 to 3 is the one the bounds checks below can break; r is unbounded on both
    // sides.
    VariableRef i = var(env, "i", Vtype::Integer, LazyBounds{Bound::of(-2), Bound::of(3)});
    VariableRef r = var(env, "r", Vtype::Real, LazyBounds{Bound::none(), Bound::none()});
    Model m = new_model_in_environment(std::nullopt, 0, env);

    SmallModel() {
        // 1 + 2x - s + 3 x*i + 0.5 i*r + x*s*i (x*s*i is higher order)
        Expression obj(env, 1.0);
        obj = sum(obj, lin(x, 2.0));
        obj = sum(obj, lin(s, -1.0));
        obj = sum(obj, prod(lin(x, 3.0), lin(i)));
        obj = sum(obj, prod(lin(i, 0.5), lin(r)));
        // A product of three variables fits neither the linear nor the quadratic part, so it
        // brings the higher-order path into the evaluation.
        obj = sum(obj, prod(prod(lin(x), lin(s)), lin(i)));
        m.objective = std::move(obj);
        // Satisfaction flags come out in the order of insertion, so the expected lists below read
        // le, ge, eq.
        insert_constraint(m.constraints, con(sum(lin(x), lin(i)), Comparator::Le, 2.0, "le")).unwrap();
        insert_constraint(m.constraints, con(lin(r), Comparator::Ge, 0.0, "ge")).unwrap();
        insert_constraint(m.constraints, con(lin(s), Comparator::Eq, 1.0, "eq")).unwrap();
    }

    // The same formula in plain doubles. The tests feed it multiples of small powers of two, so
    // sums and products are exact and may be compared with ==, whatever order the evaluation adds
    // its terms in.
    static double objective(double x, double s, double i, double r) {
        return 1 + 2 * x - s + 3 * x * i + 0.5 * i * r + x * s * i;
    }
};

// Rows are given as x, s, i, r. Columns are made from the environment in id order, and the names
// are taken from the same environment, so names, columns and row values line up.
Solution solution_of(SmallModel& sm, const std::vector<std::array<double, 4>>& rows, Sense sense = Sense::Min) {
    Solution sol;
    sol.sense = sense;
    create_columns_from_environment(sol, sm.env, rows.size());
    sol.variable_names = live_variable_names(sm.env);
    for (const auto& r : rows) push_sample_row(sol, {r[0], r[1], r[2], r[3]}, 1).unwrap();
    return sol;
}

}  // namespace

TEST_CASE("comparators: exact, NaN satisfies nothing, -0.0 equals 0.0") {
    // The comparison has no tolerance: 0.1 + 0.2 lands slightly above 0.3 and is not equal to it.
    // A NaN on either side fails all three comparators, even Eq against NaN.
    struct Case {
        Comparator c;
        double v, rhs;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {Comparator::Eq, 0.1 + 0.2, 0.3, false}, {Comparator::Eq, -0.0, 0.0, true},
             {Comparator::Le, -0.0, 0.0, true},       {Comparator::Ge, 0.0, -0.0, true},
             {Comparator::Le, 1.0, 2.0, true},        {Comparator::Ge, 1.0, 2.0, false},
             {Comparator::Eq, kNaN, kNaN, false},     {Comparator::Le, kNaN, 1.0, false},
             {Comparator::Ge, kNaN, 1.0, false},      {Comparator::Le, 1.0, kNaN, false},
             {Comparator::Le, -kInf, kInf, true},
         })
        CHECK_EQ(constraint_satisfied(c.c, c.v, c.rhs), c.ok);
    Bounds b{Bound::of(0), Bound::of(1)};
    CHECK(!bounds_satisfied(b, 2.0));
    CHECK(!bounds_satisfied(b, kNaN));
    CHECK(bounds_satisfied(b, -0.0));
    // A missing bound is not compared at all, so NaN passes when both are missing; a single
    // present bound is enough to reject it.
    CHECK(bounds_satisfied(Bounds{Bound::none(), Bound::none()}, kNaN));
    CHECK(!bounds_satisfied(Bounds{Bound::none(), Bound::of(5)}, kNaN));
}

TEST_CASE("evaluate_solution across row blocks matches a per-row sum") {
    SmallModel sm;
    std::vector<std::array<double, 4>> rows;
    // The pattern reaches both outcomes of several checks. i runs from -3 to 3, so it breaks its
    // lower bound whenever k is a multiple of 7; s is -1 on multiples of 3; r rises from -10 and
    // reaches 0 at k = 40.
    for (int k = 0; k < 150; ++k)
        rows.push_back({double(k % 2), k % 3 ? 1.0 : -1.0, double(k % 7) - 3, 0.25 * k - 10});
    Solution sol = solution_of(sm, rows);
    evaluate_solution(sm.m, sol).unwrap();
    CHECK_EQ(sol.obj_values->size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& r = rows[k];
        CHECK_EQ((*sol.obj_values)[k], SmallModel::objective(r[0], r[1], r[2], r[3]));
        const bool le = r[0] + r[2] <= 2, ge = r[3] >= 0, eq = r[1] == 1;
        CHECK(sol.constraints->row(k) == (std::vector<bool>{le, ge, eq}));
        // Recomputed for i alone, since the x and s values lie in their domains and r has no
        // bounds. Feasibility needs this flag as well as the three constraints.
        const bool in_bounds = r[2] >= -2 && r[2] <= 3;
        CHECK(sol.variable_bounds->row(k) == (std::vector<bool>{true, true, in_bounds, true}));
        CHECK_EQ((*sol.feasible)[k], le && ge && eq && in_bounds);
    }
    // best: the smallest feasible objective, earliest on ties
    std::optional<uint64_t> best;
    // The strict < keeps the earlier row on a tie, which matches how Min is ranked by
    // set_evaluation_results.
    for (size_t k = 0; k < rows.size(); ++k)
        if ((*sol.feasible)[k] && (!best || (*sol.obj_values)[k] < (*sol.obj_values)[*best])) best = k;
    CHECK(sol.best_sample_idx == best);

    // Evaluating the objective as a bare expression must give the same values bit for bit as the
    // full evaluation.
    auto e = evaluate_expression_on_solution(sm.m.objective, sm.env, sol).unwrap();
    CHECK(e == *sol.obj_values);
}

TEST_CASE("evaluate_solution on a copy shares the source's columns; removing one copies none") {
    SmallModel sm;
    // Declared const so that indexing it below cannot separate a column and spoil the address
    // comparison.
    const Solution source = solution_of(sm, {{1, -1, 2, 0.5}, {0, 1, -3, 2.0}});
    Solution copy = source;
    evaluate_solution(sm.m, copy).unwrap();
    // Evaluation reads the columns and writes just its results, so the copy still points at the
    // source's columns.
    for (size_t j = 0; j < source.samples.size(); ++j) CHECK(&std::as_const(copy).samples[j] == &source.samples[j]);
    remove_column_by_name(copy, "s").unwrap();
    CHECK_EQ(copy.samples.size(), size_t{3});
    // With s gone, i moves from position 1 + 1 to position 1, so the copy's column 1 is the
    // source's column 2.
    CHECK(&std::as_const(copy).samples[1] == &source.samples[2]);
    CHECK_EQ(source.samples.size(), size_t{4});
}

TEST_CASE("evaluate_solution ranks the rows by the model's sense, whatever the solution's") {
    // (x, s, i, r): objective 0, 6, 14 (x + i > 2), -4 (r < 0), 1, 6, 0
    const std::vector<std::array<double, 4>> rows{{0, 1, 0, 0}, {1, 1, 1, 0},  {1, 1, 3, 0}, {0, 1, 2, -4},
                                                  {0, 1, 1, 2}, {1, 1, 1, 0}, {0, 1, 0, 0}};
    struct Case {
        Sense model, solution;
        uint64_t best;
    };
    // Max finds 6 in rows 1 and 5 and takes the later; Min finds 0 in rows 0 and 6 and takes the
    // earlier. Row 2 with 14 and row 3 with -4 would win but are infeasible. The solution's own
    // sense never changes the outcome.
    for (const auto& c : std::vector<Case>{{Sense::Max, Sense::Min, 5},
                                           {Sense::Max, Sense::Max, 5},
                                           {Sense::Min, Sense::Max, 0},
                                           {Sense::Min, Sense::Min, 0}}) {
        SmallModel sm;
        sm.m.sense = c.model;
        Solution sol = solution_of(sm, rows, c.solution);
        evaluate_solution(sm.m, sol).unwrap();
        CHECK(*sol.obj_values == (std::vector<double>{0, 6, 14, -4, 1, 6, 0}));
        CHECK(*sol.feasible == (std::vector<bool>{true, true, false, false, true, true, true}));
        CHECK(sol.best_sample_idx == std::optional<uint64_t>(c.best));
        CHECK(sol.sense == c.model);
    }
}

TEST_CASE("evaluation reads values by name, whatever the column order") {
    SmallModel sm;
    Solution sol;
    // The columns stand in reverse id order, and the names below follow the same order.
    sol.samples = {make_column(Vtype::Real, 3), make_column(Vtype::Integer, 2), make_column(Vtype::Spin, 1),
                   make_column(Vtype::Binary, 0)};
    sol.variable_names = {"r", "i", "s", "x"};
    // Row values go in column order, here r, i, s, x. Reading them by position instead of by name
    // would mix up the variables; by name the objective is 1 + 2 + 1 + 6 + 1.5 - 2 = 9.5.
    push_sample_row(sol, {1.5, 2, -1, 1}, 1).unwrap();
    evaluate_solution(sm.m, sol).unwrap();
    CHECK_EQ((*sol.obj_values)[0], SmallModel::objective(1, -1, 2, 1.5));
}

TEST_CASE("evaluation: name mismatches, terms on removed variables, widening") {
    SmallModel sm;
    Solution sol = solution_of(sm, {{1, 1, 0, 0}});
    // Renaming r makes "z" unknown to the model and leaves r without a column; a single error
    // message reports both.
    sol.variable_names[3] = "z";
    auto r = evaluate_solution(sm.m, sol);
    CHECK(r.error().cls == ExcClass::EvaluationError);
    CHECK_EQ(r.error().msg, std::string("error occurred during solution evaluation: solution contains variables not "
                                        "present in model: 'z', and missing variables in solution present in model: 'r'"));
    sol.variable_names = {"x", "x", "s", "i", "r"};  // a repeated name and a reordering are no mismatch
    sol.variable_names.erase(sol.variable_names.begin());
    // After the erase the names are x, s, i, r. Names and columns are then swapped together, so
    // each name still stands beside its own column and the evaluation succeeds.
    std::swap(sol.variable_names[0], sol.variable_names[1]);
    std::swap(sol.samples[0], sol.samples[1]);
    CHECK(evaluate_solution(sm.m, sol).ok());

    // a term on a variable removed after the objective was built
    SmallModel sm2;
    // The objective and the "ge" constraint still hold terms on r, whose id is 3. Names and
    // columns of the solution agree with the environment, so the error comes from the leftover
    // term and not from a name mismatch.
    remove_variable(sm2.env, sm2.r);
    Solution sol2;
    create_columns_from_environment(sol2, sm2.env, 1);
    sol2.variable_names = live_variable_names(sm2.env);
    push_sample_row(sol2, {1, 1, 0}, 1).unwrap();
    auto r2 = evaluate_solution(sm2.m, sol2);
    CHECK(r2.error().cls == ExcClass::EvaluationError);
    CHECK_EQ(r2.error().msg, std::string("model holds a term of a removed variable (id 3)"));
    // A failed evaluation leaves no objective list behind.
    CHECK(!sol2.obj_values);

    // widening of stored bytes and large integers
    auto env = new_environment();
    auto b = var(env, "b");
    auto s = var(env, "s", Vtype::Spin);
    auto i = var(env, "i", Vtype::Integer);
    Solution w;
    create_columns_from_environment(w, env, 1);
    w.variable_names = live_variable_names(env);
    // Written straight into the data, past the domain check of the pushes, to show that stored
    // bytes are widened as they are: 200 stays 200 and is not read as a negative or clamped to 1.
    std::get<0>(w.samples[0].data).push_back(200);
    std::get<1>(w.samples[1].data).push_back(-1);
    std::get<2>(w.samples[2].data).push_back((int64_t{1} << 53) + 1);
    // Cells added directly do not update the row number or the counts, so both are set by hand.
    w.n_samples = 1;
    w.counts = {1};
    CHECK(evaluate_expression_on_solution(lin(b), env, w).unwrap() == std::vector<double>{200.0});
    CHECK(evaluate_expression_on_solution(lin(s), env, w).unwrap() == std::vector<double>{-1.0});
    CHECK(evaluate_expression_on_solution(lin(i), env, w).unwrap() == std::vector<double>{9007199254740992.0});
    // An expression without variables still yields one value per row.
    CHECK(evaluate_expression_on_solution(Expression(env, 5.0), env, w).unwrap() == std::vector<double>{5.0});
}

TEST_CASE("evaluation: zero coefficients are multiplied, higher-order keys repeat ids") {
    auto env = new_environment();
    auto x = var(env, "x", Vtype::Real, LazyBounds{Bound::none(), Bound::none()});
    auto i = var(env, "i", Vtype::Integer);
    auto y = var(env, "y", Vtype::Integer);
    Solution sol;
    create_columns_from_environment(sol, env, 1);
    sol.variable_names = live_variable_names(env);
    push_sample_row(sol, {kInf, 3, 2}, 1).unwrap();
    Expression e(env, 2.0);
    e = sum(e, lin(x, 3.0));
    // 2 + 3 * infinity stays infinite.
    CHECK(std::isinf(evaluate_expression_on_solution(e, env, sol).unwrap()[0]));
    Expression zero(env);
    mark_variable_active(zero, x.id);
    // A stored coefficient of exactly 0 is still multiplied: 0 * infinity is NaN. Skipping zero
    // terms as a shortcut would give 0 and change the result.
    linear_coefficient_entry(zero.linear, x.id) = 0.0;
    CHECK(std::isnan(evaluate_expression_on_solution(zero, env, sol).unwrap()[0]));
    // The key for this term names i twice. Collapsing the repeat would give 3 * 2 = 6 instead of
    // 18.
    Expression cube = prod(prod(lin(i), lin(i)), lin(y));  // i*i*y = 18
    CHECK(cube.higher_order.has_value());
    CHECK_EQ(evaluate_expression_on_solution(cube, env, sol).unwrap()[0], 18.0);
}

TEST_CASE("evaluate_sample and violated_constraints on owned samples and rows") {
    SmallModel sm;
    // x=1, s=-1, i=2, r=-0.5: le violated (3 > 2), ge violated, eq violated
    SampleOwned owned;
    // The order differs from the model's, with var_indices following the same order, so values
    // have to be matched by name here as well.
    owned.variable_names = {"r", "x", "s", "i"};
    owned.actual = {SampleValue::real(-0.5), SampleValue::binary(1), SampleValue::spin(-1), SampleValue::integer(2)};
    owned.var_indices = {3, 0, 1, 2};
    auto res = evaluate_sample_owned(sm.m, owned).unwrap();
    CHECK_EQ(*res.obj_value, SmallModel::objective(1, -1, 2, -0.5));
    CHECK(*res.constraint_satisfaction == (std::vector<bool>{false, false, false}));
    // i = 2 lies inside its range, so the sample is infeasible through its constraints alone.
    CHECK(*res.variable_bounds_satisfaction == (std::vector<bool>{true, true, true, true}));
    CHECK(*res.feasible == false);
    CHECK(res.sample.var_indices == owned.var_indices);
    auto vc = violated_constraints_owned(sm.m, owned).unwrap();
    CHECK_EQ(vc.size(), size_t{3});
    // The violated constraints keep the order of the model, so "eq" comes third.
    CHECK_EQ(vc.entries()[2].first, std::string("eq"));

    // Row 0 meets the three constraints: 0 + 1 <= 2, 0 >= 0 and 1 == 1. Row 1 repeats the failing
    // sample from above.
    Solution sol = solution_of(sm, {{0, 1, 1, 0}, {1, -1, 2, -0.5}});
    auto row = evaluate_sample_row(sm.m, sol, 0).unwrap();
    CHECK(*row.feasible);
    CHECK(row.sample.actual.size() == 4);
    CHECK(violated_constraints_row(sm.m, sol, 0).unwrap().empty());
    CHECK_EQ(violated_constraints_row(sm.m, sol, 1).unwrap().size(), size_t{3});
    CHECK(evaluate_sample_row(sm.m, sol, 2).error().cls == ExcClass::IndexError);

    SampleOwned missing = owned;
    missing.variable_names.pop_back();
    missing.actual.pop_back();
    missing.var_indices.pop_back();
    CHECK_EQ(evaluate_sample_owned(sm.m, missing).error().msg,
             std::string("error occurred during sample evaluation: missing variables in solution present in model: 'i'"));
    // A missing variable stops both calls, since the constraints need its value.
    CHECK(violated_constraints_owned(sm.m, missing).error().cls == ExcClass::EvaluationError);

    SampleOwned extra = owned;
    extra.variable_names.push_back("z");
    extra.actual.push_back(SampleValue::binary(0));
    CHECK_EQ(evaluate_sample_owned(sm.m, extra).error().msg,
             std::string("error occurred during sample evaluation: sample contains variables not present in model: 'z'"));
    // A variable unknown to the model is an error for the full evaluation but is ignored when
    // listing violated constraints.
    CHECK(violated_constraints_owned(sm.m, extra).ok());

    // Four names but three values: the name check passes, and the failure comes when the value for
    // i is looked up.
    SampleOwned fewer_values = owned;
    fewer_values.actual.pop_back();  // no value for i
    auto fv = evaluate_sample_owned(sm.m, fewer_values);
    CHECK(fv.error().cls == ExcClass::EvaluationError);
    CHECK(fv.error().msg.find("len is 3") != std::string::npos);
}

// --- builders

namespace {
// Keeps the order of the items and any repeated keys, which the merging and last-value cases
// depend on.
SampleDict dict(std::initializer_list<std::pair<std::string, double>> items) {
    SampleDict d;
    for (const auto& [k, v] : items) d.emplace_back(VariableKey{k}, v);
    return d;
}
}  // namespace

TEST_CASE("from_dict: columns by id, keys by name or variable, and its errors") {
    auto env = new_environment();
    auto x = var(env, "x");
    auto y = var(env, "y", Vtype::Integer);
    SolutionBuildArgs args{env, std::nullopt, std::nullopt, std::nullopt};
    // x is given twice, by name with 1 and then with 0, and y by variable. The later x wins, the
    // three items count as two variables for the length check, and 4.7 is cut to 4 for the Integer
    // column.
    SampleDict d = dict({{"x", 1}});
    d.emplace_back(VariableKey{y}, 4.7);
    d.emplace_back(VariableKey{std::string("x")}, 0);
    auto s = solution_from_dict(d, args, 5, 1.5).unwrap();
    CHECK(s.variable_names == (std::vector<std::string>{"x", "y"}));
    CHECK_EQ(get_sample_cell(s, 0, 0).i, int64_t{0});
    CHECK_EQ(get_sample_cell(s, 0, 1).i, int64_t{4});
    CHECK(s.counts == std::vector<uint64_t>{5});
    CHECK(s.raw_energies && *s.raw_energies == std::vector<double>{1.5});

    struct Case {
        SampleDict d;
        ExcClass cls;
        std::string msg;
    };
    // An unknown name is reported as such even though the three items also exceed the two
    // variables. A missing variable is a length error, and 2 does not fit the Binary x.
    std::vector<Case> cases{
        {dict({{"x", 1}}), ExcClass::SampleIncorrectLengthError,
         "sample length is different from the number of variables in the environment"},
        {dict({{"x", 1}, {"z", 1}, {"y", 0}}), ExcClass::SampleUnexpectedVariableError,
         "found unexpected variable in sample: 'z'"},
        {dict({{"x", 2}, {"y", 0}}), ExcClass::SampleIncompatibleVtypeError,
         "sample contains variable assignments incompatible with the model's variable types."},
    };
    for (const auto& c : cases) {
        auto r = solution_from_dict(c.d, args, std::nullopt, std::nullopt);
        CHECK(r.error().cls == c.cls);
        CHECK_EQ(r.error().msg, c.msg);
    }
    auto env2 = new_environment();
    auto gone = var(env2, "x");
    remove_variable(env2, gone);
    SampleDict g;
    // The key is a variable that has been removed from its own environment, so resolving the key
    // already fails.
    g.emplace_back(VariableKey{gone}, 1.0);
    CHECK(solution_from_dict(g, args, std::nullopt, std::nullopt).error().cls == ExcClass::VariableNotExistingError);

    // The second argument selects the sense: 1 here gives Max, as the check on the built solution
    // shows, while SmallModel passes 0 and is ranked by the smallest value.
    Model m = new_model_in_environment(std::nullopt, 1, env);
    SharedModel sm = new_shared_model(std::move(m));
    SolutionBuildArgs both{env, sm, std::nullopt, std::nullopt};
    CHECK_EQ(solution_from_dict(dict({}), both, std::nullopt, std::nullopt).error().msg,
             std::string("either `env` or `model` has to be `None`"));
    SolutionBuildArgs ms{std::nullopt, sm, std::nullopt, Sense::Min};
    CHECK_EQ(solution_from_dict(dict({}), ms, std::nullopt, std::nullopt).error().msg,
             std::string("either `sense` or `model` has to be `None`"));
    // With a model given, the environment and the sense come from it and the new solution is
    // evaluated at once. Passing an environment or a sense beside it is refused above as
    // ambiguous.
    SolutionBuildArgs with_model{std::nullopt, sm, std::nullopt, std::nullopt};
    auto ev = solution_from_dict(dict({{"x", 1}, {"y", 3}}), with_model, std::nullopt, std::nullopt).unwrap();
    CHECK(ev.sense == Sense::Max);
    CHECK(ev.feasible && ev.best_sample_idx == std::optional<uint64_t>(0));

    // Without an environment or a model the builder falls back to the active environment. It is
    // cleared first so that one left active elsewhere cannot answer instead.
    clear_active_environment();
    SolutionBuildArgs none{};
    CHECK(solution_from_dict(dict({}), none, std::nullopt, std::nullopt).error().cls ==
          ExcClass::NoActiveEnvironmentFoundError);
    auto empty_env = new_environment();
    // An empty dict in an empty environment is still one sample, so there is one row and no
    // column.
    auto e = solution_from_dict(dict({}), SolutionBuildArgs{empty_env, {}, {}, {}}, std::nullopt, std::nullopt).unwrap();
    CHECK_EQ(e.n_samples, uint64_t{1});
    CHECK(e.samples.empty());
}

TEST_CASE("from_dicts: duplicates merge counts, energies by dict index") {
    auto env = new_environment();
    var(env, "x", Vtype::Integer);
    SolutionBuildArgs args{env, {}, {}, {}};
    // Dicts are compared by the values as given, before the cut to integer. 1 and 1.0 are the same
    // sample, while 0.2 and 0.7 stay two rows although both are stored as 0.
    std::vector<SampleDict> data{dict({{"x", 1}}), dict({{"x", 1.0}}), dict({{"x", 0.2}}), dict({{"x", 0.7}})};
    auto s = solution_from_dicts(data, args, std::vector<uint64_t>{2, 3, 1, 1}, std::vector<double>{0.5, 9, 1, 2})
                 .unwrap();
    CHECK_EQ(s.n_samples, uint64_t{3});  // 1 and 1.0 merge; 0.2 and 0.7 stay apart
    CHECK(s.counts == (std::vector<uint64_t>{5, 1, 1}));
    // A merged row adds up its counts, 2 + 3 = 5, but keeps the energy of the first dict. The 9 of
    // the second is dropped, and later energies are still taken by dict index.
    CHECK(*s.raw_energies == (std::vector<double>{0.5, 1, 2}));
    CHECK_EQ(get_sample_cell(s, 1, 0).i, int64_t{0});
    CHECK_EQ(get_sample_cell(s, 2, 0).i, int64_t{0});

    std::vector<SampleDict> three{dict({{"x", 1}}), dict({{"x", 2}}), dict({{"x", 1}})};
    // Two energies suffice for three dicts here: the third merges into the first, so index 2 is
    // never read. Once it becomes a row of its own below, the same list is too short.
    CHECK(solution_from_dicts(three, args, std::nullopt, std::vector<double>{1, 2}).ok());
    three[2] = dict({{"x", 3}});
    auto r = solution_from_dicts(three, args, std::nullopt, std::vector<double>{1, 2});
    CHECK(r.error().cls == ExcClass::ValueError);
    CHECK(r.error().msg.find("len is 2") != std::string::npos && r.error().msg.find("index is 2") != std::string::npos);
    // Counts are held to a stricter rule than energies: their number must equal the number of
    // dicts, merged or not.
    CHECK_EQ(solution_from_dicts(three, args, std::vector<uint64_t>{1}, std::nullopt).error().msg,
             std::string("the number of samples and the number of counts do not match: num samples is '3', num counts "
                         "is '1'"));
    CHECK_EQ(solution_from_dicts({}, args, std::nullopt, std::nullopt).error().msg, std::string("empty data passed."));

    auto renv = new_environment();
    var(renv, "r", Vtype::Real, LazyBounds{Bound::none(), Bound::none()});
    auto nan_rows = solution_from_dicts({dict({{"r", kNaN}}), dict({{"r", kNaN}}), dict({{"r", -0.0}}), dict({{"r", 0.0}})},
                                        SolutionBuildArgs{renv, {}, {}, {}}, std::nullopt, std::nullopt)
                        .unwrap();
    // NaN never equals NaN, so those two dicts stay apart, while -0.0 and 0.0 merge into one row
    // with count 2.
    CHECK(nan_rows.counts == (std::vector<uint64_t>{1, 1, 2}));

    // merged counts beyond 64 bits are refused instead of wrapping
    std::vector<SampleDict> big{dict({{"x", 1}}), dict({{"x", 1}})};
    auto over = solution_from_dicts(big, args, std::vector<uint64_t>{UINT64_MAX, 1}, std::nullopt);
    CHECK(over.error().cls == ExcClass::OverflowError);

    auto empty_env = new_environment();
    auto two = solution_from_dicts({dict({}), dict({})}, SolutionBuildArgs{empty_env, {}, {}, {}}, std::nullopt,
                                   std::nullopt)
                   .unwrap();
    // Two empty dicts are equal, so they end up as one row without columns that counts twice.
    CHECK(two.counts == std::vector<uint64_t>{2});
}

TEST_CASE("from_counts: bit orders, spin values and its errors") {
    auto env = new_environment();
    var(env, "x0");
    var(env, "x1");
    SolutionBuildArgs args{env, {}, {}, {}};
    // RTL reads the bitstring from its right end, so in "10" the first variable gets 0 and the
    // second gets 1. LTR reverses that.
    auto rtl = solution_from_counts({{"10", 3}}, args, "RTL", std::nullopt, std::nullopt).unwrap();
    CHECK_EQ(get_sample_cell(rtl, 0, 0).i, int64_t{0});
    CHECK_EQ(get_sample_cell(rtl, 0, 1).i, int64_t{1});
    CHECK(rtl.counts == std::vector<uint64_t>{3});
    // Three energies for one row are stored as given; this builder does not compare their number
    // with the rows.
    auto ltr = solution_from_counts({{"10", 3}}, args, "LTR", std::vector<double>{1, 2, 3}, std::nullopt).unwrap();
    CHECK_EQ(get_sample_cell(ltr, 0, 0).i, int64_t{1});
    CHECK(*ltr.raw_energies == (std::vector<double>{1, 2, 3}));

    auto senv = new_environment();
    var(senv, "s0", Vtype::Spin);
    var(senv, "s1", Vtype::Spin);
    var(senv, "i", Vtype::Integer);
    SolutionBuildArgs sargs{senv, {}, {}, {}};
    // For Spin, bit 0 becomes +1 and bit 1 becomes -1. Naming the two spins leaves out the Integer
    // variable, which a bitstring could not express.
    auto sp = solution_from_counts({{"10", 1}}, sargs, "RTL", std::nullopt, std::vector<std::string>{"s0", "s1"}).unwrap();
    CHECK_EQ(get_sample_cell(sp, 0, 0).i, int64_t{1});
    CHECK_EQ(get_sample_cell(sp, 0, 1).i, int64_t{-1});
    CHECK_EQ(sp.samples[1].varid, VarId{1});

    struct Case {
        std::vector<std::pair<std::string, uint64_t>> data;
        std::string order;
        std::optional<std::vector<std::string>> vars;
        ExcClass cls;
        std::string msg;
    };
    // The first two cases pass no data, so the variable kinds and the bit order, which is
    // case-sensitive, are checked before the strings. In the third, "1" fits the single variable
    // but "10" is too long.
    std::vector<Case> cases{
        {{}, "RTL", std::nullopt, ExcClass::ValueError, "environment contains non-binary or non-spin variables."},
        {{}, "rtl", std::vector<std::string>{"s0"}, ExcClass::ValueError, "`bit_order` must be 'RTL' or 'LTR'."},
        {{{"1", 1}, {"10", 1}}, "RTL", std::vector<std::string>{"s0"}, ExcClass::SampleIncorrectLengthError,
         "sample length is different from the number of variables in the environment"},
        {{{"2", 1}}, "RTL", std::vector<std::string>{"s0"}, ExcClass::ValueError, "unexpected char in bitstring."},
    };
    for (const auto& c : cases) {
        auto r = solution_from_counts(c.data, sargs, c.order, std::nullopt, c.vars);
        CHECK(r.error().cls == c.cls);
        CHECK_EQ(r.error().msg, c.msg);
    }
    CHECK(solution_from_counts({}, sargs, "RTL", std::nullopt, std::vector<std::string>{"nope"}).error().cls ==
          ExcClass::ValueError);
    // With an explicitly empty variable list the empty bitstring is a valid sample and gives one
    // row.
    auto none = solution_from_counts({{"", 4}}, sargs, "RTL", std::nullopt, std::vector<std::string>{}).unwrap();
    CHECK_EQ(none.n_samples, uint64_t{1});
}

TEST_CASE("columnar build: names, counters, length checks and domains") {
    ColumnarBuildArgs a;
    using V = Vtype;
    // This list fixes the column order, and each entry takes the next column from the list of its
    // kind. The sixth entry therefore uses the third binary column and is named b2, since default
    // names count per kind and not by position.
    a.component_types = {V::Binary, V::Binary, V::Spin, V::Integer, V::Real, V::Binary};
    a.binary_cols = {{1, 0, 1}, {0, 0, 1}, {1, 1, 1}};
    a.spin_cols = {{1, -1, 1}};
    a.int_cols = {{7, 8, 9}};
    a.real_cols = {{0.5, 1.5, 2.5}};
    // One objective for three rows is accepted and kept as it is, unlike counts, whose number is
    // checked.
    a.obj_values = std::vector<double>{1.0};
    a.feasible = std::vector<bool>{true, true, true};
    auto s = build_solution_from_columns(a).unwrap();
    CHECK(s.variable_names == (std::vector<std::string>{"b0", "b1", "s0", "i0", "r0", "b2"}));
    CHECK(s.counts == (std::vector<uint64_t>{1, 1, 1}));
    CHECK_EQ(s.samples[5].varid, VarId{5});
    // Given objectives and flags are stored without ranking the rows, so there is no best index.
    CHECK(!s.best_sample_idx);
    CHECK_EQ(s.obj_values->size(), size_t{1});

    ColumnarBuildArgs short_bin = a;
    // Three Binary entries but two binary columns: the third request is index 2 in a list of
    // length 2.
    short_bin.binary_cols.pop_back();
    auto r = build_solution_from_columns(short_bin);
    CHECK(r.error().cls == ExcClass::RuntimeError);
    CHECK(r.error().msg.find("len is 2") != std::string::npos && r.error().msg.find("index is 2") != std::string::npos);

    ColumnarBuildArgs names = a;
    names.variable_names = std::vector<std::string>{"a"};
    CHECK_EQ(build_solution_from_columns(names).error().msg,
             std::string("length of variable names and length of component types do not match, is: '1', actual: '6'"));
    ColumnarBuildArgs len = a;
    // Column 4 in the message is the position among the component types, not the index within the
    // real columns.
    len.real_cols[0].pop_back();
    CHECK_EQ(build_solution_from_columns(len).error().msg, std::string("The number of samples does not match for column 4"));
    ColumnarBuildArgs counts = a;
    counts.counts = std::vector<uint64_t>{1};
    CHECK_EQ(build_solution_from_columns(counts).error().msg, std::string("counts does not match the number of samples given."));
    for (auto bad : {std::vector<std::vector<uint8_t>>{{7, 0, 1}, {0, 0, 1}, {1, 1, 1}}}) {
        ColumnarBuildArgs dom = a;
        // Ready-made columns go through the domain check too: 7 is neither 0 nor 1, and 0 below is
        // not a spin.
        dom.binary_cols = bad;
        auto d = build_solution_from_columns(dom);
        CHECK(d.error().cls == ExcClass::SampleColCreationError);
        CHECK_EQ(d.error().msg, std::string("error when creating sample column"));
    }
    ColumnarBuildArgs spin0 = a;
    spin0.spin_cols = {{1, 0, 1}};
    CHECK(build_solution_from_columns(spin0).error().cls == ExcClass::SampleColCreationError);

    ColumnarBuildArgs ghost;
    // A Ghost entry yields no column and no name but still takes part in the length check, with
    // zero rows. As the first entry it sets the expected length to 0, so a Real column with one
    // value is refused at position 1 and an empty one is accepted.
    ghost.component_types = {V::Ghost, V::Real};
    ghost.real_cols = {{1.0}};
    CHECK_EQ(build_solution_from_columns(ghost).error().msg, std::string("The number of samples does not match for column 1"));
    ghost.real_cols = {{}};
    auto g = build_solution_from_columns(ghost).unwrap();
    CHECK_EQ(g.samples.size(), size_t{1});
    CHECK_EQ(g.variable_names[0], std::string("r0"));
    // No component types at all is a valid input and gives a solution without rows.
    auto empty = build_solution_from_columns(ColumnarBuildArgs{}).unwrap();
    CHECK_EQ(empty.n_samples, uint64_t{0});
}
