// LP expression text into a tree: the tokens and the shunting-yard parser.
#include "translator/model/lp/exprtree.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "translator/model/lp/number.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv::lp {

// Reads the code point at i and moves i past all its bytes; i must be below s.size(). Malformed
// UTF-8 gives a negative c, turned into U+FFFD, which is neither letter nor digit, so the
// tokenizer refuses it.
UChar32 next_char(std::string_view s, size_t& i) {
    int32_t k = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(k);
    return c < 0 ? 0xFFFD : c;
}

namespace {

Error fail(std::string msg) { return err::translation(std::move(msg)); }

bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(UChar32 c) { return c >= '0' && c <= '9'; }
// Non-ASCII letters only, U+00AA being the first; the callers test ASCII letters separately.
bool is_alphabetic(UChar32 c) { return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
// Non-ASCII digits and number signs, from U+00B2 on. They may continue a name but never start a
// number, for which is_digit takes 0 to 9 alone.
bool is_numeric(UChar32 c) {
    if (c < 0xB2) return false;
    int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}


UChar32 peek_char(std::string_view s, size_t i, size_t& after) {
    after = i;
    return next_char(s, after);
}

// The end of the number run at i (digits and ".", an adjacent exponent);
// i itself when none starts there.
size_t number_end(std::string_view text, size_t i, size_t end) {
    // A run such as "1.2.3" or a lone "." is taken whole here; parse_unsigned_decimal judges it
    // afterwards.
    size_t j = i;
    while (j < end && (is_digit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    // The exponent joins only when a digit follows it: "2e-5" is one run, while "2ex" stops after
    // the 2 and leaves "ex" to be read as a name.
    if (j > i && j < end && (text[j] == 'e' || text[j] == 'E')) {
        size_t k = j + 1;
        if (k < end && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < end && is_digit(static_cast<unsigned char>(text[k]))) {
            while (k < end && is_digit(static_cast<unsigned char>(text[k]))) ++k;
            j = k;
        }
    }
    return j;
}

// With can_start_operand this finds both implied products and the role of a sign: "2 x" has an
// operand end followed by an operand start, and a minus after an operand end is a subtraction.
bool can_end_operand(LpTokenKind k) {
    return k == LpTokenKind::Number || k == LpTokenKind::Name || k == LpTokenKind::RightParen;
}
bool can_start_operand(LpTokenKind k) {
    return k == LpTokenKind::Number || k == LpTokenKind::Name || k == LpTokenKind::LeftParen;
}

}  // namespace

bool lp_name_start(UChar32 c) { return is_ascii_letter(c) || is_alphabetic(c); }
bool lp_name_continue(UChar32 c) {
    return is_ascii_letter(c) || is_digit(c) || c == '_' || is_alphabetic(c) || is_numeric(c);
}

std::string_view lp_operator_name(LpOperator op) {
    switch (op) {
        case LpOperator::Add: return "Add";
        case LpOperator::Sub: return "Sub";
        case LpOperator::Mul: return "Mul";
        case LpOperator::Pow: return "Pow";
        case LpOperator::UMinus: return "UMinus";
        case LpOperator::LParen: return "LParen";
    }
    return "?";
}

// --- tokens

Result<std::vector<LpToken>> tokenize_lp_expression(std::string_view text) {
    std::vector<LpToken> out;
    // Open bracket groups: where each ends, whether it is halved, where reading resumes.
    struct Group {
        size_t end;
        bool halved;
        size_t resume;
    };
    std::vector<Group> groups;
    size_t i = 0;
    const size_t n = text.size();
    auto simple = [&](LpTokenKind k) { out.push_back(LpToken{k, 0.0, {}}); };
    for (;;) {
        // Reading stops at the end of the innermost open group, so no number or name can run past
        // its "]".
        const size_t range_end = groups.empty() ? n : groups.back().end;
        if (i >= range_end) {
            if (groups.empty()) break;
            Group g = groups.back();
            groups.pop_back();
            simple(LpTokenKind::RightParen);
            // A halved group opened two parentheses, so it closes two.
            if (g.halved) simple(LpTokenKind::RightParen);
            i = g.resume;
            continue;
        }
        const size_t start = i;
        UChar32 c = next_char(text, i);
        switch (c) {
            case ' ':
            case '\t': continue;
            case '(': simple(LpTokenKind::LeftParen); continue;
            case ')':
            // The "]" of a bracket group never gets here, as reading resumes after it.
            case ']': simple(LpTokenKind::RightParen); continue;
            case '+': simple(LpTokenKind::Plus); continue;
            case '-': simple(LpTokenKind::Minus); continue;
            case '*': simple(LpTokenKind::Star); continue;
            case '^': simple(LpTokenKind::Caret); continue;
            default: break;
        }
        if (c == '[') {
            size_t close = text.find(']', i);
            if (close == std::string_view::npos || close > range_end) close = range_end;
            bool halved = false;
            // When the group ends together with the range around it, reading resumes at that same
            // position, so that the next round closes the outer group as well.
            size_t resume = close;
            if (close < range_end) {
                // After the "]": white space, "/", white space, "2".
                resume = close + 1;
                size_t j = close + 1, after;
                while (j < n && u_isUWhiteSpace(peek_char(text, j, after))) j = after;
                // If no number follows the "/", resume still points just behind the "]", and the
                // main loop then refuses the "/" as an unexpected character.
                if (j < n && text[j] == '/') {
                    ++j;
                    while (j < n && u_isUWhiteSpace(peek_char(text, j, after))) j = after;
                    // The whole number after "/": 2 halves the group, any other is refused.
                    size_t e = number_end(text, j, n);
                    if (e > j) {
                        std::string_view num = text.substr(j, e - j);
                        auto v = parse_unsigned_decimal(num);
                        // The value is compared, not the text, so "2.0" is accepted as well; "20"
                        // is read whole and refused.
                        if (!v || *v != 2.0)
                            return fail("cannot read '" + std::string(text.substr(close, e - close)) +
                                        "': a bracket group can only be divided by 2");
                        halved = true;
                        resume = e;
                    }
                }
            }
            simple(LpTokenKind::LeftParen);
            // "[x ^ 2] / 2" becomes ( 0.5 * ( x ^ 2 ) ). The outer pair keeps the halved group a
            // single operand for whatever stands before or after it.
            if (halved) {
                out.push_back(LpToken{LpTokenKind::Number, 0.5, {}});
                simple(LpTokenKind::Star);
                simple(LpTokenKind::LeftParen);
            }
            groups.push_back(Group{close, halved, resume});
            continue;
        }
        if (is_digit(c) || c == '.') {
            // Starts from start, not i, because next_char has already consumed the first
            // character. "3x" ends the run after the 3, and the parser later supplies the product.
            size_t j = number_end(text, start, range_end);
            std::string_view run = text.substr(start, j - start);
            auto v = parse_unsigned_decimal(run);
            if (!v) return fail("invalid number: " + std::string(run));
            out.push_back(LpToken{LpTokenKind::Number, *v, {}});
            i = j;
            continue;
        }
        if (lp_name_start(c)) {
            // Digits join a name once it has begun, so "x2" is one name, while "2x" is a number
            // and a name.
            size_t j = i, after;
            while (j < range_end && lp_name_continue(peek_char(text, j, after))) j = after;
            // Other readers take "x(1)" and "x.1" for names: no product here.
            if (j < range_end && (text[j] == '(' || text[j] == '[' || text[j] == '.'))
                return fail("cannot read '" + std::string(text.substr(start, j + 1 - start)) +
                            "': a name directly followed by '" + text[j] + "'");
            out.push_back(LpToken{LpTokenKind::Name, 0.0, text.substr(start, j - start)});
            i = j;
            continue;
        }
        // Other white space than blank and tab, such as a newline, also ends here. The message
        // quotes all bytes of the character.
        return fail("Unexpected character: " + std::string(text.substr(start, i - start)));
    }
    return out;
}

// --- parser

std::optional<std::string> apply_top(std::vector<LpOperator>& ops, std::vector<uint32_t>& vals, LpExprTree& tree) {
    // Both panics mark a mistake of the caller, which must check the stack first. A missing
    // operand comes from the input instead and is returned as a message; nullopt means success.
    if (ops.empty()) panic("apply_top called with empty ops");
    LpOperator op = ops.back();
    ops.pop_back();
    if (op == LpOperator::LParen) panic("should not directly apply LParen");
    if (op == LpOperator::UMinus) {
        if (vals.empty()) return std::string("unary minus: missing operand");
        uint32_t c = vals.back();
        // The operand's slot is overwritten with the new node, so the height of vals stays the
        // same.
        vals.back() = tree.unary(c);
        return std::nullopt;
    }
    std::string name(lp_operator_name(op));
    if (vals.empty()) return "operator " + name + ": missing right operand";
    // The right operand was pushed last and comes off first: for "a - b", r is b and l is a.
    uint32_t r = vals.back();
    vals.pop_back();
    if (vals.empty()) return "operator " + name + ": missing left operand";
    uint32_t l = vals.back();
    // UMinus and LParen are dealt with above, so the last branch is Pow. A new binary operator
    // needs a branch of its own, or it would be built as a power.
    LpNodeKind k = op == LpOperator::Add   ? LpNodeKind::Add
                   : op == LpOperator::Sub ? LpNodeKind::Sub
                   : op == LpOperator::Mul ? LpNodeKind::Mul
                                           : LpNodeKind::Pow;
    vals.back() = tree.binary(k, l, r);
    return std::nullopt;
}

// Operands go to vals as node indices and operators wait in ops until a weaker one, a ")" or the
// end applies them. For "2 x + y", the implied product waits until "+" applies it, then "+" waits
// for y, and the end joins both into (2 * x) + y.
Result<LpExprTree> parse_lp_expression(std::string_view text) {
    auto toks = tokenize_lp_expression(text);
    if (!toks.ok()) return std::move(toks).error();
    const auto& tokens = toks.value();
    LpExprTree tree;
    tree.nodes.reserve(tokens.size());
    std::vector<LpOperator> ops;
    std::vector<uint32_t> vals;
    // Applies operators from the top of the stack while pred accepts them, and stops at the first
    // error.
    auto apply_while = [&](auto pred) -> std::optional<std::string> {
        while (!ops.empty() && pred(ops.back()))
            if (auto m = apply_top(ops, vals, tree)) return m;
        return std::nullopt;
    };
    // Applied before a product is pushed, which makes products group to the left: "x ^ 2 * y" is
    // (x ^ 2) * y and "- x * y" is (-x) * y.
    auto binds_tighter = [](LpOperator o) {
        return o == LpOperator::Mul || o == LpOperator::Pow || o == LpOperator::UMinus;
    };
    // Used by "+", "-" and ")": everything back to the nearest open parenthesis is applied, so "a
    // - b - c" becomes (a - b) - c.
    auto not_paren = [](LpOperator o) { return o != LpOperator::LParen; };
    // Null before the first token, which makes a leading minus a sign.
    const LpToken* prev = nullptr;
    for (const LpToken& t : tokens) {
        // Two operands side by side get a product of ordinary strength: "3 x ^ 2" is 3 * (x ^ 2),
        // and "2 (x + y)" multiplies the whole sum.
        if (prev && can_end_operand(prev->kind) && can_start_operand(t.kind)) {
            if (auto m = apply_while(binds_tighter)) return fail(*m);
            ops.push_back(LpOperator::Mul);
        }
        const bool after_operand = prev && can_end_operand(prev->kind);
        switch (t.kind) {
            case LpTokenKind::Number: vals.push_back(tree.num(t.value)); break;
            case LpTokenKind::Name: vals.push_back(tree.var(std::string(t.name))); break;
            case LpTokenKind::Plus:
                // A plus that follows no operand is a sign and is dropped: "+ x" is just x.
                if (after_operand) {
                    if (auto m = apply_while(not_paren)) return fail(*m);
                    ops.push_back(LpOperator::Add);
                }
                break;
            case LpTokenKind::Minus:
                if (after_operand) {
                    if (auto m = apply_while(not_paren)) return fail(*m);
                    ops.push_back(LpOperator::Sub);
                } else {
                    // A sign applies nothing yet, since its operand is still to come: in "x * - y"
                    // the product has to wait for -y.
                    ops.push_back(LpOperator::UMinus);
                }
                break;
            case LpTokenKind::Star:
                if (auto m = apply_while(binds_tighter)) return fail(*m);
                ops.push_back(LpOperator::Mul);
                break;
            case LpTokenKind::Caret:
                // "^" binds before a unary minus (- y ^ 2 is -(y ^ 2)) and
                // groups to the right: nothing is applied first.
                ops.push_back(LpOperator::Pow);
                break;
            case LpTokenKind::LeftParen: ops.push_back(LpOperator::LParen); break;
            case LpTokenKind::RightParen:
                // The value of the parenthesis stays on vals as an ordinary operand; only the
                // matching LParen is removed. If none is left after applying, the ")" has no
                // partner.
                if (auto m = apply_while(not_paren)) return fail(*m);
                if (ops.empty()) return fail("unmatched ')'");
                ops.pop_back();
                break;
        }
        prev = &t;
    }
    while (!ops.empty()) {
        // This test must come before apply_top, which panics on an LParen.
        if (ops.back() == LpOperator::LParen) return fail("unmatched '('");
        if (auto m = apply_top(ops, vals, tree)) return fail(*m);
    }
    // Blank text, "()" and a lone "+" end up here, as none of them pushes a value.
    if (vals.empty()) return fail("empty expression");
    if (vals.size() > 1)
        return fail("parser ended with " + std::to_string(vals.size()) + " values on the stack (missing operators?)");
    // The one index left stands for the whole expression.
    tree.root = vals.back();
    return tree;
}

}  // namespace mv::lp
