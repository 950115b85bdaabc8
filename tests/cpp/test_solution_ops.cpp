/*
 * Checks how solutions become printed text, how sample columns are added and removed, and how
 * statistics are computed. Most cases start from a one-column solution whose lists agree in
 * length, and several then break that agreement on purpose, because the library must answer with
 * an error or use the shorter list rather than read past an end. Bulk removal is checked against a
 * reference run that removes key by key on a copy.
 */
#include <cmath>
#include <limits>
#include <random>

#include "check.hpp"
#include "core/solution/modification.hpp"
#include "core/solution/print.hpp"
#include "core/solution/statistics.hpp"
#include "core/solution/sol.hpp"
#include "utils/errors.hpp"

using namespace mv;

namespace {

// An error becomes ordinary text, so a failed format shows up in CHECK_EQ as a readable mismatch.
std::string real_cell(uint64_t a, double x) {
    auto r = format_real_cell(a, x);
    return r.ok() ? r.value() : "error: " + r.error().msg;
}

// Each value is one row of the single column x with count 1; names, counts and row count agree
// until a test changes one of them.
Solution binary_rows(std::vector<uint8_t> values) {
    Solution s;
    s.samples.push_back(SampleColumn{0, values});
    s.variable_names = {"x"};
    s.counts.assign(values.size(), 1);
    s.n_samples = values.size();
    return s;
}

}  // namespace

TEST_CASE("real cells: fixed with trimmed zeros, or exponent form") {
    CHECK_EQ(real_cell(5, 0.125), "0.125");
    CHECK_EQ(real_cell(5, 12.5), "12.5");
    CHECK_EQ(real_cell(5, -2.0), "-2.0");
    CHECK_EQ(real_cell(5, -3.75), "-3.75");
    CHECK_EQ(real_cell(5, 0.000123), "0.0");
    // Four integer digits with a point and one decimal need six characters, so width 5 switches to
    // exponent form.
    CHECK_EQ(real_cell(5, 1234.5), "1.2e3");
    CHECK_EQ(real_cell(5, 123456.0), "1.2e5");
    // The sign survives rounding to zero.
    CHECK_EQ(real_cell(6, -0.00001234), "-0.0");
    CHECK_EQ(real_cell(5, 1.5), "1.5");
    CHECK_EQ(real_cell(5, std::nan("")), "  NaN");
    CHECK_EQ(real_cell(5, -std::numeric_limits<double>::infinity()), " -inf");
    CHECK_EQ(real_cell(7, -1e-9), "-0.0");
    // Exponent form may run over the width: 1.0e293 takes seven characters in a cell of five.
    CHECK_EQ(real_cell(5, 1e-7 * 1e300), "1.0e293");
    // half-way values round to the even neighbour
    CHECK_EQ(real_cell(4, 0.125), "0.12");
    CHECK_EQ(real_cell(3, 0.5), "0.5");
    CHECK_EQ(real_cell(3, 9.4), "9.4");
    // too narrow: width 1 or 2, or 3 with a value that rounds wider than one character
    for (double x : {0.0, 1.0, -1.0}) {
        CHECK(!format_real_cell(1, x).ok());
        CHECK(!format_real_cell(2, x).ok());
    }
    // The sign counts, so -0.0 needs four characters.
    CHECK(!format_real_cell(3, -0.0).ok());
    // 9.5 rounds to 10, which is two characters, so width 3 refuses it, while 9.4 above rounds to
    // 9 and passes.
    CHECK(!format_real_cell(3, 9.5).ok());
    CHECK(format_real_cell(3, 9.5).error().cls == ExcClass::ValueError);
    CHECK(!format_real_cell(70000, 1.0).ok());
}

TEST_CASE("integer and count cells: decimal when they fit, else exponent form") {
    // Seven digits do not fit in five characters. The exponent form keeps every significant digit
    // and so may be wider than the cell, while a short one such as 1e6 is padded on the left.
    CHECK_EQ(format_integer_cell(1234567, 5).value(), "1.234567e6");
    CHECK_EQ(format_integer_cell(1000000, 5).value(), "  1e6");
    CHECK_EQ(format_integer_cell(-1000000, 3).value(), "-1e6");
    CHECK_EQ(format_integer_cell(120, 2).value(), "1.2e2");
    CHECK_EQ(format_integer_cell(-12, 5).value(), "-12");
    CHECK_EQ(format_integer_cell(100, 9).value(), "100");
    // The magnitude 2^63 has no positive int64_t, so these digits cannot come from a plain
    // negation.
    CHECK_EQ(format_integer_cell(std::numeric_limits<int64_t>::min(), 5).value(), "-9.223372036854775808e18");
    CHECK_EQ(format_count_cell(1000, 3).value(), "1e3");
    CHECK_EQ(format_count_cell(12345, 10).value(), "12345");
    CHECK_EQ(format_count_cell(std::numeric_limits<uint64_t>::max(), 5).value(), "1.8446744073709551615e19");
    CHECK_EQ(format_integer_cell(5, 1u << 20).value(), "5");  // fits: no padding, no width limit
}

