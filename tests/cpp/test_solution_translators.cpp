/*
 * Checks the translators that turn sampler output into a Solution, from parsing keys and digits to
 * placing whole tables of values. The conversions run over a fresh environment whose live
 * variables fix the column order, whatever order the input uses. Bad input has two outcomes, and
 * the cases pin down which one applies: an error value with a class when names or widths do not
 * match the variables, and a Panic for positions, ids or counts that cannot be used.
 */
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "helpers.hpp"
#include "translator/solution/dwave_translator.hpp"
#include "translator/solution/ibm_translator.hpp"
#include "translator/solution/np_array_translator.hpp"
#include "translator/solution/qctrl_translator.hpp"
#include "utils/panic.hpp"

using namespace mv;
using namespace mv::translate;
using mvtest::var;

namespace {

// Only Panic is caught; another exception goes on to the test runner instead of being taken for
// the expected panic.
template <class F>
bool panics(F&& f) {
    try {
        f();
    } catch (const Panic&) {
        return true;
    }
    return false;
}

// Samples are stored by column, so this turns them into rows and widens each cell to double.
// Columns of different types can then be compared with plain literals.
std::vector<std::vector<double>> rows_of(const Solution& s) {
    std::vector<std::vector<double>> out(s.n_samples);
    for (uint64_t i = 0; i < s.n_samples; ++i)
        for (uint64_t j = 0; j < s.samples.size(); ++j) out[i].push_back(sample_value_as_f64(get_sample_cell(s, i, j)));
    return out;
}

}  // namespace

TEST_CASE("first_bracketed: the leftmost non-empty bracket pair") {
    struct Case {
        const char* key;
        std::optional<std::string> inner;
    };
    // The text may hold an opening bracket but no closing one. In x[]y[2] the empty pair is passed
    // over, and in x[[3] the match starts at the outer bracket, which leaves [3.
    const Case cases[] = {
        {"x[3]", "3"},      {"x[[3]", "[3"},  {"x[]y[2]", "2"}, {"x[1][0]", "1"}, {"[]]", std::nullopt},
        {"x[", std::nullopt}, {"x]3[", std::nullopt}, {"", std::nullopt}, {"[[]", "["},  {"a[b]c]", "b"},
    };
    for (const auto& c : cases) {
        auto got = first_bracketed(c.key);
        CHECK_EQ(got.has_value(), c.inner.has_value());
        if (got) CHECK_EQ(std::string(*got), *c.inner);
    }
}

