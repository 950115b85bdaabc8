/*
 * Pins the text produced for floats, strings and composite values, by comparing it with exact
 * expected strings. Composite forms are built from the inside out: the caller formats each part
 * first and passes the finished text to a record, tuple, list or map call, which only adds names,
 * separators and layout. The plain formatter keeps the result on one line, while the pretty one
 * puts each part on its own line and indents whatever text it was handed. The float and string
 * functions are checked first because the later cases use their output as parts.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "check.hpp"
#include "utils/debug_fmt.hpp"

using namespace mv::dbg;
using namespace std::string_literals;

namespace {

// Pairs one value with both of its texts, since the two forms differ in when they add ".0" and
// whether they use an exponent.
struct FloatCase {
    double x;
    std::string debug;
    std::string display;
};

}  // namespace

TEST_CASE("float debug and display forms") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The debug form changes to an exponent at both ends of a range: 9999999999999998.0 is still
    // written out but 1e16 is not, and 0.0001 is written out but 0.00001 becomes 1e-5. The display
    // form spells out all digits, so 5e-324 needs 323 zeros after the point. The sign of zero is
    // kept, the sign of a NaN is dropped.
    const FloatCase cases[] = {
        {0.0, "0.0", "0"},
        {-0.0, "-0.0", "-0"},
        {1.0, "1.0", "1"},
        {3.0, "3.0", "3"},
        {10.0, "10.0", "10"},
        {100.0, "100.0", "100"},
        {0.5, "0.5", "0.5"},
        {-1.5, "-1.5", "-1.5"},
        {123.456, "123.456", "123.456"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {1e15, "1000000000000000.0", "1000000000000000"},
        {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
        {1e16, "1e16", "10000000000000000"},
        {-1e16, "-1e16", "-10000000000000000"},
        {1e20, "1e20", "100000000000000000000"},
        {1.2345e20, "1.2345e20", "123450000000000000000"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "1e-5", "0.00001"},
        {0.000015, "1.5e-5", "0.000015"},
        {-0.000015, "-1.5e-5", "-0.000015"},
        {1e-7, "1e-7", "0.0000001"},
        {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
        {1.7976931348623157e308, "1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
        {nan, "NaN", "NaN"},
        {-nan, "NaN", "NaN"},
        {inf, "inf", "inf"},
        {-inf, "-inf", "-inf"},
    };
    for (const auto& c : cases) {
        CHECK_EQ(float_debug(c.x), c.debug);
        CHECK_EQ(float_display(c.x), c.display);
    }
}

TEST_CASE("float forms read back exactly") {
    // The list includes the smallest subnormal and the smallest normal double, where a text with
    // too few digits would read back as a neighbouring value.
    const double xs[] = {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 6.02214076e23, 4.9406564584124654e-324, 2.2250738585072014e-308};
    auto read = [](const std::string& s) {
        double v = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), v);
        // The end pointer matters as much as the error code: from_chars succeeds on a valid
        // prefix, so trailing text that is not part of the number would otherwise go unnoticed.
        CHECK(res.ec == std::errc() && res.ptr == s.data() + s.size());
        return v;
    };
    for (double x : xs) {
        CHECK_EQ(read(float_debug(x)), x);
        CHECK_EQ(read(float_display(x)), x);
        CHECK_EQ(read(float_debug(-x)), -x);
    }
}

TEST_CASE("string debug form escapes") {
    // Inputs are std::string rather than char pointers so that a NUL can sit inside one; the s
    // suffix on that row keeps the length, where a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\nb", R"("a\nb")"},
        {"a\tb\rc", R"("a\tb\rc")"},
        {"nul\0end"s, R"("nul\0end")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {"<NN>", R"("<NN>")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"e\u0301", R"("e\u{301}")"},          // combining acute accent
        {"a\u200Db", R"("a\u{200d}b")"},       // zero-width joiner
        {"a\u00A0b", R"("a\u{a0}b")"},         // no-break space
        {"a\u3000b", R"("a\u{3000}b")"},       // ideographic space
        {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
        {"\uFEFF", R"("\u{feff}")"},           // format character
        {"\uE000", R"("\u{e000}")"},           // private use
        {"\u0378", R"("\u{378}")"},            // unassigned
        {"\u00E9t\u00E9", "\"\u00E9t\u00E9\""},
        {"\u65E5\u672C", "\"\u65E5\u672C\""},
        {"\U0001F600", "\"\U0001F600\""},
    };
    for (const auto& [in, want] : cases) CHECK_EQ(str_debug(in), want);
}

TEST_CASE("string debug form survives bytes that are not UTF-8") {
    // The literal is split because b is a hex digit and would be read as part of the \xff escape.
    CHECK_EQ(str_debug("a\xff" "b"), "\"a\uFFFDb\"");
    // These are the first two bytes of a three-byte sequence; the cut-off sequence yields one
    // replacement character, not one per byte.
    CHECK_EQ(str_debug("\xe6\x97"), "\"\uFFFD\"");
}

TEST_CASE("plain form of records, tuples, lists and maps") {
    const Fmt& f = kPlain;
    CHECK_EQ(f.record("VariableNotExistingErr", {}), "VariableNotExistingErr");
    CHECK_EQ(f.tuple("Unbounded", {}), "Unbounded");
    CHECK_EQ(f.tuple("VarId", {"3"}), "VarId(3)");
    CHECK_EQ(f.tuple("Pair", {"1", "2"}), "Pair(1, 2)");
    CHECK_EQ(f.some(f.some("2.5")), "Some(Some(2.5))");
    CHECK_EQ(f.list({}), "[]");
    CHECK_EQ(f.list({"true", "false"}), "[true, false]");
    CHECK_EQ(f.map({}), "{}");
    CHECK_EQ(f.map({{str_debug("x"), "VarId(0)"}, {str_debug("y"), "VarId(1)"}}), R"({"x": VarId(0), "y": VarId(1)})");
    CHECK_EQ(f.record("TranslationErr", {{"msg", str_debug("bad\nline")}}), R"(TranslationErr { msg: "bad\nline" })");
    // Display floats are passed in as field text, which is why the bounds read 0 and 1 rather than
    // 0.0 and 1.0.
    const std::string bounds = f.record("Bounds", {{"lower", float_display(0.0)}, {"upper", float_display(1.0)}});
    CHECK_EQ(f.record("Variable", {{"name", str_debug("x")}, {"vtype", "Binary"}, {"bounds", bounds}, {"env_id", "1"}}),
             R"(Variable { name: "x", vtype: Binary, bounds: Bounds { lower: 0, upper: 1 }, env_id: 1 })");
}

TEST_CASE("pretty form of small values") {
    const Fmt& f = kPretty;
    CHECK_EQ(f.record("Unit", {}), "Unit");
    CHECK_EQ(f.tuple("Binary", {}), "Binary");
    CHECK_EQ(f.list({}), "[]");
    CHECK_EQ(f.map({}), "{}");
    CHECK_EQ(f.some(float_debug(1.5)), "Some(\n    1.5,\n)");
    CHECK_EQ(f.list({"1", "2"}), "[\n    1,\n    2,\n]");
    // The inner text already spans three lines, and the outer record pads each of them by four
    // more spaces, so "true" moves from column four to column eight.
    CHECK_EQ(f.record("R", {{"feasible", f.some("true")}}), "R {\n    feasible: Some(\n        true,\n    ),\n}");
    // A line holding only a line feed is padded too.
    CHECK_EQ(f.list({"a\n\nb"}), "[\n    a\n    \n    b,\n]");
}

TEST_CASE("pretty form keeps a plain field on one line") {
    const std::string bounds = kPlain.record("Bounds", {{"lower", "0"}, {"upper", "1"}});
    const std::string var =
        kPlain.record("Variable", {{"name", str_debug("x")}, {"vtype", "Binary"}, {"bounds", bounds}, {"env_id", "1"}});
    // The argument contains no line feed, so the pretty tuple indents it as one line and does not
    // open up the braces inside it.
    CHECK_EQ(kPretty.tuple("Share", {var}),
             "Share(\n"
             "    Variable { name: \"x\", vtype: Binary, bounds: Bounds { lower: 0, upper: 1 }, env_id: 1 },\n"
             ")");
}

TEST_CASE("pretty form of an environment") {
    const Fmt& f = kPretty;
    const std::string bounds = f.record("Bounds", {{"lower", float_display(0.0)}, {"upper", float_display(1.0)}});
    const std::string var =
        f.record("Variable", {{"name", str_debug("x")}, {"vtype", "Binary"}, {"bounds", bounds}, {"env_id", "0"}});
    // Every enclosing call adds one level to the finished text: the name field gets four spaces
    // from Variable, four from the list and four from Environment, twelve in all. Empty lists stay
    // "[]" on the field's own line.
    const std::string env = f.record("Environment", {
                                                        {"id", "0"},
                                                        {"variables", f.list({var})},
                                                        {"variables_lookup", f.map({{str_debug("x"), f.tuple("VarId", {"0"})}})},
                                                        {"varcount", f.tuple("VarId", {"1"})},
                                                        {"ghost_vars", f.list({})},
                                                    });
    const std::string want =
        "Environment {\n"
        "    id: 0,\n"
        "    variables: [\n"
        "        Variable {\n"
        "            name: \"x\",\n"
        "            vtype: Binary,\n"
        "            bounds: Bounds {\n"
        "                lower: 0,\n"
        "                upper: 1,\n"
        "            },\n"
        "            env_id: 0,\n"
        "        },\n"
        "    ],\n"
        "    variables_lookup: {\n"
        "        \"x\": VarId(\n"
        "            0,\n"
        "        ),\n"
        "    },\n"
        "    varcount: VarId(\n"
        "        1,\n"
        "    ),\n"
        "    ghost_vars: [],\n"
        "}";
    CHECK_EQ(env, want);
}