TEST_CASE("trailing zeros go, but never the one after the point") {
    std::string a = " 1.500", b = "2.000", c = "1.0e3", d = "100", e = "  NaN";
    trim_trailing_zeros(a);
    trim_trailing_zeros(b);
    // Only zeros at the end of the text are cut, so one before an exponent stays, and 100 has no
    // point and keeps its digits.
    trim_trailing_zeros(c);
    trim_trailing_zeros(d);
    trim_trailing_zeros(e);
    CHECK_EQ(a, " 1.5");
    CHECK_EQ(b, "2.0");
    CHECK_EQ(c, "1.0e3");
    CHECK_EQ(d, "100");
    CHECK_EQ(e, "  NaN");
}

TEST_CASE("text widths count characters and cuts keep whole characters") {
    CHECK_EQ(text_width("abc"), uint64_t{3});
    CHECK_EQ(text_width("\xc3\xbc\xe6\x97\xa5\xf0\x9f\x98\x80"), uint64_t{3});  // ü 日 😀
    // The first two characters take 2 and 3 bytes; a cut counted in bytes would split them.
    CHECK_EQ(cut_chars("\xc3\xbc\xe6\x97\xa5x", 2), "\xc3\xbc\xe6\x97\xa5");
    CHECK_EQ(cut_chars("\xf0\x9f\x98\x80", 0), "");
    CHECK_EQ(cut_chars("ab", 5), "ab");
}

TEST_CASE("the footer gives the runtime in seconds and the QPU time") {
    Solution s = binary_rows({1});
    // From 10 s to 11 s plus 500000000 ns is 1.5 s.
    s.timing = Timing{{10, 0}, {11, 500000000}, 2.0};
    auto text = print_solution(s, PrintOptions{.show_metadata = MetadataPlacement::Hide});
    CHECK_EQ(text.value(), "x\n1\n\nTotal samples: 1\nTotal variables: 1\n\nTiming:\nTotal: 1.5s\nQPU: 2s");
    // An end before the start prints as 0s, not as a negative time, and without a QPU time that
    // line is left out.
    s.timing = Timing{{11, 0}, {10, 0}, std::nullopt};
    text = print_solution(s, PrintOptions{.show_metadata = MetadataPlacement::Hide});
    CHECK_EQ(text.value(), "x\n1\n\nTotal samples: 1\nTotal variables: 1\n\nTiming:\nTotal: 0s");
}

TEST_CASE("records whose lists disagree print a ValueError, never read past a list") {
    Solution s = binary_rows({1, 0});
    s.counts = {1};
    for (auto layout : {PrintLayout::Row, PrintLayout::Column}) {
        auto r = print_solution(s, PrintOptions{.layout = layout});
        CHECK(!r.ok());
        CHECK(r.error().cls == ExcClass::ValueError);
    }
    Solution names = binary_rows({1, 0});
    names.variable_names.clear();
    auto r = print_solution(names, PrintOptions{.layout = PrintLayout::Row});
    CHECK(!r.ok() && r.error().cls == ExcClass::ValueError);
    // a huge row count from decoded data is refused before anything is allocated for it
    Solution big = binary_rows({1});
    big.n_samples = uint64_t{1} << 62;
    CHECK(!order_rows_for_print(big).ok());
}

TEST_CASE("a column added by name takes the number of names as its id") {
    Solution s = binary_rows({1, 0});
    CHECK(add_column(s, VariableKey(std::string("z")), {0.0, 1.0}, Vtype::Binary).ok());
    CHECK_EQ(s.samples.size(), size_t{2});
    CHECK_EQ(s.samples[1].varid, VarId{1});
    CHECK(s.samples[1].kind() == Vtype::Binary);
    // 7.0 is no binary value; the size checks that follow show that neither a column nor a name is
    // left behind.
    auto bad = add_column(s, VariableKey(std::string("w")), {0.0, 7.0}, Vtype::Binary);
    CHECK(!bad.ok() && bad.error().cls == ExcClass::SampleColCreationError);
    CHECK_EQ(s.samples.size(), size_t{2});
    CHECK_EQ(s.variable_names.size(), size_t{2});
}

