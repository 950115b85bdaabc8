/*
 * Exercises the LP text format in both directions: number texts, expressions, whole models and
 * files, mostly against expected texts written out in full. Expressions are also read along two
 * paths, one straight into a target and one through a tree that is evaluated afterwards, and the
 * results are compared field by field, variable ids included. Writer tests compare the exact
 * output and then read it back, since a written model must settle on one text. Small helpers turn
 * an expected success into its value and an expected failure into its message, and throw a test
 * failure when the outcome is the other one.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "check.hpp"
#include "reference_lp.hpp"
#include "core/constraints/collection.hpp"
#include "core/expression/expr_writer.hpp"
#include "core/model/model.hpp"
#include "translator/model/lp/exprtree.hpp"
#include "translator/model/lp/lexer.hpp"
#include "translator/model/lp/model_repr.hpp"
#include "translator/model/lp/number.hpp"
#include "translator/model/lp/reader.hpp"
#include "translator/model/lp/writer.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

using namespace mv;
using namespace mv::lp;
using mv::lp::ref::lp_type_section_ids;
using mv::lp::ref::wrap_tokens;

namespace {

// Throws a failure with the variable's name and the reason instead of just unwrapping, which tells
// apart the many calls made in loops. The type defaults to Real.
VariableRef var(const SharedEnvironment& env, const std::string& name, Vtype vt = Vtype::Real,
                std::optional<LazyBounds> b = std::nullopt) {
    auto r = add_variable(env, name, vt, b);
    if (!r.ok()) throw mvtest::Failure{"add_variable(" + name + ") failed: " + r.error().msg};
    return std::move(r).value();
}

// x, y, z real; b binary; s spin; n integer.
struct Ctx {
    SharedEnvironment env = new_environment();
    // Maps names to ids in env. It starts with the same six names as the environment, so the
    // parser finds the existing x; a name outside the table makes the reader create a new
    // variable.
    LpVariableTable table;
    Ctx() {
        // The order of this list fixes the ids. It is the same for each Ctx, which is what lets
        // signatures taken from two separate contexts be compared as text.
        for (auto [name, vt] : std::vector<std::pair<std::string, Vtype>>{
                 {"x", Vtype::Real}, {"y", Vtype::Real}, {"z", Vtype::Real}, {"b", Vtype::Binary},
                 {"s", Vtype::Spin}, {"n", Vtype::Integer}})
            table.insert(name, var(env, name, vt).id);
    }
    // Adds the text into a fresh zero expression. Blank text is accepted and leaves that zero,
    // unlike parse_lp_expression, which refuses empty text.
    Result<Expression> read(const std::string& text) {
        Expression e(env);
        auto r = parse_lp_expression_into(e, text, table);
        if (!r.ok()) return std::move(r).error();
        return e;
    }
};

// A translation failure's own text, without the class's prefix.
std::string err_text(const Error& e) {
    const std::string prefix = "error encountered during translation: ";
    return e.msg.starts_with(prefix) ? e.msg.substr(prefix.size()) : e.msg;
}

// Ends each element with a bar, so the lists {"ab"} and {"a", "b"} give different texts and a
// failed comparison prints whole lists.
template <class T>
std::string join(const std::vector<T>& v) {
    std::ostringstream os;
    for (const auto& x : v) os << x << "|";
    return os.str();
}

// A double as text, the sign and payload of a NaN included.
std::string bits_text(double x) {
    // number_text writes plain NaN for a NaN, which would hide a difference in its bits; the usual
    // quiet NaN comes out here as NaN<7ff8000000000000>.
    if (!std::isnan(x)) return number_text(x);
    char buf[32];
    std::snprintf(buf, sizeof buf, "NaN<%016llx>", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
    return buf;
}

// Every observable field of an expression, its numbers written by num.
template <class Num>
std::string fields_text(const Expression& e, Num num) {
    std::string s = "off=" + num(e.offset) + " lin=";
    for (const auto& l : e.linear.entries) s += std::to_string(l.id) + ":" + num(l.coef) + ",";
    s += " quad=";
    // An absent part and an empty one stay apart: without a quadratic part the text is "quad=",
    // with one that has no rows it is "quad=[]". The higher-order part below follows the same
    // rule, so two readers must agree on storage as well as on value.
    if (e.quadratic) {
        s += "[";
        for (const auto r : e.quadratic->rows()) {
            s += std::to_string(r.row) + "{";
            for (const auto& q : r.entries) s += std::to_string(q.col) + ":" + num(q.coef) + ",";
            s += "}";
        }
        s += "]";
    }
    s += " ho=";
    if (e.higher_order) {
        s += "[";
        for (size_t i = 0; i < e.higher_order->size(); ++i) {
            for (VarId v : e.higher_order->key(i)) s += std::to_string(v) + "-";
            s += ":" + num(e.higher_order->coef(i)) + ",";
        }
        s += "]";
    }
    // The length of the active set is written apart from its members, so two sets with the same
    // members but different lengths do not pass as equal.
    s += " active=" + std::to_string(e.active.len()) + "/";
    e.active.for_each([&](size_t i) { s += std::to_string(i) + ","; });
    s += " n=" + std::to_string(e.num_variables());
    return s;
}

std::string sig(const Expression& e) {
    return fields_text(e, [](double x) { return number_text(x); });
}

// The same with the bits of a NaN.
std::string exact_sig(const Expression& e) { return fields_text(e, bits_text); }

// The evaluation rules applied literally: recursion, one addition or
// product per node, no shortcuts.
Expression naive_eval(const LpExprTree& t, uint32_t i, LpVariableTable& table, const SharedEnvironment& env) {
    const LpNode& n = t.at(i);
    switch (n.kind) {
        // Adding to 0.0 turns a negative zero into a plain zero. The signatures would show the
        // difference, because number_text writes -0 and 0 differently.
        case LpNodeKind::Num: return Expression(env, 0.0 + n.num);
        case LpNodeKind::Var: return expression_from_variable(env, lookup_lp_variable(table, env, t.names[n.a]).unwrap(), 1.0);
        case LpNodeKind::UMinus: return scale_expression(naive_eval(t, n.a, table, env), -1.0);
        case LpNodeKind::Add:
        case LpNodeKind::Sub:
        case LpNodeKind::Mul: {
            // The left side must be evaluated before the right: looking up an unknown name creates
            // its variable, so the order of the calls decides the ids. Written as two arguments of
            // one call, the order would be up to the compiler.
            Expression l = naive_eval(t, n.a, table, env);
            Expression r = naive_eval(t, n.b, table, env);
            if (n.kind == LpNodeKind::Add) return add_expressions(l, r).unwrap();
            if (n.kind == LpNodeKind::Sub) return subtract_expressions(l, r).unwrap();
            return multiply_expressions(l, r).unwrap();
        }
        case LpNodeKind::Pow: {
            // Takes for granted that the base is a variable node and the exponent a number node.
            // The texts evaluated here have already passed the reader, which refuses other powers.
            VarId x = lookup_lp_variable(table, env, t.names[t.at(n.a).a]).unwrap();
            Expression e = expression_from_variable(env, x, 1.0);
            // Multiplies once for each c from 1 that is still below the exponent. For x ^ 2.5 that
            // is at c = 1 and c = 2, giving x * x * x; for x ^ 0 it is not at all, leaving x. It
            // suits small exponents: above 2^53 adding 1.0 no longer changes c and the loop would
            // not end.
            for (double c = 1.0; t.at(n.b).num > c; c += 1.0) e = multiply_expression_by_variable(e, VariableRef{env, x}).unwrap();
            return e;
        }
    }
    return Expression(env);
}

Model read_ok(const std::string& text) {
    auto r = read_lp_model(text);
    if (!r.ok()) throw mvtest::Failure{"read_lp_model failed: " + r.error().msg};
    return std::move(r).value();
}

// The reverse of read_ok: success is the failure here, and the text that was wrongly accepted is
// quoted. The message comes back without the shared prefix, so the tables below hold just the part
// that differs.
std::string read_err(const std::string& text) {
    auto r = read_lp_model(text);
    if (r.ok()) throw mvtest::Failure{"read_lp_model succeeded on: " + text};
    return err_text(r.error());
}

std::string write_ok(const Model& m) {
    auto r = write_lp_text(m);
    if (!r.ok()) throw mvtest::Failure{"write_lp_text failed: " + r.error().msg};
    return std::move(r).value();
}

std::string write_err(const Model& m) {
    auto r = write_lp_text(m);
    if (r.ok()) throw mvtest::Failure{"write_lp_text succeeded"};
    return err_text(r.error());
}

Bounds bounds_of(const Model& m, const std::string& name) {
    auto v = get_variable(m.environment, name);
    if (!v) throw mvtest::Failure{"no variable " + name};
    return *variable_bounds_by_ref(*v);
}
Vtype vtype_named(const Model& m, const std::string& name) {
    auto v = get_variable(m.environment, name);
    if (!v) throw mvtest::Failure{"no variable " + name};
    return *variable_vtype_by_ref(*v);
}
// A side without a bound prints as "unlimited", so a real variable with default bounds gives
// "0..unlimited".
std::string bounds_text(const Bounds& b) { return bound_to_text(b.lower) + ".." + bound_to_text(b.upper); }

// Index i counts constraints in the order they were added, starting at 0; an index past the end
// throws instead of reading outside the list.
const Constraint& constraint_at(const Model& m, size_t i) { return m.constraints.entries().at(i).second; }

}  // namespace

TEST_CASE("lp number texts are shortest positional decimals") {
    // Values are spelled out without an exponent, however long that gets: 5e-324, the smallest
    // positive double, needs 323 zeros after the point before its 5. Negative zero keeps its sign,
    // and NaN and the infinities are written as words.
    std::vector<std::pair<double, std::string>> cases = {
        {3.0, "3"}, {-2.0, "-2"}, {2.5, "2.5"}, {1e-7, "0.0000001"}, {1e20, "100000000000000000000"},
        {-0.0, "-0"}, {0.0, "0"}, {0.1, "0.1"}, {123.456, "123.456"}, {std::nan(""), "NaN"},
        {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {5e-324, "0." + std::string(323, '0') + "5"}};
    for (auto& [x, s] : cases) CHECK_EQ(number_text(x), s);
    // The largest finite double, the smallest normal one and two ordinary values, compared with
    // the library's other number printer because some of these digits are too long to list by
    // hand.
    for (double x : {1.7976931348623157e308, 2.2250738585072014e-308, 1.0 / 3.0, -123456789.125})
        CHECK_EQ(number_text(x), dbg::float_display(x));
}

TEST_CASE("lp float syntax: signs, exponents, infinities, refusals") {
    CHECK(*parse_float("+1.5") == 1.5);
    CHECK(*parse_float("-.5e1") == -5.0);
    CHECK(*parse_float("1.") == 1.0);
    CHECK(*parse_float("2E+3") == 2000.0);
    // A number too large or too small for a double is not an error: 1e999 becomes infinity and
    // 1e-999 becomes zero.
    CHECK(std::isinf(*parse_float("1e999")));
    CHECK(*parse_float("-1e999") < 0);
    CHECK(*parse_float("1e-999") == 0.0);
    CHECK(std::isinf(*parse_float("Infinity")));
    CHECK(std::isinf(*parse_float("-INF")));
    CHECK(std::isnan(*parse_float("nAn")));
    // The whole text must be one decimal number. A blank on either side, an exponent without
    // digits, a lone point or a word cut short such as "infin" makes the parse fail.
    for (std::string_view bad : {"", "0x10", "1,5", "1_000", ".", "e5", "1e", "1e+", " 1", "1 ", "--1", "1.2.3", "infin"})
        CHECK(!parse_float(bad));
}

TEST_CASE("lp expression parser: table of inputs") {
    // The wanted texts come from expression_to_string, so they show the value that was read and
    // not LP syntax. A power binds tighter than a minus sign: - x ^ 2 is -(x * x). Squares shrink
    // by type, b * b to b for a binary and s * s to 1 for a spin. A bracket group may be halved by
    // any spelling of 2, such as 2.00 or 2e0. In 2ex the e has no digits after it, so it starts
    // the name ex, while 1.5e2x is 150 times x.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"2 x + 3 y", "2 * x + 3 * y"},
        {"x y", "x * y"},
        {"2 (x + 1)", "2 * x + 2"},
        {"(x) (y)", "x * y"},
        {"[ 2 x * y ] / 2", "x * y"},
        {"[ 2 x * y ]", "2 * x * y"},
        {"[ x * y ]/2", "0.5 * x * y"},
        {"[ x ] / 2.0", "0.5 * x"},
        {"[x]/2.00 + y", "0.5 * x + y"},
        {"[ x ] / 2e0", "0.5 * x"},
        {"[ x ] / 2 y", "0.5 * x * y"},
        {"x ^ 2", "x * x"},
        {"b ^ 2", "b"},
        {"x ^ 3", "x * x * x"},
        {"x ^ 2.5", "x * x * x"},
        {"x ^ 0", "x"},
        {"s ^ 2", "1"},
        {"s ^ 3", "s"},
        {"b ^ 1e300", "b"},
        {"s ^ 1e300", "1"},
        {"- 2 x ^ 2", "-2 * x * x"},
        {"- x ^ 2", "-x * x"},
        {"[ - y^2 ]", "-y * y"},
        {"[ - y^2 ] / 2", "-0.5 * y * y"},
        {"- (x) ^ 3", "-x * x * x"},
        {"- y ^ 2 x", "-x * y * y"},
        {"- - x ^ 2", "x * x"},
        {"- b ^ 2", "-b"},
        {"3 - - x", "x + 3"},
        {"+ x", "x"},
        {"- (x + 1)", "-x - 1"},
        {"1e-05 x", "0.00001 * x"},
        {"2E+3", "2000"},
        {"1e5", "100000"},
        {"1.5e2x", "150 * x"},
        {"2ex", "2 * ex"},
        {".5 x + 1. y", "0.5 * x + y"},
        {"x [1]", "x"},
        {"2(x + y) + 3x", "5 * x + 2 * y"},
        {"2 [x] (y)", "2 * x * y"},
        {"1.5x", "1.5 * x"},
        {"[x].5", "0.5 * x"},
        {"2 3 x", "6 * x"},
        {"x - x", ""},
        {"x + 2 - 5", "x - 3"},
        {"n ^ 2 + 2 n", "n * n + 2 * n"},
        {"- 0", ""},
        {"  ", ""},
    };
    for (auto& [text, want] : cases) {
        // A new context for each row, so a variable created by one text, such as ex, is not
        // already known to the next.
        Ctx c;
        auto e = c.read(text);
        if (!e.ok()) throw mvtest::Failure{"'" + text + "' failed: " + e.error().msg};
        CHECK_EQ(expression_to_string(e.value()), want);
    }
}

TEST_CASE("lp expression parser: errors carry the parser's texts") {
    // An operator takes its right operand first. In "x +" the single x therefore serves as the
    // right one and the left is reported missing, while a lone "*" reports the right. After a
    // bracket group and a slash the whole number is read before it is compared with 2, so / 25 and
    // / 2.5 are refused and quoted in full instead of being taken as / 2 with something left over.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"(x", "unmatched '('"},
        {"x)", "unmatched ')'"},
        {"()", "empty expression"},
        {"*", "operator Mul: missing right operand"},
        {"x +", "operator Add: missing left operand"},
        {"* x", "operator Mul: missing left operand"},
        {"-", "unary minus: missing operand"},
        {"x\vy", "Unexpected character: \v"},
        {"x / 2", "Unexpected character: /"},
        {"_x", "Unexpected character: _"},
        {"x,y", "Unexpected character: ,"},
        {"1.2.3", "invalid number: 1.2.3"},
        {".", "invalid number: ."},
        {"- (x + 1) ^ 2", "Pow is only supported for Variable ^ Number"},
        {"- 2 ^ 2", "Pow is only supported for Variable ^ Number"},
        {"2 ^ 3", "Pow is only supported for Variable ^ Number"},
        {"x ^ y", "Pow is only supported for Variable ^ Number"},
        {"x ^ 1e300", "exponent too large: 1" + std::string(300, '0')},
        {"é", "variable creation failed: Variable names must start with an alphabetic character."},
        {"x(1) + x(2)", "cannot read 'x(': a name directly followed by '('"},
        {"2 x[1]", "cannot read 'x[': a name directly followed by '['"},
        {"x.1 + y", "cannot read 'x.': a name directly followed by '.'"},
        {"y + x1.5", "cannot read 'x1.': a name directly followed by '.'"},
        {"[ 2 ab(3) ]", "cannot read 'ab(': a name directly followed by '('"},
        {"[ x ] / 25", "cannot read '] / 25': a bracket group can only be divided by 2"},
        {"[ x ]/20 + y", "cannot read ']/20': a bracket group can only be divided by 2"},
        {"[ x ] / 2.5", "cannot read '] / 2.5': a bracket group can only be divided by 2"},
        {"[ x ] / .2", "cannot read '] / .2': a bracket group can only be divided by 2"},
        {"[ x ] / 2.0.0", "cannot read '] / 2.0.0': a bracket group can only be divided by 2"},
        {"[ x ] / x", "Unexpected character: /"},
    };
    for (auto& [text, want] : cases) {
        Ctx c;
        auto e = c.read(text);
        if (e.ok()) throw mvtest::Failure{"'" + text + "' was accepted"};
        CHECK_EQ(err_text(e.error()), want);
    }
    // Called directly, without the reader around it, the parser treats empty text as an error. A
    // lone plus sign ends the same way, as if nothing had been written.
    CHECK_EQ(err_text(parse_lp_expression("").error()), std::string("empty expression"));
    CHECK_EQ(err_text(parse_lp_expression("x y)").error()), std::string("unmatched ')'"));
    // Two operands side by side with a stray operator in between.
    CHECK_EQ(err_text(parse_lp_expression("+").error()), std::string("empty expression"));
}

TEST_CASE("lp expression parser: unknown names become real variables, reused") {
    Ctx c;
    auto e = c.read("w + 2 w").unwrap();
    CHECK_EQ(expression_to_string(e), std::string("3 * w"));
    auto w = get_variable(c.env, "w");
    CHECK(w.has_value());
    CHECK(*variable_vtype_by_ref(*w) == Vtype::Real);
    CHECK_EQ(bounds_text(*variable_bounds_by_ref(*w)), std::string("0..unlimited"));
    // The six variables of the context and w, which is created at its first use and found again at
    // its second.
    CHECK_EQ(num_variables(c.env), 7u);
}

TEST_CASE("lp expression parser: shortcuts give what the rules give") {
    std::vector<std::string> texts = {
        "2 x + 3 y - x", "0 x + 0 y", "- 0 x", "x - x + y", "[ 8 x * y + 2 z * z ] / 2 +  2 x + 3 y - 1.5 z + 0 n + 7",
        "1e999 x", "- 1e999 x + x", "3 b * b - b", "s * s + s", "[ x * y - x * y ] + z", "2 (x + y) (x - y)",
        "x ^ 2 - x * x", "- - - x", "b ^ 2 + b", "(x + y) - (x + y)", "n * n * n - n ^ 3 + 1", "0 + x", "- 0 + 0 z",
        "s ^ 2", "s ^ 4", "s ^ 3", "n ^ 3", "x ^ 5", "x ^ 2", "b ^ 7", "2 s ^ 2 + x",
    };
    // Long sums, in shuffled orders, through the accumulator path.
    std::mt19937 rng(7);
    // Coefficients run from -2 to 2, so zero terms and sums that cancel are common. About a third
    // of the terms get a second factor. The names q1 and q2 are unknown to the context, so
    // variables are also created in the middle of a sum.
    for (int k = 0; k < 30; ++k) {
        std::string t;
        int terms = 1 + static_cast<int>(rng() % 40);
        const char* names[] = {"x", "y", "z", "b", "s", "n", "q1", "q2"};
        for (int i = 0; i < terms; ++i) {
            if (i) t += rng() % 2 ? " + " : " - ";
            int c = static_cast<int>(rng() % 5) - 2;
            t += std::to_string(c) + " " + names[rng() % 8];
            if (rng() % 3 == 0) t += std::string(" * ") + names[rng() % 8];
        }
        texts.push_back(t);
    }
    for (const auto& text : texts) {
        Ctx fast, slow;
        auto e = fast.read(text).unwrap();
        LpExprTree tree = parse_lp_expression(text).unwrap();
        Expression target(slow.env);
        // The reader adds its result into a target, so the plain value is added into an empty
        // target too. Otherwise a difference left by that addition would look like a difference
        // between the two evaluations.
        add_assign_expression(target, naive_eval(tree, tree.root, slow.table, slow.env)).unwrap();
        if (sig(e) != sig(target)) throw mvtest::Failure{"'" + text + "'\n  fast: " + sig(e) + "\n  slow: " + sig(target)};
        // Direct evaluation too.
        Ctx fast2, slow2;
        // Now evaluate_lp_tree alone against the plain rules, with no addition afterwards that
        // could even out a difference. New contexts are needed because the first pair may already
        // have created variables.
        Expression d = evaluate_lp_tree(tree, fast2.table, fast2.env).unwrap();
        Expression n = naive_eval(tree, tree.root, slow2.table, slow2.env);
        if (sig(d) != sig(n)) throw mvtest::Failure{"eval '" + text + "'\n  fast: " + sig(d) + "\n  slow: " + sig(n)};
    }
}

namespace {

// The tree path: parse_lp_expression, evaluate_lp_tree, then the addition
// into the target; its value or its failure's text.
std::string tree_read(const std::string& text) {
    Ctx c;
    Expression target(c.env);
    // Blank text has to be caught here, because the tree parser refuses it while the one-pass
    // reader takes it as zero. Blank means any Unicode space, such as the no-break space among the
    // random parts. The loop has no step of its own, since next_char moves i forward.
    bool blank = true;
    for (size_t i = 0; i < text.size() && blank;)
        if (!is_unicode_space(static_cast<char32_t>(next_char(text, i)))) blank = false;
    if (!blank) {
        auto tree = parse_lp_expression(text);
        if (!tree.ok()) return "error: " + err_text(tree.error());
        auto e = evaluate_lp_tree(tree.value(), c.table, c.env);
        if (!e.ok()) return "error: " + err_text(e.error());
        add_assign_expression(target, e.value()).unwrap();
    }
    // The number of variables is part of the result, so a name that one path creates and the other
    // does not is noticed even when its terms have cancelled.
    return exact_sig(target) + " vars=" + std::to_string(c.env.lock_read()->variables.size());
}

// The one-pass reader on the same text, given whole or cut into pieces at
// blanks (the pieces are read joined by one blank).
std::string stream_read(const std::string& text, const std::vector<std::string_view>* pieces = nullptr) {
    Ctx c;
    Expression target(c.env);
    // The pieces are views into the text they were cut from, so that text has to stay alive and
    // unchanged during the call.
    auto r = pieces ? parse_lp_expression_into(target, std::span<const std::string_view>(*pieces), c.table)
                    : parse_lp_expression_into(target, text, c.table);
    if (!r.ok()) return "error: " + err_text(r.error());
    return exact_sig(target) + " vars=" + std::to_string(c.env.lock_read()->variables.size());
}

std::string random_expression(std::mt19937& rng) {
    // Parts are glued together as drawn, with a blank between them only when one is drawn. Tokens
    // can therefore run into each other: "1.5" followed by ".5" becomes the invalid number 1.5.5,
    // and "x" followed by "2" the name x2. Broken texts are wanted, since the failure messages of
    // both paths are compared too.
    static const char* parts[] = {
        "x", "y", "z", "b", "s", "n", "q", "w", "2", "0", "1.5", ".5", "3", "1e400", "1e-400", "+", "-", "*", "^",
        "(", ")", "[", "]", "] / 2", "]/2", "] / 3", " ", " ", " ", " + ", " - ", " * ", "x * y", "2 x", "- 3 y",
        "+ 4 x * z", "x ^ 2", "b ^ 3", "s ^ 2", "n * n", "\u00e9", "\t", "/", "_", "1.2.3", "x(", "\u00a0", "(x + y)",
        "0 x", "- - 2 z", "[ x * y + 2 y * y ] / 2", "1e999 b", "- 0", "x x", "2 ^ 3", "x ^ y", "x ^ -2", "x ^ 0",
    };
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) t += parts[rng() % (sizeof parts / sizeof *parts)];
    return t;
}

// Long sums: objective-like bracket groups halved or not, zero, infinite
// and cancelling coefficients, squares of every type.
std::string random_long_sum(std::mt19937& rng) {
    static const char* names[] = {"x", "y", "z", "b", "s", "n", "q1", "q2", "q3", "q4"};
    static const char* coefs[] = {"2", "0", "1.5", "1e400", "1e-400", "3", "0.1", "7"};
    auto term = [&](bool quad) {
        std::string t = coefs[rng() % 8];
        t += std::string(" ") + names[rng() % 10];
        if (quad) t += std::string(" * ") + names[rng() % 10];
        return t;
    };
    std::string t;
    if (rng() % 2) {
        // Present in about half of the texts: a group of 10 to 49 products, halved two times out
        // of three, and followed by a plus sign that needs something after it.
        t += "[ ";
        const int n = 10 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) t += (i ? (rng() % 3 ? " + " : " - ") : "") + term(true);
        t += rng() % 3 ? " ] / 2" : " ]";
        t += " + ";
    }
    if (rng() % 5 == 0) t += "- ";
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) t += (i ? (rng() % 3 ? " + " : " - ") : "") + term(rng() % 4 == 0);
    // Without this the text could end in a plus or minus sign, or be empty, when no plain terms
    // were drawn.
    if (n == 0) t += "1";
    // The second tail subtracts infinity from infinity, since 1e400 overflows, and so makes the
    // offset a NaN. This is a case where comparing the bits matters.
    if (rng() % 4 == 0) t += rng() % 2 ? " - 0" : " + 1e400 - 1e400";
    return t;
}

}  // namespace

TEST_CASE("lp expression reader in one pass: long sums and halved groups as the tree path") {
    std::mt19937 rng(4401);
    for (int k = 0; k < 4000; ++k) {
        std::string text = random_long_sum(rng);
        // Both results carry the bits of a NaN, so the one-pass reader has to do its additions in
        // a way that leaves the same sign and payload as the tree path.
        std::string want = tree_read(text), got = stream_read(text);
        if (got != want) throw mvtest::Failure{"'" + text + "'\n  one pass: " + got + "\n  tree:     " + want};
    }
}

TEST_CASE("lp expression reader in one pass: the tree path's values and failures") {
    std::mt19937 rng(44);
    for (int k = 0; k < 60000; ++k) {
        std::string text = random_expression(rng);
        std::string want = tree_read(text);
        std::string got = stream_read(text);
        if (got != want) throw mvtest::Failure{"'" + text + "'\n  one pass: " + got + "\n  tree:     " + want};
        // The same text in pieces cut at blanks.
        std::vector<std::string_view> cut;
        // Each blank becomes a cut with a chance of one in two. The blank itself is dropped,
        // because the reader puts one between pieces: "x + y" cut at its first blank gives "x" and
        // "+ y". Two cuts side by side leave an empty piece, and the last piece can be empty as
        // well, which must not change the result.
        size_t from = 0;
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == ' ' && rng() % 2) {
                cut.push_back(std::string_view(text).substr(from, i - from));
                from = i + 1;
            }
        cut.push_back(std::string_view(text).substr(from));
        got = stream_read(text, &cut);
        if (got != want) throw mvtest::Failure{"pieces of '" + text + "'\n  one pass: " + got + "\n  tree:     " + want};
    }
}

TEST_CASE("lp expression trees of any depth are walked without recursion") {
    std::string sum, neg, paren;
    // With 200000 levels, a walk that called itself for each level would be likely to run out of
    // stack. The count of minus signs is even, so the second text comes back to plain x.
    for (int i = 0; i < 200000; ++i) sum += "+ x ";
    for (int i = 0; i < 200000; ++i) neg += "- ";
    neg += "x";
    paren = std::string(100000, '(') + "x" + std::string(100000, ')');
    Ctx c;
    CHECK_EQ(expression_to_string(c.read(sum).unwrap()), std::string("200000 * x"));
    CHECK_EQ(expression_to_string(c.read(neg).unwrap()), std::string("x"));
    CHECK_EQ(expression_to_string(c.read(paren).unwrap()), std::string("x"));
    // A square bracket that is never closed is accepted, while an open round one is reported as
    // unmatched.
    std::string brackets = std::string(100000, '[') + "x";
    CHECK_EQ(expression_to_string(c.read(brackets).unwrap()), std::string("x"));
    LpExprTree t = parse_lp_expression(neg).unwrap();
    // Folding keeps the chain of signs: 200000 times "- " and then "x" makes 400001 characters.
    CHECK_EQ(render_expr_tree(fold_lp_tree(t)).size(), 400001u);
}

TEST_CASE("lp display path: rendered texts") {
    auto env = new_environment();
    auto x = var(env, "x"), y = var(env, "y"), z = var(env, "z");
    auto lin = [&](const VariableRef& v, double c) { return expression_from_variable(env, v.id, c); };
    // The steps of the display path in their order: split the expression into tree parts, fold the
    // constants in them, then print.
    auto render = [](const Expression& e) {
        LpTreeParts p = expression_to_lp_tree(e);
        fold_lp_tree_parts(p);
        return render_lp_tree_parts(p);
    };
    Expression e1 = lin(x, 3);
    add_assign_expression(e1, lin(y, 1)).unwrap();
    add_assign_expression(e1, lin(z, -2)).unwrap();
    e1.offset = 5;
    CHECK_EQ(render(e1), std::string("3 x + y - 2 z + 5"));
    Expression e2 = lin(x, 1);
    e2.offset = -4;
    CHECK_EQ(render(e2), std::string("x - 4"));
    Expression e3 = lin(x, 1);
    add_quadratic_term(e3, x.id, y.id, 1.0);
    // The first quadratic term follows the linear part without a blank before its sign; later
    // terms have one. The texts here pin that spacing exactly.
    CHECK_EQ(render(e3), std::string("x+ x * y"));
    Expression e4 = lin(x, 1);
    add_quadratic_term(e4, x.id, y.id, -2.0);
    CHECK_EQ(render(e4), std::string("x-2 x * y"));
    Expression e5(env);
    add_quadratic_term(e5, x.id, x.id, 2.0);
    CHECK_EQ(render(e5), std::string("2 x ^ 2"));
    CHECK_EQ(render(Expression(env)), std::string(""));
    CHECK_EQ(render(Expression(env, -3)), std::string("- 3"));
    Expression e6 = lin(x, 1);
    // The entry is stored by hand with the coefficient zero, so it exists without adding anything
    // to the value. It still shows up, as "+ 0".
    e6.quadratic.emplace();
    quadratic_coefficient_entry(*e6.quadratic, x.id, y.id) = 0.0;
    CHECK_EQ(render(e6), std::string("x+ 0"));
    // A coefficient of 1 is left out in front of a variable, but -1 is written with its digit.
    CHECK_EQ(render(lin(x, -1)), std::string("-1 x"));
    Expression e7(env);
    VarId k[3] = {x.id, y.id, z.id};
    add_higher_order_term(e7, k, 4.0);
    add_assign_expression(e7, lin(y, -1)).unwrap();
    CHECK_EQ(render(e7), std::string("-1 y+ 4 x * y * z"));
    // A tree with every node kind, rendered as built.
    LpExprTree t;
    // A negative number prints as a minus sign and its absolute value, so p minus the negation of
    // -3 shows three signs in a row. In b the negative constant stands first in the tree but is
    // printed last, as a subtraction. No parentheses are added around a sum under a product, so
    // the text does not show the tree's grouping.
    uint32_t a = t.binary(LpNodeKind::Sub, t.var("p"), t.unary(t.num(-3)));
    uint32_t b = t.binary(LpNodeKind::Add, t.num(-2), t.binary(LpNodeKind::Pow, t.var("q"), t.num(3)));
    t.root = t.binary(LpNodeKind::Add, a, t.binary(LpNodeKind::Mul, t.var("r"), b));
    CHECK_EQ(render_expr_tree(t), std::string("p - - - 3 + r * q ^ 3 - 2"));
    CHECK_EQ(render_expr_tree(fold_lp_tree(t)), std::string("p - - - 3 + r * q ^ 3 - 2"));
    LpExprTree f;
    // With no variable in it, the whole tree folds to one number: 1 times 2 to the power 10 is
    // 1024.
    f.root = f.binary(LpNodeKind::Mul, f.num(1), f.binary(LpNodeKind::Pow, f.num(2), f.num(10)));
    CHECK_EQ(render_expr_tree(fold_lp_tree(f)), std::string("1024"));
}

TEST_CASE("lp reader: sections, names, bounds and types") {
    // One text with the common forms of each section. Statements break across lines before and
    // after the comparison, keywords vary in case, type lists may or may not be indented, and
    // whatever follows End is skipped.
    Model m = read_ok(
        "\\ Model ignored\n"
        "\\ Problem name: Model shop\n"
        "\n"
        "Maximize\n"
        " obj: 3 x\n"
        " + 2 y\n"
        "Subject To\n"
        " c1: x + y\n"
        " <= 4\n"
        " c2:\n"
        " x - y >= -1\n"
        " c3: x + 2 <= 5\n"
        "Bounds\n"
        " x <= 5\n"
        " y >= 2\n"
        " 0 <= n <= 10\n"
        " f Free\n"
        " g = 3\n"
        " 1.5 <= h\n"
        " -inf <= k <= inf\n"
        "Binaries\n"
        " b\n"
        "Generals\n"
        "n m\n"
        "End\n"
        "this is ignored\n");
    // Both comment lines at the top could name the model; the "Problem name" line is the one that
    // counts here, and the word Model inside it belongs to the name.
    CHECK_EQ(m.name, std::string("Model shop"));
    CHECK(m.sense == Sense::Max);
    CHECK_EQ(expression_to_string(m.objective), std::string("3 * x + 2 * y"));
    CHECK_EQ(m.constraints.size(), 3u);
    CHECK_EQ(fmt_constraint(constraint_at(m, 0)), std::string("x + y <= 4"));
    CHECK_EQ(fmt_constraint(constraint_at(m, 1)), std::string("x - y >= -1"));
    // A constant on the left moves to the right side: x + 2 <= 5 is kept as x <= 3.
    CHECK_EQ(fmt_constraint(constraint_at(m, 2)), std::string("x <= 3"));
    CHECK_EQ(m.constraints.entries()[1].first, std::string("c2"));
    CHECK_EQ(bounds_text(bounds_of(m, "x")), std::string("0..5"));
    CHECK_EQ(bounds_text(bounds_of(m, "y")), std::string("2..unlimited"));
    CHECK_EQ(bounds_text(bounds_of(m, "n")), std::string("0..10"));
    CHECK_EQ(bounds_text(bounds_of(m, "f")), std::string("unlimited..unlimited"));
    CHECK_EQ(bounds_text(bounds_of(m, "g")), std::string("3..3"));
    CHECK_EQ(bounds_text(bounds_of(m, "h")), std::string("1.5..unlimited"));
    CHECK_EQ(bounds_text(bounds_of(m, "k")), std::string("unlimited..unlimited"));
    // Named in the Generals section alone, m gets the default bounds.
    CHECK_EQ(bounds_text(bounds_of(m, "m")), std::string("0..unlimited"));
    CHECK(vtype_named(m, "b") == Vtype::Binary);
    CHECK(vtype_named(m, "n") == Vtype::Integer);
    CHECK(vtype_named(m, "m") == Vtype::Integer);
    CHECK(vtype_named(m, "f") == Vtype::Real);
    // Created in the order their names first stand in the text.
    CHECK_EQ(join(live_variable_names(m.environment)), join(std::vector<std::string>{"x", "y", "n", "f", "g", "h", "k", "b", "m"}));
}

TEST_CASE("lp reader: headers are whole words; text after a header is content") {
    // The names staff, end_c and staff_day begin with the letters of a keyword but are whole words
    // of their own, so they open no section even at the start of a line. Two blanks inside SUBJECT
    // TO do no harm, and the rest of a header line already belongs to its section.
    Model m = read_ok(
        "MINIMIZE obj: x + y\n"
        "SUBJECT  TO stock: x <= 3\n"
        "end_c: y <= 1\n"
        "staff: x + y >= 1\n"
        "BOUNDS\n"
        "bin\n"
        "staff_day\n"
        "end\n");
    CHECK(m.sense == Sense::Min);
    CHECK_EQ(expression_to_string(m.objective), std::string("x + y"));
    CHECK_EQ(m.constraints.size(), 3u);
    CHECK_EQ(m.constraints.entries()[1].first, std::string("end_c"));
    CHECK(vtype_named(m, "staff_day") == Vtype::Binary);
    // Unlike Minimize followed by MINIMUM, this text is not refused for a second objective and y
    // alone is kept, so what stands above min does not count as an objective.
    Model n = read_ok("Minimise\n x\nmin\n y\n");
    CHECK_EQ(expression_to_string(n.objective), std::string("y"));
    CHECK_EQ(read_ok("\\ Model\nmax\n x\n").name, std::string(""));
    CHECK_EQ(read_ok("min\n x\n").name, std::string("unnamed"));
    Model crlf = read_ok("min\r\n x +\r\n y\r\nst\r\n c: x <= 1\r\nend");
    CHECK_EQ(expression_to_string(crlf.objective), std::string("x + y"));
    // Continuation lines are joined with a blank.
    Model split = read_ok("min\n obj: 2 x +14.461\n e29\nst\n c: +14.461\n e29 <= 1\n");
    // Joined without the blank, 14.461 and e29 would run together into the single number
    // 14.461e29.
    CHECK_EQ(expression_to_string(split.objective), std::string("2 * x + 14.461 * e29"));
    CHECK_EQ(fmt_constraint(constraint_at(split, 0)), std::string("14.461 * e29 <= 1"));
    // Blank objective and left side read as zero.
    Model blank = read_ok("min\nst\n c0:  <= 5\n");
    CHECK_EQ(expression_to_string(blank.objective), std::string(""));
    CHECK_EQ(fmt_constraint(constraint_at(blank, 0)), std::string(" <= 5"));
    // A repeated header continues its section.
    Model again = read_ok(
        "min\n x\nst\n a: x <= 1\nst\n b: x <= 2\nbounds\n x <= 1\n y >= 1\nbounds\n y <= 2\n x >= -1\n"
        "bin\n p\nbin\n q\ngen\n n\nbounds\n n <= 3\ngen\n m\n");
    CHECK_EQ(again.constraints.size(), 2u);
    CHECK(vtype_named(again, "p") == Vtype::Binary);
    CHECK(vtype_named(again, "q") == Vtype::Binary);
    CHECK(vtype_named(again, "n") == Vtype::Integer);
    CHECK(vtype_named(again, "m") == Vtype::Integer);
    CHECK_EQ(bounds_text(bounds_of(again, "x")), std::string("-1..1"));
    CHECK_EQ(bounds_text(bounds_of(again, "y")), std::string("1..2"));
    // The type was declared before the bound was given. The order of these sections does not
    // matter, and the lower side keeps its default of 0.
    CHECK_EQ(bounds_text(bounds_of(again, "n")), std::string("0..3"));
    // A bounds line sets the sides it names; a later line for a side replaces the earlier.
    Model later = read_ok("min\n x\nbounds\n x >= 1\n x <= 5\n y <= 5\n 2 <= y\n y >= 3\n z <= 8\n z free\n");
    CHECK_EQ(bounds_text(bounds_of(later, "x")), std::string("1..5"));
    CHECK_EQ(bounds_text(bounds_of(later, "y")), std::string("3..5"));
    // "free" drops the lower side only.
    CHECK_EQ(bounds_text(bounds_of(later, "z")), std::string("unlimited..8"));
    // A listed binary's bounds: both 0 and 1 keep it binary, one of them fixes an integer there.
    Model fixed = read_ok("min\n x\nbounds\n 0 <= p <= 0\n q >= 0.5\n r free\nbinaries\n p q r\n");
    // The range 0 to 0 holds 0 but not 1, so p becomes an integer fixed at 0. For q, 0.5 and above
    // leaves just 1. A free r allows both values and stays binary.
    CHECK(vtype_named(fixed, "p") == Vtype::Integer);
    CHECK_EQ(bounds_text(bounds_of(fixed, "p")), std::string("0..0"));
    CHECK(vtype_named(fixed, "q") == Vtype::Integer);
    CHECK_EQ(bounds_text(bounds_of(fixed, "q")), std::string("1..1"));
    CHECK(vtype_named(fixed, "r") == Vtype::Binary);
    Model ints = read_ok("min\n x\nbounds\n x <= 4\nIntegers x\nintegers_n\n");
    CHECK(vtype_named(ints, "x") == Vtype::Integer);
    CHECK(vtype_named(ints, "integers_n") == Vtype::Integer);
    Model binb = read_ok("min\n x\nbounds\n x <= 5\n 0 <= n <= 7\nbinary\n x\ngeneral\n n\n");
    // An upper bound of 5 still allows both 0 and 1, so x is a plain binary.
    CHECK(vtype_named(binb, "x") == Vtype::Binary);
    CHECK_EQ(bounds_text(bounds_of(binb, "n")), std::string("0..7"));
}

TEST_CASE("lp reader: error texts") {
    // Messages quote the text as written, so some show how a line was split. "x == 3" is cut at
    // the first equals sign, leaving "= 3" as the right side, and "3 <= x" fails because the right
    // side of a constraint must be a number. A name such as info is refused for its first three
    // letters. Both signs of a double bound must point the same way. A sign left at a line end is
    // joined with the next line and gives "- -1".
    std::vector<std::pair<std::string, std::string>> cases = {
        {"min\n x\nmax\n y\n", "cannot have multiple objectives in model: second objective header 'max'"},
        {"Minimize\n x\nMINIMUM obj: y\n", "cannot have multiple objectives in model: second objective header 'MINIMUM'"},
        {"max\n x\nst\n c: x <= 1\nMaximize\n y\n",
         "cannot have multiple objectives in model: second objective header 'Maximize'"},
        {"model.lp", "must have an objective in model"},
        {"", "must have an objective in model"},
        {"min\n x\nbin\n x\ngen\n x\n", "variable creation failed: variable 'x' already exists"},
        {"min\n x\nbin\n x x\n", "variable creation failed: variable 'x' already exists"},
        {"min\n x\nst\n c1: x < 3\n", "malformed constraint: c1"},
        {"min\n x\nst\n c1: 3 <= x\n", "cannot convert rhs to f64: x"},
        {"min\n x\nst\n c1: x == 3\n", "cannot convert rhs to f64: = 3"},
        {"min\n x\nst\n 1c: x <= 3\n", "constraint names must start with an alphabetical character, is 1"},
        {"min\n x\nst\n info: x <= 3\n", "constraint names cannot start with one of 'inf, nan', is info"},
        {"min\n x\nst\n c: x <= 3\n c: x <= 4\n", "duplicate constraint name used: c"},
        {"min\n x\nst\n x + y <= 4\n", "constraint without a name: x + y <= 4"},
        {"min\n x\nbounds\n x\n", "malformed bound: x"},
        {"min\n x\nbounds\n x=<3\n", "malformed bound: x=<3"},
        {"min\n x\nbounds\n 5 >= x <= 0\n", "malformed bound: 5 >= x <= 0"},
        {"min\n x\nbounds\n x >= y\n", "malformed bound: x >= y"},
        {"min\n x\nbounds\n y<x\n", "malformed bound: y<x"},
        // words apart by white space are read first: a name holding "=" is the name rule's to refuse
        {"min\n x\nbounds\n a=b <= 3\n",
         "variable creation failed: Variable names must only contain alphanumeric characters or '_' or ','."},
        {"min\n x\nbounds\nfree\n", "malformed bound: free"},
        {"min\n x\nbounds\n free\n", "section keyword on an indented line: free"},
        {"min\n x\nst\n c: x <= - -1\n", "cannot convert rhs to f64: - -1"},
        {"min\n x\nst\n c: x <= -\n -1\n", "cannot convert rhs to f64: - -1"},
        {"min\n x\nst\n c: x <= 1 -\n", "cannot convert rhs to f64: 1 -"},
        {"min\n x\nbounds\n 3 <= 5\n", "variable creation failed: Variable names must start with an alphabetic character."},
        {"min\n x\nbounds\n x >= 1\n x <= 0.5\nbinary\n x\n", "bounds of binary variable 'x' allow neither 0 nor 1"},
        {"min\n x (\n", "unmatched '('"},
        {"min\n x\nsemi\n x\n", "cannot read semi-continuous variables into a model: x"},
        {"min\n x\nSOS\n s1: S1:: x:1\n", "cannot read SOS sets into a model: s1: S1:: x:1"},
        {"min\n x\xff\n", "stream did not contain valid UTF-8"},
    };
    for (auto& [text, want] : cases) CHECK_EQ(read_err(text), want);
}

TEST_CASE("lp reader: bound and row forms other readers take") {
    Model m = read_ok(
        "min\n x + y\nst.\n c: x\t+\t2 y >= - 1\n d: x +\ty <=\t+ 4\n e: x<=-\n 2.5\n"
        "bounds\n 3 >= a\n 3 >= b >= -1\n 3 = c\n d<=3\n -1<=e<=4\n f>=-2\n g=7\n inf >= h\n -inf<=k<=inf\nend\n");
    // The minus sign may stand apart from its number, and for constraint e it even ends the line
    // before 2.5.
    CHECK_EQ(fmt_constraint(constraint_at(m, 0)), std::string("x + 2 * y >= -1"));
    CHECK_EQ(fmt_constraint(constraint_at(m, 1)), std::string("x + y <= 4"));
    CHECK_EQ(fmt_constraint(constraint_at(m, 2)), std::string("x <= -2.5"));
    // Written with the value first, the sides swap: 3 >= b >= -1 gives -1 to 3. Giving one side
    // leaves the other at its default, so d has 0 below, and "inf >= h" changes nothing.
    const std::pair<const char*, const char*> bounds[] = {{"a", "0..3"},  {"b", "-1..3"}, {"c", "3..3"},
                                                          {"d", "0..3"},  {"e", "-1..4"}, {"f", "-2..unlimited"},
                                                          {"g", "7..7"},  {"h", "0..unlimited"},
                                                          {"k", "unlimited..unlimited"}};
    for (auto [name, want] : bounds) CHECK_EQ(bounds_text(bounds_of(m, name)), std::string(want));
    // a value first on the wrong side of an infinity is refused as the other order is
    CHECK_EQ(read_err("min\n x\nbounds\n -inf >= x\n"), std::string("infinite bound on the wrong side: -inf >= x"));
    CHECK_EQ(read_err("min\n x\nbounds\n -inf >= x >= 0\n"),
             std::string("infinite bound on the wrong side: -inf >= x >= 0"));
}

TEST_CASE("lp reader: section keywords on indented lines and as names are refused") {
    // Two rules are checked. An indented line may not begin with a section keyword, and a reserved
    // word may not serve as a variable name elsewhere. Upper and lower case make no difference,
    // but the message repeats the word as it was typed.
    const std::pair<const char*, const char*> cases[] = {
        {"MAX\n BOUNDS\nEnd", "section keyword on an indented line: BOUNDS"},
        {"min\n\t-7137.4e-2\n\tEnd", "section keyword on an indented line: End"},
        {"Minimize\n subject to\nEnd", "section keyword on an indented line: subject to"},
        {"subject to\n\tC2:100E-1 L9 +\nP8<=-64E-1\nGeneral\n Binary\n\tP8\nEND",
         "section keyword on an indented line: Binary"},
        {"minimize\r\nintEgErs\r\n bounds\r\ndf4ckt free\r\nEnd", "section keyword on an indented line: bounds"},
        {"min\n x\n st.\n", "section keyword on an indented line: st."},
        {"min\n x\n  S.T.\n", "section keyword on an indented line: S.T."},
        {"min\n x\n semi-continuous\n", "section keyword on an indented line: semi-continuous"},
        {"min\n x\n end+y\n", "section keyword on an indented line: end+y"},
        {" minimise\n x\n", "section keyword on an indented line: minimise"},
        {"min\n x\nst\n c: x\n inf <= 1\n", "keyword used as a variable name: inf"},
        {"min\n x + free\n", "keyword used as a variable name: free"},
        {"min\n x\nst\n c: x + 2 Int <= 1\n", "keyword used as a variable name: Int"},
        {"min\n x\ngen\n x NaN\n", "keyword used as a variable name: NaN"},
        {"min\n x\nbounds\n 0 <= Sos <= 4\n", "keyword used as a variable name: Sos"},
    };
    for (auto [text, want] : cases) CHECK_EQ(read_err(text), std::string(want));
    // labels, names that only begin like keywords, and numbers where a line may begin with one
    Model m = read_ok("min\n end: x + stock + endx\nst\n bounds: x <= 1\n c: x <=\n inf\nbounds\n infinity >= x\n");
    // The word end is allowed here because the colon after it makes it a label.
    CHECK_EQ(expression_to_string(m.objective), std::string("x + stock + endx"));
    CHECK_EQ(m.constraints.entries()[0].first, std::string("bounds"));
    // An upper limit of infinity is no limit, so x keeps the default bounds.
    CHECK_EQ(bounds_text(bounds_of(m, "x")), std::string("0..unlimited"));
}

TEST_CASE("lp writer: exact text of a model with every kind of term, type, bound and constraint") {
    Model m = new_model(std::string("demo"), 0);
    auto& env = m.environment;
    auto x = var(env, "x", Vtype::Binary);
    auto y = var(env, "y", Vtype::Integer, LazyBounds{Bound::of(0), Bound::of(10)});
    auto z = var(env, "z", Vtype::Real, LazyBounds{Bound::of(-5), Bound::none()});
    // Unbounded on both sides and used by a constraint but not by the objective, which the writer
    // answers with a "w free" line and a term "0 w".
    auto w = var(env, "w", Vtype::Real, LazyBounds{Bound::none(), Bound::none()});
    auto lin = [&](const VariableRef& v, double c) { return expression_from_variable(env, v.id, c); };
    Expression& o = m.objective;
    add_assign_expression(o, lin(x, 2)).unwrap();
    add_assign_expression(o, lin(y, 3)).unwrap();
    add_assign_expression(o, lin(z, -1.5)).unwrap();
    // The objective's products are written doubled inside "[ ] / 2", so this 4 appears as 8 and
    // the square below, with coefficient 1, as 2.
    add_quadratic_term(o, x.id, y.id, 4);
    add_quadratic_term(o, z.id, z.id, 1);
    o.offset = 7;
    Expression c1 = lin(x, 1);
    add_assign_expression(c1, lin(y, 1)).unwrap();
    insert_constraint(m.constraints, new_constraint(c1, Comparator::Le, std::string("cap"), 5).unwrap()).unwrap();
    Expression c2 = lin(y, 1);
    add_assign_expression(c2, lin(z, -1)).unwrap();
    add_assign_expression(c2, lin(w, 1)).unwrap();
    insert_constraint(m.constraints, new_constraint(c2, Comparator::Ge, std::nullopt, -2).unwrap()).unwrap();
    // The second constraint has no name of its own and is written as c1, after its position
    // counted from 0. Binary x gets no bounds line, since its type section says enough.
    const std::string want =
        "\\ Model demo\n"
        "\\ Problem name: demo\n"
        "\n"
        "Minimize\n"
        " [ 8 x * y + 2 z * z ] / 2 +  2 x + 3 y - 1.5 z + 0 w + 7\n"
        "Subject To\n"
        " cap: 1 x + 1 y <= 5\n"
        " c1: 1 y - 1 z + 1 w >= -2\n"
        "Bounds\n"
        " 0 <= y <= 10\n"
        " z >= -5\n"
        " w free\n"
        "Binaries\n"
        "x\n"
        "Generals\n"
        "y\n"
        "End\n";
    CHECK_EQ(write_ok(m), want);
    // It reads back with the same names, types, bounds and terms (the ids of
    // variables follow the text: bounds lines first, then the type sections).
    Model back = read_ok(want);
    CHECK_EQ(join(live_variable_names(back.environment)), join(std::vector<std::string>{"y", "z", "w", "x"}));
    // The ids now follow the text, so y comes before x, and the product is printed as y * x
    // instead of x * y.
    CHECK_EQ(fmt_model(back), "Model: demo\nMinimize\n  4 * y * x + z * z + 3 * y - 1.5 * z + 2 * x + 7\nSubject To\n"
                              "  cap: y + x <= 5\n  c1: y - z + w >= -2\nBounds\n  0 <= y <= 10\n  -5 <= z\n"
                              "  w unbounded\nBinary\n  x\nInteger\n  y\nReal\n  z w");
    // The new ids change the order of terms, so this text is not compared with the first one. From
    // here on, reading and writing again must change nothing.
    std::string again = write_ok(back);
    CHECK_EQ(write_ok(read_ok(again)), again);
}

TEST_CASE("lp writer: empty model, constants, left-hand quadratics, upper-only bounds") {
    Model e = new_model(std::nullopt, 0);
    // The section headers are written even when there is nothing under them, and a model without a
    // name is called "unnamed".
    CHECK_EQ(write_ok(e), std::string("\\ Model unnamed\n\\ Problem name: unnamed\n\nMinimize\n\nSubject To\n\nBounds\n\n\nEnd\n"));
    Model m = new_model(std::string("q"), 1);
    // Written as "-inf <= y <= 2.5" below: a plain "y <= 2.5" would be read back with the default
    // lower bound of 0.
    auto x = var(m.environment, "x"), y = var(m.environment, "y", Vtype::Real, LazyBounds{Bound::none(), Bound::of(2.5)});
    // The objective has no variables, but the constraint uses x and y, so both appear in it with a
    // zero coefficient.
    m.objective.offset = 5;
    Expression l = expression_from_variable(m.environment, x.id, 1);
    // In a constraint the bracket group is not halved, so the coefficient is written as it is, 1
    // and not 2.
    add_quadratic_term(l, x.id, y.id, 1);
    insert_constraint(m.constraints, new_constraint(l, Comparator::Le, std::nullopt, 1).unwrap()).unwrap();
    // An empty left side is written as nothing before the comparison sign and reads back as zero.
    insert_constraint(m.constraints, new_constraint(Expression(m.environment), Comparator::Eq, std::nullopt, -0.5).unwrap())
        .unwrap();
    CHECK_EQ(write_ok(m), std::string("\\ Model q\n\\ Problem name: q\n\nMaximize\n + 0 x + 0 y + 5\nSubject To\n"
                                      " c0: [ 1 x * y ] +  1 x <= 1\n c1:  = -0.5\nBounds\n x >= 0\n -inf <= y <= 2.5\n\nEnd\n"));
    Model back = read_ok(write_ok(m));
    CHECK_EQ(bounds_text(bounds_of(back, "y")), std::string("unlimited..2.5"));
    CHECK_EQ(write_ok(back), write_ok(m));
}

TEST_CASE("lp writer: wrapping of the objective and of the type sections") {
    // "aaaa bb" is exactly 7 characters and still fits; adding "cc" would make 10, so it starts a
    // new line.
    CHECK_EQ(join(wrap_tokens({"aaaa", "bb", "cc"}, 7)), join(std::vector<std::string>{"aaaa bb", "cc"}));
    // A token longer than the width is never cut but gets a line to itself.
    CHECK_EQ(join(wrap_tokens({std::string(10, 'a'), "b"}, 5)), join(std::vector<std::string>{std::string(10, 'a'), "b"}));
    // The ids of the first list come first in their own order, then the ids of the second that
    // have not been given yet: 2 and 0 here.
    CHECK_EQ(join(lp_type_section_ids({3, 1}, {1, 2, 3, 0})), join(std::vector<VarId>{3, 1, 2, 0}));
    Model m = new_model(std::string("wrap"), 0);
    std::string obj_want = " ";
    size_t cur = 0;
    std::vector<std::string> toks;
    for (int i = 0; i < 30; ++i) {
        std::string name = "var_" + std::to_string(i);
        auto v = var(m.environment, name, Vtype::Binary);
        add_assign_expression(m.objective, expression_from_variable(m.environment, v.id, i % 2 ? -1.25 : 3)).unwrap();
        // The sign is glued to its number, because the writer's wrapping counts terms in this
        // form. The first term has no plus sign.
        toks.push_back((i == 0 ? "" : (i % 2 ? "" : "+")) + std::string(i % 2 ? "-1.25 " : "3 ") + name);
    }
    // Longer than the wrapping width of 88, so it needs a line of its own in the objective and in
    // the type section.
    std::string longname(90, 'q');
    auto q = var(m.environment, longname, Vtype::Binary);
    add_assign_expression(m.objective, expression_from_variable(m.environment, q.id, 1)).unwrap();
    toks.push_back("+1 " + longname);
    (void)cur;
    std::string objective;
    // Lines are filled to 88 characters first and get a blank after each sign afterwards, so a
    // finished line can be longer than 88.
    for (const auto& line : wrap_tokens(toks, 88)) {
        std::string spaced;
        for (char c : line) {
            spaced += c;
            if (c == '+' || c == '-') spaced += ' ';
        }
        objective += " " + spaced + "\n";
    }
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back("var_" + std::to_string(i));
    names.push_back(longname);
    std::string bins;
    for (const auto& line : wrap_tokens(names, 88)) bins += line + "\n";
    std::string text = write_ok(m);
    CHECK_EQ(text, "\\ Model wrap\n\\ Problem name: wrap\n\nMinimize\n" + objective + "Subject To\n\nBounds\n\nBinaries\n" +
                       bins + "\nEnd\n");
    CHECK(text.find("\n" + longname + "\n") != std::string::npos);
    CHECK_EQ(write_ok(read_ok(text)), text);
}

TEST_CASE("lp writer: refusals in the order the text is written") {
    {
        Model m = new_model(std::nullopt, 0);
        auto x = var(m.environment, "x"), y = var(m.environment, "y"), z = var(m.environment, "z");
        var(m.environment, "s", Vtype::Spin);
        VarId k[3] = {x.id, y.id, z.id};
        // The spin variable is already there too, but the higher-order term is reported first; the
        // spin is reported once the objective has been emptied.
        add_higher_order_term(m.objective, k, 1.0);
        CHECK_EQ(write_err(m), std::string("cannot create an LP file from a model with higher order terms"));
        m.objective = Expression(m.environment);
        CHECK_EQ(write_err(m), std::string("LP files cannot contain variables of type SPIN"));
    }
    Model m = new_model(std::string("a\nb"), 0);
    CHECK_EQ(write_err(m), std::string("LP files cannot carry a model name with a line break"));
    m.name = "ok";
    auto x = var(m.environment, "x");
    m.objective = expression_from_variable(m.environment, x.id, std::nan(""));
    CHECK_EQ(write_err(m), std::string("LP files cannot carry the coefficient NaN"));
    m.objective = Expression(m.environment, HUGE_VAL);
    CHECK_EQ(write_err(m), std::string("LP files cannot carry the coefficient inf"));
    m.objective = Expression(m.environment);
    // The comma is legal in a variable name but the LP parser does not read it, so the writer has
    // to refuse the name.
    var(m.environment, "a,b");
    CHECK_EQ(write_err(m), std::string("LP files cannot carry the variable name 'a,b'"));
    Model kw = new_model(std::nullopt, 0);
    // In the type section the name would stand where a header is expected and be read as one.
    var(kw.environment, "Integers", Vtype::Integer);
    CHECK_EQ(write_err(kw), std::string("LP files cannot carry the variable name 'Integers'"));
    Model k = new_model(std::nullopt, 0);
    auto v = var(k.environment, "v");
    // The last key holds an em space, three bytes in UTF-8. Its literal is split before the b
    // because a hex escape takes in as many hex digits as follow, and b is one.
    for (std::string key : {"a b", "a:b", "a\tb", "a\xe2\x80\x83" "b"}) {
        k.constraints = ConstraintCollection{};
        Constraint c = new_constraint(expression_from_variable(k.environment, v.id, 1), Comparator::Le, std::nullopt, 1).unwrap();
        c.name = key;
        // The key is put straight into the map, past insert_constraint, so it is the writer's own
        // check that answers.
        k.constraints.map.insert(key, c);
        CHECK_EQ(write_err(k), "LP files cannot carry the constraint key '" + key + "'");
    }
}

TEST_CASE("lp writer: type-section names that look like headers are indented") {
    Model m = new_model(std::string("kw"), 0);
    // Each name begins with the letters of a section header, apart from the last, which shows that
    // the whole line is indented and not single names.
    for (std::string name : {"end_x", "st_a", "bin_a", "Maxi", "plain"}) {
        auto v = var(m.environment, name, Vtype::Binary);
        Expression l = expression_from_variable(m.environment, v.id, 1);
        insert_constraint(m.constraints, new_constraint(l, Comparator::Le, "c_" + name, 1).unwrap()).unwrap();
    }
    std::string text = write_ok(m);
    CHECK(text.find("Binaries\n end_x st_a bin_a Maxi plain\n") != std::string::npos);
    Model back = read_ok(text);
    CHECK_EQ(join(live_variable_names(back.environment)), join(std::vector<std::string>{"end_x", "st_a", "bin_a", "Maxi", "plain"}));
    CHECK(vtype_named(back, "end_x") == Vtype::Binary);
    CHECK_EQ(write_ok(back), text);
}

TEST_CASE("lp round trips reach a fixed point with equal contents") {
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        Model m = new_model(std::string("r") + std::to_string(round), round % 2);
        std::vector<VariableRef> vs;
        for (int i = 0; i < 12; ++i) {
            // Draws from the types the writer accepts; a single spin variable would make it refuse
            // the model.
            Vtype vt = static_cast<Vtype>(std::vector<int>{0, 2, 3}[rng() % 3]);
            std::optional<LazyBounds> b;
            // Lower bounds run from -4 to 0, and a draw of 0 gives a negative zero. Binaries are
            // left without explicit bounds.
            if (vt != Vtype::Binary && rng() % 2) b = LazyBounds{Bound::of(-static_cast<double>(rng() % 5)), Bound::of(2.5)};
            vs.push_back(var(m.environment, "v" + std::to_string(i), vt, b));
        }
        // Values lie between -125 and 125 in steps of an eighth, which doubles hold exactly. Sums,
        // doubling and halving therefore lose nothing, and a difference between two texts cannot
        // come from rounding.
        auto rnd = [&]() { return (static_cast<double>(rng() % 2001) - 1000.0) / 8.0; };
        for (int t = 0; t < 20; ++t) {
            auto& a = vs[rng() % vs.size()];
            auto& b = vs[rng() % vs.size()];
            if (rng() % 2)
                add_assign_expression(m.objective, expression_from_variable(m.environment, a.id, rnd())).unwrap();
            else
                add_quadratic_term(m.objective, a.id, b.id, rnd());
        }
        m.objective.offset = rnd();
        for (int c = 0; c < 5; ++c) {
            Expression l(m.environment);
            for (int t = 0; t < 4; ++t) {
                auto& a = vs[rng() % vs.size()];
                if (rng() % 3)
                    add_assign_expression(l, expression_from_variable(m.environment, a.id, rnd())).unwrap();
                else
                    add_quadratic_term(l, a.id, vs[rng() % vs.size()].id, rnd());
            }
            // Odd constraints are named, even ones are not, so names made up by the writer are
            // mixed with given ones.
            auto con = new_constraint(l, static_cast<Comparator>(rng() % 3), c % 2 ? std::optional<std::string>("k" + std::to_string(c)) : std::nullopt, rnd()).unwrap();
            insert_constraint(m.constraints, con).unwrap();
        }
        std::string t1 = write_ok(m);
        Model m1 = read_ok(t1);
        std::string t2 = write_ok(m1);
        Model m2 = read_ok(t2);
        // The second text is the one that must repeat. The first may differ, because reading it
        // numbers the variables anew in the order of the text.
        CHECK_EQ(write_ok(m2), t2);
        CHECK(models_equal_contents(m1, m2));
        CHECK_EQ(m1.name, m.name);
        CHECK(m1.sense == m.sense);
        CHECK_EQ(expression_to_string(m1.objective), expression_to_string(read_ok(t1).objective));
    }
}

TEST_CASE("lp files: read and write through the file system") {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/lp_test_XXXXXX";
    CHECK(mkdtemp(dir) != nullptr);
    std::string d = dir;
    Model m = read_ok("min\n x + y\nst\n c: x <= 1\n");
    // With a path given, success comes back with an empty value; the text is in the file.
    auto r = model_to_lp(m, d + "/m.lp");
    CHECK(r.ok() && !r.value());
    auto text = read_lp_file(d + "/m.lp");
    CHECK(text.ok());
    CHECK_EQ(text.value(), write_ok(m));
    // A string that is the path of a regular file stands for that file's content. Any other string
    // is returned unchanged as LP text, which the directory, the missing file and the pipe below
    // confirm.
    CHECK_EQ(lp_text_from_str(d + "/m.lp").unwrap(), text.value());
    CHECK_EQ(lp_text_from_str(d).unwrap(), d);  // a directory is LP text
    CHECK_EQ(lp_text_from_str(d + "/missing.lp").unwrap(), d + "/missing.lp");
    CHECK_EQ(err_text(read_lp_file(d + "/missing.lp").error()),
             "couldn't open " + d + "/missing.lp: No such file or directory (os error 2)");
    CHECK_EQ(err_text(read_lp_file(d).error()), "couldn't read " + d + ": Is a directory (os error 21)");
    std::string fifo = d + "/pipe";
    // Opening a pipe for reading normally waits until someone writes to it, so a reader that did
    // not check the kind of file first would hang here.
    CHECK(mkfifo(fifo.c_str(), 0600) == 0);
    CHECK_EQ(err_text(read_lp_file(fifo).error()), "couldn't read " + fifo + ": not a regular file");
    CHECK_EQ(lp_text_from_str(fifo).unwrap(), fifo);
    CHECK_EQ(err_text(model_to_lp(m, d + "/no/such/dir.lp").error()), std::string("No such file or directory (os error 2)"));
    FILE* f = fopen((d + "/bad.lp").c_str(), "wb");
    // The byte 0xff cannot occur in valid UTF-8, whatever stands around it.
    fputs("min\n x\xff\n", f);
    fclose(f);
    CHECK_EQ(err_text(read_lp_file(d + "/bad.lp").error()), "couldn't read " + d + "/bad.lp: stream did not contain valid UTF-8");
    // A full device: the failed write is reported, not a short file.
    if (access("/dev/full", W_OK) == 0)
        CHECK_EQ(err_text(write_lp_file("/dev/full", "x").error()), std::string("No space left on device (os error 28)"));
    std::remove((d + "/m.lp").c_str());
    std::remove((d + "/bad.lp").c_str());
    // rmdir removes empty directories alone, so the files and the pipe have to go first.
    std::remove(fifo.c_str());
    rmdir(dir);
}

TEST_CASE("model repr renders the objective through the LP tree") {
    Model m = read_ok("\\ Model shop\nmax\n 3 x - y + [ 2 x * y + 4 z * z ] / 2 - 2\nst\n c1: x + y <= 4\n c2: x - z >= -1\n");
    // Halving turns 2 x * y into x * y and 4 z * z into 2 z ^ 2. The constraints are printed in
    // the ordinary form, without the coefficient 1.
    CHECK_EQ(model_repr_text(m),
             std::string("Model(name=shop, sense=Maximize, objective=3 x - 1 y+ x * y + 2 z ^ 2 - 2, "
                         "constraints=[x + y <= 4, x - z >= -1])"));
    Model e = new_model(std::nullopt, 0);
    CHECK_EQ(model_repr_text(e), std::string("Model(name=unnamed, sense=Minimize, objective=, constraints=[])"));
}

TEST_CASE("lp reader: products that grow without bound are refused") {
    // Found by fuzzing: a product of many sums expands exponentially.
    std::string text = "min\n ";
    // All 80 names differ, so no two products merge and the result would have 2 to the power 40
    // terms, about a million million.
    for (int i = 0; i < 40; ++i) text += "(a" + std::to_string(i) + " + b" + std::to_string(i) + ") ";
    CHECK_EQ(read_err(text), std::string("expression too large to evaluate"));
    std::string keys = "min\n ";
    // Here a single term would come out, but its key would list x 300 million times, so the
    // allowance has to count the length of keys as well as the number of terms.
    for (int i = 0; i < 300; ++i) keys += "x ^ 1000000 ";
    CHECK_EQ(read_err(keys), std::string("expression too large to evaluate"));
    // Ordinary products stay well inside the allowance.
    Model m = read_ok("min\n (x + y) (x - y) + 2 (a + b + c) + [ x * y ] / 2\n");
    // The two mixed products of (x + y) (x - y) cancel, so the x * y term shown is the half from
    // the bracket group.
    CHECK_EQ(expression_to_string(m.objective), std::string("x * x + 0.5 * x * y - y * y + 2 * a + 2 * b + 2 * c"));
}

// --- writer: binaries named by no term, the name "int", infinite bounds on the wrong side

TEST_CASE("lp writer: a binary whose terms cancel is named by a bound line before the type section") {
    Model m = new_model(std::string("b"), 0);
    auto& env = m.environment;
    auto x = var(env, "x", Vtype::Binary), y = var(env, "y", Vtype::Binary), z = var(env, "z", Vtype::Binary);
    auto r = var(env, "r", Vtype::Real, LazyBounds{Bound::of(-1), Bound::of(2)});
    auto w = var(env, "w", Vtype::Binary);
    auto lin = [&](const VariableRef& v, double c) { return expression_from_variable(env, v.id, c); };
    // The terms of x and w cancel to nothing, leaving y and r. Two opposite products below do the
    // same to y * z, and as z has no other term, both x and z end up used nowhere in the model.
    for (auto [v, c] : std::vector<std::pair<VariableRef, double>>{{x, 1}, {y, 1}, {x, -1}, {r, 1}, {w, 1}, {w, -1}})
        add_assign_expression(m.objective, lin(v, c)).unwrap();
    add_quadratic_term(m.objective, y.id, z.id, 2);
    add_quadratic_term(m.objective, y.id, z.id, -2);
    // w is named by a constraint, and so by a zero term of the objective
    insert_constraint(m.constraints, new_constraint(lin(w, 1), Comparator::Le, std::string("c"), 1).unwrap()).unwrap();
    // The lines "0 <= x <= 1" and "0 <= z <= 1" carry the two unused binaries. Since that range
    // holds both 0 and 1, the reader keeps them binary when it reaches the type section.
    const std::string want =
        "\\ Model b\n\\ Problem name: b\n\nMinimize\n 1 y + 1 r + 0 w\nSubject To\n c: 1 w <= 1\nBounds\n"
        " 0 <= x <= 1\n 0 <= z <= 1\n -1 <= r <= 2\nBinaries\nx y z w\n\nEnd\n";
    CHECK_EQ(write_ok(m), want);
    Model back = read_ok(want);
    for (std::string name : {"x", "y", "z", "w"}) {
        CHECK(vtype_named(back, name) == Vtype::Binary);
        CHECK_EQ(bounds_text(bounds_of(back, name)), std::string("0..1"));
    }
    CHECK_EQ(bounds_text(bounds_of(back, "r")), std::string("-1..2"));
}

TEST_CASE("lp writer: refuses the name int and infinite bounds on the wrong side") {
    // The reader takes int in any mix of upper and lower case as a keyword, so a written variable
    // of that name could not be read back.
    for (std::string name : {"int", "Int", "iNT"})
        for (Vtype vt : {Vtype::Real, Vtype::Integer}) {
            Model m = new_model(std::nullopt, 0);
            var(m.environment, name, vt);  // named by its bound line alone
            CHECK_EQ(write_err(m), "LP files cannot carry the variable name '" + name + "'");
        }
    struct Case {
        Bound lower, upper;
        std::string msg;
    };
    const double inf = HUGE_VAL;
    // A lower bound of plus infinity or an upper bound of minus infinity leaves no finite value.
    // When both sides are infinite, the message names the one on the wrong side: the lower for inf
    // to inf, the upper for -inf to -inf.
    std::vector<Case> cases = {
        {Bound::of(inf), Bound::none(), "LP files cannot carry the lower bound inf of variable 'x'"},
        {Bound::of(inf), Bound::of(inf), "LP files cannot carry the lower bound inf of variable 'x'"},
        {Bound::none(), Bound::of(-inf), "LP files cannot carry the upper bound -inf of variable 'x'"},
        {Bound::of(-inf), Bound::of(-inf), "LP files cannot carry the upper bound -inf of variable 'x'"},
    };
    for (const auto& c : cases)
        for (Vtype vt : {Vtype::Real, Vtype::Integer}) {
            Model m = new_model(std::nullopt, 0);
            var(m.environment, "x", vt, LazyBounds{c.lower, c.upper});
            CHECK_EQ(write_err(m), c.msg);
        }
    // The infinities on their own sides are the unbounded ones.
    Model m = new_model(std::nullopt, 0);
    var(m.environment, "x", Vtype::Real, LazyBounds{Bound::of(-inf), Bound::of(inf)});
    Model back = read_ok(write_ok(m));
    // The bounds went in as explicit infinities and come back as absent ones.
    CHECK_EQ(bounds_text(bounds_of(back, "x")), std::string("unlimited..unlimited"));
}

TEST_CASE("lp reader: a quadratic objective and rows are kept packed, and read as written") {
    const std::string text =
        "Minimize\n obj: x + [ 2 x * y + 3 y * z - 4 x * z ] / 2\nSubject To\n"
        " c1: x + [ x * y + y * z ] <= 4\nGenerals\n x y z\nEnd\n";
    Model m = read_ok(text);
    // The presence of the quadratic part is tested first, since packed may only be asked of one
    // that exists.
    CHECK(m.objective.quadratic && m.objective.quadratic->packed());
    CHECK(constraint_at(m, 0).lhs.quadratic && constraint_at(m, 0).lhs.quadratic->packed());
    Model again = read_ok(write_ok(m));
    // Halving on reading and doubling on writing cancel out: 3 y * z is kept as 1.5 and written as
    // 3 again.
    CHECK_EQ(write_ok(again), write_ok(m));
}