TEST_CASE("parse_unsigned_decimal: one optional plus, ASCII digits, 64 bits") {
    // 2^64 - 1 is the largest value accepted; the list below begins with one more, which must be
    // refused and not wrap to 0.
    CHECK_EQ(parse_unsigned_decimal("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
    CHECK_EQ(parse_unsigned_decimal("+007").value(), uint64_t{7});
    for (const char* bad : {"18446744073709551616", "", "+", "++1", "-1", " 1", "1 ", "0x1", "1e3"})
        CHECK(!parse_unsigned_decimal(bad).has_value());
}

TEST_CASE("Q-CTRL decoding: later equal numbers win, digits and positions are checked") {
    KeyIndexMap m = collect_qctrl_key_indices({{"x[1]", 0}, {"x[0]", 1}, {"y[+1]", 2}});
    CHECK_EQ(m.size(), size_t{2});
    // x[1] and y[+1] both give the number 1, and the later value 2 stays; the text before the
    // bracket plays no part.
    CHECK_EQ(m.at(1), uint64_t{2});
    // Entry k takes the digit at the position mapped to k: 0 maps to 2, 1 to 0 and 2 to 1, so the
    // digits 9, 0, 7 come out as 7, 9, 0.
    CHECK((collect_qctrl_variable_order(collect_bitstring_digits("907"), {{0, 2}, {1, 0}, {2, 1}}) ==
           std::vector<uint64_t>{7, 9, 0}));
    CHECK(collect_qctrl_variable_order({}, {}).empty());
    // The slash comes just before 0 in ASCII, the nearest miss for a digit range test.
    CHECK(panics([] { collect_bitstring_digits("0/"); }));
    CHECK(panics([] { collect_qctrl_variable_order({1, 0}, {{0, 0}}); }));          // no entry for 1
    CHECK(panics([] { collect_qctrl_variable_order({1, 0}, {{0, 0}, {1, 2}}); }));  // position past the end
    CHECK(panics([] { collect_qctrl_key_indices({{"x[0]", 0}, {"x", 1}}); }));
}

TEST_CASE("np_arrays_to_solution: logical rows in either memory order, checked reads") {
    auto env = new_environment();
    var(env, "a");
    var(env, "i", Vtype::Integer);
    var(env, "r", Vtype::Real);
    const std::array<double, 6> c_order{1, 5, 0.5, 0, -3, 2.5};   // rows (1, 5, .5), (0, -3, 2.5)
    const std::array<double, 6> f_order{1, 0, 5, -3, 0.5, 2.5};  // the same table column-major
    // The index picks the energy, not the count: row 0 takes energies[1] = 7.0 and row 1 takes
    // energies[0] = -1.0, while the counts 4 and 6 stay in row order.
    const std::array<uint64_t, 2> idx{1, 0}, counts{4, 6};
    const std::array<double, 2> energies{-1.0, 7.0};
    for (const auto& [data, fortran] : {std::pair{c_order.data(), false}, std::pair{f_order.data(), true}}) {
        Solution s = np_arrays_to_solution({data, 2, 3, fortran}, idx, counts, energies, std::nullopt, env).unwrap();
        CHECK((rows_of(s) == std::vector<std::vector<double>>{{1, 5, 0.5}, {0, -3, 2.5}}));
        CHECK((s.counts == std::vector<uint64_t>{4, 6}));
        CHECK((*s.raw_energies == std::vector<double>{7.0, -1.0}));
    }
    // Index 2 is one past the two energies.
    const std::array<uint64_t, 2> far{0, 2};
    CHECK(panics([&] { (void)np_arrays_to_solution({c_order.data(), 2, 3}, far, counts, energies, std::nullopt, env); }));
    CHECK(panics([&] {
        (void)np_arrays_to_solution({c_order.data(), 2, 3}, idx, std::span(counts).first(1), energies, std::nullopt, env);
    }));
    // a width mismatch is an error value, and the counts are read before it
    auto r = np_arrays_to_solution({c_order.data(), 3, 2}, std::span(idx).first(2), counts, energies, std::nullopt, env);
    CHECK(!r.ok());
    CHECK(r.error().cls == ExcClass::SampleIncorrectLengthError);
}

TEST_CASE("dwave_samples_to_solution: unknown name before the length, negative count panics") {
    auto env = new_environment();
    var(env, "a");
    var(env, "b");
    const std::array<int64_t, 2> row{1, 0};
    const std::array<int64_t, 1> one{1}, negative{-1};
    const std::array<double, 1> e{0.5};
    // Two faults at once, three names for a width of two and one of them unknown; the unknown name
    // is the one reported.
    auto unknown = dwave_samples_to_solution({row.data(), 1, 2}, {"zz", "a", "b"}, one, e, std::nullopt, env);
    CHECK(unknown.error().cls == ExcClass::SampleUnexpectedVariableError);
    auto repeated = dwave_samples_to_solution({row.data(), 1, 2}, {"a", "a"}, one, e, std::nullopt, env);
    CHECK(repeated.error().cls == ExcClass::SampleIncorrectLengthError);
    CHECK(panics([&] { (void)dwave_samples_to_solution({row.data(), 1, 2}, {"b", "a"}, negative, e, std::nullopt, env); }));
    // The row is given as b, a and stored in environment order, so 1, 0 comes out as 0, 1.
    Solution s = dwave_samples_to_solution({row.data(), 1, 2}, {"b", "a"}, one, e, std::nullopt, env).unwrap();
    CHECK((rows_of(s) == std::vector<std::vector<double>>{{0, 1}}));
}

TEST_CASE("ibm_samples_to_solution: values placed by live position, dead ids panic") {
    auto env = new_environment();
    auto a = var(env, "a");
    auto b = var(env, "b");
    auto c = var(env, "c");
    remove_variable(env, b);
    // With b gone, c stands at live position 1 although two variables were made before it, so c =
    // 1, a = 0 becomes the row 0, 1. The third energy has no row and does not cause a failure.
    Solution s = ibm_samples_to_solution({{1, 0}, {0, 1}}, {c.id, a.id}, {1.0, 2.0, 3.0}, {5, 6}, std::nullopt, env).unwrap();
    CHECK((rows_of(s) == std::vector<std::vector<double>>{{0, 1}, {1, 0}}));
    CHECK((s.counts == std::vector<uint64_t>{5, 6}));
    CHECK(panics([&] { (void)ibm_samples_to_solution({{1, 0}}, {b.id, a.id}, {0.0}, {1}, std::nullopt, env); }));
    CHECK(panics([&] { (void)ibm_samples_to_solution({{1, 0}}, {a.id, 4000}, {0.0}, {1}, std::nullopt, env); }));
}