TEST_CASE("removing a name that has no column refuses and changes nothing") {
    Solution s = binary_rows({1});
    s.variable_names = {"x", "y"};
    // y is name 1 while only column 0 exists, so its index equals the column count. The name must
    // still be there after the refusal.
    auto r = remove_column_by_name(s, "y");
    CHECK(!r.ok());
    CHECK(r.error().cls == ExcClass::InternalPanicError);
    CHECK(r.error().msg.find("removal index (is 1) should be < len (is 1)") != std::string::npos);
    CHECK_EQ(s.variable_names.size(), size_t{2});
    CHECK(remove_column_by_name(s, "x").ok());
    CHECK_EQ(s.samples.size(), size_t{0});
}

TEST_CASE("removing many keys at once ends as removing them one by one") {
    // repeated names and keys, names without a column, variables live and removed
    SharedEnvironment env = new_environment();
    std::vector<VariableRef> vars;
    for (const char* n : {"a", "b", "c"}) vars.push_back(add_variable(env, n, Vtype::Binary, std::nullopt).unwrap());
    // Its reference stays in vars, so the keys drawn below may point to a removed variable.
    remove_variable(env, vars[2]);
    std::mt19937 rng(17);
    const std::vector<std::string> pool{"a", "b", "c", "d"};
    // n must be at least 1, since n - 1 would wrap around for zero.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 400; ++round) {
        Solution s;
        // fewer columns than names now and then, or one more
        const size_t width = pick(8), columns = pick(3) == 0 ? pick(width + 2) : width;
        for (size_t p = 0; p < width; ++p) s.variable_names.push_back(pool[pick(pool.size())]);
        for (size_t p = 0; p < columns; ++p)
            s.samples.push_back(SampleColumn{static_cast<VarId>(p), std::vector<uint8_t>{static_cast<uint8_t>(p)}});
        std::vector<VariableKey> keys;
        for (size_t k = pick(7); k > 0; --k) {
            if (pick(3) == 0)
                keys.push_back(vars[pick(vars.size())]);
            else
                keys.push_back(pool[pick(pool.size())]);
        }
        // The reference run stops at its first error and keeps what it removed before that; the
        // bulk call has to leave the same state.
        Solution one = s;
        std::optional<std::string> one_error;
        for (const auto& key : keys) {
            auto r = remove_column_by_key(one, key);
            if (!r.ok()) {
                one_error = r.error().msg;
                CHECK(r.error().cls == ExcClass::InternalPanicError);
                break;
            }
        }
        s.positions_of_names();  // an index made before is dropped
        auto r = remove_columns_by_keys(s, keys);
        CHECK_EQ(r.ok(), !one_error.has_value());
        if (one_error) {
            CHECK(r.error().cls == ExcClass::InternalPanicError);
            CHECK_EQ(r.error().msg, *one_error);
        }
        CHECK(s.variable_names == one.variable_names);
        CHECK(sample_columns_equal(s.samples, one.samples));
        // Position p bears the name itself, so the first position of that name cannot be greater;
        // an index kept from before the removal could break this.
        for (size_t p = 0; p < s.variable_names.size(); ++p)
            CHECK_EQ(s.positions_of_names().first(s.variable_names[p]) <= p, true);
    }
}

TEST_CASE("statistics over rows that lists do not share use the shorter list") {
    Solution s = binary_rows({0, 0, 0});
    s.obj_values = std::vector<double>{2.0, 4.0};
    s.counts = {1, 3, 5};
    // Only two rows have both a value and a count: (2*1 + 4*3) / (1 + 3) = 3.5.
    CHECK_EQ(solution_expectation_value(s, ValueSource::Obj).value(), 3.5);
    // False marks a violation: the rows hold one and two of them, so the highest is 2.
    s.constraints = FlagTable::from_rows({{false}, {true, false, false}});
    CHECK_EQ(solution_highest_constraint_violations(s).value().value(), uint64_t{2});
    s.feasible = std::vector<bool>{true};
    // The single flag pairs with the first count alone, which gives 1 / 1.
    CHECK_EQ(solution_feasibility_ratio(s).value(), 1.0);
    auto empty_cvar = solution_cvar(Solution{}, 0.5, ValueSource::Raw);
    CHECK(!empty_cvar.ok());
    CHECK_EQ(empty_cvar.error().msg, "Encountered error in computation: Field 'raw_energies' not evaluated.");
}
