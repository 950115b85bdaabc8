#include "translator/model/lp/exprtree.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "translator/model/lp/number.hpp"
#include "utils/errors.hpp"
#include "utils/hashing.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv::lp {

namespace {

Error fail(std::string msg) { return err::translation(std::move(msg)); }

bool is_ascii_letter(UChar32 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(UChar32 c) { return c >= '0' && c <= '9'; }
bool is_alphabetic(UChar32 c) { return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool is_numeric(UChar32 c) {
    if (c < 0xB2) return false;
    int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool name_start(UChar32 c) { return is_ascii_letter(c) || is_alphabetic(c); }
bool name_continue(UChar32 c) { return is_ascii_letter(c) || is_digit(c) || c == '_' || is_alphabetic(c) || is_numeric(c); }

// The character at i (U+FFFD for a malformed sequence) and the index after it.
UChar32 next_char(std::string_view s, size_t& i) {
    int32_t k = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(k);
    return c < 0 ? 0xFFFD : c;
}

UChar32 peek_char(std::string_view s, size_t i, size_t& after) {
    after = i;
    return next_char(s, after);
}

bool can_end_operand(LpTokenKind k) {
    return k == LpTokenKind::Number || k == LpTokenKind::Name || k == LpTokenKind::RightParen;
}
bool can_start_operand(LpTokenKind k) {
    return k == LpTokenKind::Number || k == LpTokenKind::Name || k == LpTokenKind::LeftParen;
}

}  // namespace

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
        const size_t range_end = groups.empty() ? n : groups.back().end;
        if (i >= range_end) {
            if (groups.empty()) break;
            Group g = groups.back();
            groups.pop_back();
            simple(LpTokenKind::RightParen);
            if (g.halved) simple(LpTokenKind::RightParen);
            i = g.resume;
            continue;
        }
        const size_t start = i;
        UChar32 c = next_char(text, i);
        switch (c) {
            case ' ': continue;
            case '(': simple(LpTokenKind::LeftParen); continue;
            case ')':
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
            size_t resume = close;
            if (close < range_end) {
                // After the "]": white space, "/", white space, "2".
                resume = close + 1;
                size_t j = close + 1, after;
                while (j < n && u_isUWhiteSpace(peek_char(text, j, after))) j = after;
                if (j < n && text[j] == '/') {
                    ++j;
                    while (j < n && u_isUWhiteSpace(peek_char(text, j, after))) j = after;
                    if (j < n && text[j] == '2') {
                        halved = true;
                        resume = j + 1;
                    }
                }
            }
            simple(LpTokenKind::LeftParen);
            if (halved) {
                out.push_back(LpToken{LpTokenKind::Number, 0.5, {}});
                simple(LpTokenKind::Star);
                simple(LpTokenKind::LeftParen);
            }
            groups.push_back(Group{close, halved, resume});
            continue;
        }
        if (is_digit(c) || c == '.') {
            size_t j = start;
            while (j < range_end && (is_digit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
            // An adjacent exponent belongs to the number.
            if (j < range_end && (text[j] == 'e' || text[j] == 'E')) {
                size_t k = j + 1;
                if (k < range_end && (text[k] == '+' || text[k] == '-')) ++k;
                if (k < range_end && is_digit(static_cast<unsigned char>(text[k]))) {
                    while (k < range_end && is_digit(static_cast<unsigned char>(text[k]))) ++k;
                    j = k;
                }
            }
            std::string_view run = text.substr(start, j - start);
            auto v = parse_unsigned_decimal(run);
            if (!v) return fail("invalid number: " + std::string(run));
            out.push_back(LpToken{LpTokenKind::Number, *v, {}});
            i = j;
            continue;
        }
        if (name_start(c)) {
            size_t j = i, after;
            while (j < range_end && name_continue(peek_char(text, j, after))) j = after;
            out.push_back(LpToken{LpTokenKind::Name, 0.0, text.substr(start, j - start)});
            i = j;
            continue;
        }
        return fail("Unexpected character: " + std::string(text.substr(start, i - start)));
    }
    return out;
}

// --- parser

std::optional<std::string> apply_top(std::vector<LpOperator>& ops, std::vector<uint32_t>& vals, LpExprTree& tree) {
    if (ops.empty()) panic("apply_top called with empty ops");
    LpOperator op = ops.back();
    ops.pop_back();
    if (op == LpOperator::LParen) panic("should not directly apply LParen");
    if (op == LpOperator::UMinus) {
        if (vals.empty()) return std::string("unary minus: missing operand");
        uint32_t c = vals.back();
        vals.back() = tree.unary(c);
        return std::nullopt;
    }
    std::string name(lp_operator_name(op));
    if (vals.empty()) return "operator " + name + ": missing right operand";
    uint32_t r = vals.back();
    vals.pop_back();
    if (vals.empty()) return "operator " + name + ": missing left operand";
    uint32_t l = vals.back();
    LpNodeKind k = op == LpOperator::Add   ? LpNodeKind::Add
                   : op == LpOperator::Sub ? LpNodeKind::Sub
                   : op == LpOperator::Mul ? LpNodeKind::Mul
                                           : LpNodeKind::Pow;
    vals.back() = tree.binary(k, l, r);
    return std::nullopt;
}

Result<LpExprTree> parse_lp_expression(std::string_view text) {
    auto toks = tokenize_lp_expression(text);
    if (!toks.ok()) return std::move(toks).error();
    const auto& tokens = toks.value();
    LpExprTree tree;
    tree.nodes.reserve(tokens.size());
    std::vector<LpOperator> ops;
    std::vector<uint32_t> vals;
    auto apply_while = [&](auto pred) -> std::optional<std::string> {
        while (!ops.empty() && pred(ops.back()))
            if (auto m = apply_top(ops, vals, tree)) return m;
        return std::nullopt;
    };
    auto binds_tighter = [](LpOperator o) {
        return o == LpOperator::Mul || o == LpOperator::Pow || o == LpOperator::UMinus;
    };
    auto not_paren = [](LpOperator o) { return o != LpOperator::LParen; };
    const LpToken* prev = nullptr;
    for (const LpToken& t : tokens) {
        if (prev && can_end_operand(prev->kind) && can_start_operand(t.kind)) {
            if (auto m = apply_while(binds_tighter)) return fail(*m);
            ops.push_back(LpOperator::Mul);
        }
        const bool after_operand = prev && can_end_operand(prev->kind);
        switch (t.kind) {
            case LpTokenKind::Number: vals.push_back(tree.num(t.value)); break;
            case LpTokenKind::Name: vals.push_back(tree.var(std::string(t.name))); break;
            case LpTokenKind::Plus:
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
                    ops.push_back(LpOperator::UMinus);
                }
                break;
            case LpTokenKind::Star:
                if (auto m = apply_while(binds_tighter)) return fail(*m);
                ops.push_back(LpOperator::Mul);
                break;
            case LpTokenKind::Caret:
                if (auto m = apply_while([](LpOperator o) { return o == LpOperator::UMinus; })) return fail(*m);
                ops.push_back(LpOperator::Pow);
                break;
            case LpTokenKind::LeftParen: ops.push_back(LpOperator::LParen); break;
            case LpTokenKind::RightParen:
                if (auto m = apply_while(not_paren)) return fail(*m);
                if (ops.empty()) return fail("unmatched ')'");
                ops.pop_back();
                break;
        }
        prev = &t;
    }
    while (!ops.empty()) {
        if (ops.back() == LpOperator::LParen) return fail("unmatched '('");
        if (auto m = apply_top(ops, vals, tree)) return fail(*m);
    }
    if (vals.empty()) return fail("empty expression");
    if (vals.size() > 1)
        return fail("parser ended with " + std::to_string(vals.size()) + " values on the stack (missing operators?)");
    tree.root = vals.back();
    return tree;
}

// --- variables

uint64_t LpVariableTable::hash_of(std::string_view s) {
    return hash_text(s);
}

std::optional<VarId> LpVariableTable::find(std::string_view name) const {
    if (slots_.empty()) return std::nullopt;
    const uint64_t h = hash_of(name);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        uint32_t s = slots_[i];
        if (s == 0) return std::nullopt;
        const Entry& e = entries_[s - 1];
        if (e.hash == h && e.name == name) return e.id;
    }
}

void LpVariableTable::grow() {
    size_t cap = slots_.empty() ? 64 : slots_.size() * 2;
    slots_.assign(cap, 0);
    for (size_t k = 0; k < entries_.size(); ++k) {
        size_t i = entries_[k].hash & (cap - 1);
        while (slots_[i]) i = (i + 1) & (cap - 1);
        slots_[i] = static_cast<uint32_t>(k + 1);
    }
}

void LpVariableTable::insert(std::string_view name, VarId id) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const uint64_t h = hash_of(name);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (; slots_[i]; i = (i + 1) & mask) {
        Entry& e = entries_[slots_[i] - 1];
        if (e.hash == h && e.name == name) {
            e.id = id;
            return;
        }
    }
    entries_.push_back(Entry{std::string(name), h, id});
    slots_[i] = static_cast<uint32_t>(entries_.size());
}

Result<VarId> lookup_lp_variable(LpVariableTable& table, const SharedEnvironment& env, std::string_view name) {
    if (auto id = table.find(name)) return *id;
    if (auto v = get_variable(env, name)) {
        table.insert(name, v->id);
        return v->id;
    }
    auto r = add_variable(env, name, Vtype::Real, std::nullopt);
    if (!r.ok()) return fail(r.error().msg);
    table.insert(name, r.value().id);
    return r.value().id;
}

// --- evaluation

namespace {

const char* kDifferentEnvs = "operation on two variables from different environments is not supported";

// Terms and key ids of an expression, plus one for the constant.
uint64_t expression_size(const Expression& e) {
    uint64_t n = 1 + e.linear.entries.size();
    if (e.quadratic) n += e.quadratic->num_entries();
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i) n += e.higher_order->key(i).size();
    return n;
}

const char* kTooLarge = "expression too large to evaluate";

bool spend(LpVariableTable& table, uint64_t a, uint64_t b) {
    uint64_t cost = (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
    if (cost > table.work_left) return false;
    table.work_left -= cost;
    return true;
}

// x ^ e: the product chain 1*x*x*... with ceil(e) factors (one for e <= 1 or NaN).
Result<Expression> power_of_variable(const SharedEnvironment& env, VarId x, double e, LpVariableTable& table) {
    Vtype t = vtype_of(env, x);
    if (!(e > 1.0) || t == Vtype::Binary) return expression_from_variable(env, x, 1.0);
    const double n = std::ceil(e);
    if (t == Vtype::Spin) {
        if (!std::isfinite(n)) return fail("exponent too large: " + number_text(e));
        if (std::fmod(n, 2.0) != 0.0) return expression_from_variable(env, x, 1.0);
        Expression one(env, 1.0);  // s * s: the constant 1, s marked
        mark_variable_active(one, x);
        return one;
    }
    if (!(n <= static_cast<double>(kMaxPowerDegree))) return fail("exponent too large: " + number_text(e));
    if (!spend(table, static_cast<uint64_t>(n), 1)) return fail(kTooLarge);
    return variable_power(env, x, static_cast<uint64_t>(n));
}

}  // namespace

Result<Expression> evaluate_lp_tree(const LpExprTree& tree, LpVariableTable& table, const SharedEnvironment& env) {
    // A sum spine (a chain of Add and Sub nodes down its left side) is added
    // up in one accumulator, summand by summand from the left.
    struct Sum {
        std::vector<std::pair<uint32_t, bool>> parts;  // node, subtracted
        size_t next = 0;
        std::unique_ptr<Expression> target;
        std::unique_ptr<ExpressionAccumulator> acc;
    };
    enum class Step : uint8_t { Visit, Finish, SumNext };
    struct Task {
        Step step;
        uint32_t node;
    };
    std::vector<Task> tasks{{Step::Visit, tree.root}};
    std::vector<Expression> vals;
    std::vector<Sum> sums;
    auto var_expr = [&](uint32_t name_idx, double c) -> Result<Expression> {
        auto id = lookup_lp_variable(table, env, tree.names[name_idx]);
        if (!id.ok()) return std::move(id).error();
        return expression_from_variable(env, id.value(), c);
    };
    while (!tasks.empty()) {
        MV_TRY(poll_interrupt());
        Task t = tasks.back();
        tasks.pop_back();
        const LpNode& nd = tree.at(t.node);
        if (t.step == Step::Visit) {
            switch (nd.kind) {
                case LpNodeKind::Num: vals.emplace_back(env, 0.0 + nd.num); break;
                case LpNodeKind::Var: {
                    auto e = var_expr(nd.a, 1.0);
                    if (!e.ok()) return std::move(e).error();
                    vals.push_back(std::move(e).value());
                    break;
                }
                case LpNodeKind::UMinus:
                    tasks.push_back({Step::Finish, t.node});
                    tasks.push_back({Step::Visit, nd.a});
                    break;
                case LpNodeKind::Mul: {
                    // c * x with a finite non-zero c is the scaled variable.
                    const LpNode& l = tree.at(nd.a);
                    const LpNode& r = tree.at(nd.b);
                    double c = 0.0;
                    bool scaled = false;
                    if (l.kind == LpNodeKind::Num) {
                        c = l.num, scaled = true;
                    } else if (l.kind == LpNodeKind::UMinus && tree.at(l.a).kind == LpNodeKind::Num) {
                        c = -tree.at(l.a).num, scaled = true;
                    }
                    if (scaled && r.kind == LpNodeKind::Var && c != 0.0 && std::isfinite(c)) {
                        auto e = var_expr(r.a, c);
                        if (!e.ok()) return std::move(e).error();
                        vals.push_back(std::move(e).value());
                        break;
                    }
                    tasks.push_back({Step::Finish, t.node});
                    tasks.push_back({Step::Visit, nd.b});
                    tasks.push_back({Step::Visit, nd.a});
                    break;
                }
                case LpNodeKind::Pow: {
                    const LpNode& l = tree.at(nd.a);
                    const LpNode& r = tree.at(nd.b);
                    if (l.kind != LpNodeKind::Var || r.kind != LpNodeKind::Num)
                        return fail("Pow is only supported for Variable ^ Number");
                    auto id = lookup_lp_variable(table, env, tree.names[l.a]);
                    if (!id.ok()) return std::move(id).error();
                    auto p = power_of_variable(env, id.value(), r.num, table);
                    if (!p.ok()) return std::move(p).error();
                    vals.push_back(std::move(p).value());
                    break;
                }
                case LpNodeKind::Add:
                case LpNodeKind::Sub: {
                    Sum s;
                    uint32_t cur = t.node;
                    while (tree.at(cur).kind == LpNodeKind::Add || tree.at(cur).kind == LpNodeKind::Sub) {
                        s.parts.emplace_back(tree.at(cur).b, tree.at(cur).kind == LpNodeKind::Sub);
                        cur = tree.at(cur).a;
                    }
                    s.parts.emplace_back(cur, false);
                    std::reverse(s.parts.begin(), s.parts.end());
                    uint32_t first = s.parts[0].first;
                    sums.push_back(std::move(s));
                    tasks.push_back({Step::SumNext, t.node});
                    tasks.push_back({Step::Visit, first});
                    break;
                }
            }
            continue;
        }
        if (t.step == Step::Finish) {
            if (nd.kind == LpNodeKind::UMinus) {
                Expression v = std::move(vals.back());
                vals.back() = scale_expression(v, -1.0);
            } else {  // Mul
                Expression r = std::move(vals.back());
                vals.pop_back();
                if (!spend(table, expression_size(vals.back()), expression_size(r))) return fail(kTooLarge);
                auto p = multiply_expressions(vals.back(), r);
                if (!p.ok()) return fail(kDifferentEnvs);
                vals.back() = std::move(p).value();
            }
            continue;
        }
        // SumNext: take the summand just evaluated.
        Sum& s = sums.back();
        Expression v = std::move(vals.back());
        vals.pop_back();
        if (s.next == 0) {
            s.target = std::make_unique<Expression>(std::move(v));
            s.acc = std::make_unique<ExpressionAccumulator>(*s.target);
        } else {
            const bool sub = s.parts[s.next].second;
            auto r = s.acc->add_expression(sub ? negate_expression(v) : v);
            if (!r.ok()) return fail(kDifferentEnvs);
        }
        ++s.next;
        if (s.next < s.parts.size()) {
            tasks.push_back({Step::SumNext, t.node});
            tasks.push_back({Step::Visit, s.parts[s.next].first});
        } else {
            s.acc->finish();
            s.acc.reset();
            vals.push_back(std::move(*s.target));
            sums.pop_back();
        }
    }
    if (vals.size() != 1) panic("LP evaluation ended with " + std::to_string(vals.size()) + " values");
    return std::move(vals.back());
}

Result<void> parse_lp_expression_into(Expression& target, std::string_view text, LpVariableTable& table) {
    bool blank = true;
    for (size_t i = 0; i < text.size() && blank;) {
        if (!u_isUWhiteSpace(next_char(text, i))) blank = false;
    }
    if (blank) return Unit{};
    auto tree = parse_lp_expression(text);
    if (!tree.ok()) return std::move(tree).error();
    auto e = evaluate_lp_tree(tree.value(), table, target.env);
    if (!e.ok()) return std::move(e).error();
    if (!add_assign_expression(target, e.value()).ok()) return fail(kDifferentEnvs);
    return Unit{};
}

// --- display path

LpTreeParts expression_to_lp_tree(const Expression& e) {
    LpTreeParts parts;
    // Names of every id the terms use, read under one lock.
    std::vector<VarId> ids;
    for (const auto& l : e.linear.entries) ids.push_back(l.id);
    if (e.quadratic)
        for (const auto& r : e.quadratic->rows) {
            ids.push_back(r.row);
            for (const auto& q : r.entries) ids.push_back(q.col);
        }
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i)
            for (VarId v : e.higher_order->key(i)) ids.push_back(v);
    absl::flat_hash_map<VarId, std::string> names;
    {
        auto st = e.env.try_lock();
        for (VarId v : ids)
            if (!names.count(v)) names.emplace(v, at(st->variables, v).name);
    }
    auto chain_add = [](LpExprTree& t, uint32_t chain, uint32_t term) {
        return t.binary(LpNodeKind::Add, chain, term);
    };
    bool any_linear = false;
    for (const auto& l : e.linear.entries)
        if (l.coef != 0.0) any_linear = true;
    if (any_linear) {
        LpExprTree t;
        uint32_t chain = t.num(0.0);
        for (const auto& l : e.linear.entries) {
            uint32_t c = t.num(l.coef);
            uint32_t v = t.var(names[l.id]);
            chain = chain_add(t, chain, t.binary(LpNodeKind::Mul, c, v));
        }
        t.root = chain;
        parts.linear = std::move(t);
    }
    if (e.quadratic) {
        LpExprTree t;
        uint32_t chain = t.num(0.0);
        for (const auto& r : e.quadratic->rows)
            for (const auto& q : r.entries) {
                uint32_t c = t.num(q.coef);
                uint32_t term;
                if (q.col == r.row) {
                    uint32_t v = t.var(names[r.row]);
                    uint32_t two = t.num(2.0);
                    term = t.binary(LpNodeKind::Mul, c, t.binary(LpNodeKind::Pow, v, two));
                } else {
                    uint32_t a = t.var(names[r.row]);
                    uint32_t b = t.var(names[q.col]);
                    term = t.binary(LpNodeKind::Mul, c, t.binary(LpNodeKind::Mul, a, b));
                }
                chain = chain_add(t, chain, term);
            }
        t.root = chain;
        parts.quadratic = std::move(t);
    }
    if (e.higher_order) {
        LpExprTree t;
        uint32_t chain = t.num(0.0);
        const auto& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i) {
            uint32_t term = t.num(h.coef(i));
            for (VarId v : h.key(i)) term = t.binary(LpNodeKind::Mul, term, t.var(names[v]));
            chain = chain_add(t, chain, term);
        }
        t.root = chain;
        parts.higher_order = std::move(t);
    }
    if (e.offset != 0.0 || std::isnan(e.offset)) {
        LpExprTree t;
        t.root = t.num(e.offset);
        parts.constant = std::move(t);
    }
    return parts;
}

namespace {

// Nodes reachable from the root; with stop_at_uminus, not below a UMinus.
std::vector<bool> reachable(const LpExprTree& t, bool stop_at_uminus) {
    std::vector<bool> seen(t.nodes.size(), false);
    if (t.nodes.empty()) return seen;
    std::vector<uint32_t> stack{t.root};
    while (!stack.empty()) {
        uint32_t i = stack.back();
        stack.pop_back();
        seen[i] = true;
        const LpNode& n = t.nodes[i];
        switch (n.kind) {
            case LpNodeKind::Num:
            case LpNodeKind::Var: break;
            case LpNodeKind::UMinus:
                if (!stop_at_uminus) stack.push_back(n.a);
                break;
            default:
                stack.push_back(n.a);
                stack.push_back(n.b);
        }
    }
    return seen;
}

// Copies the subtree of `from` at node i into `to`; returns its new index.
uint32_t copy_subtree(const LpExprTree& from, uint32_t i, LpExprTree& to) {
    // Collect the subtree, then copy it in ascending index order (children first).
    std::vector<uint32_t> sub;
    std::vector<uint32_t> stack{i};
    while (!stack.empty()) {
        uint32_t k = stack.back();
        stack.pop_back();
        sub.push_back(k);
        const LpNode& n = from.nodes[k];
        if (n.kind == LpNodeKind::UMinus) stack.push_back(n.a);
        if (n.kind >= LpNodeKind::Add) {
            stack.push_back(n.a);
            stack.push_back(n.b);
        }
    }
    std::sort(sub.begin(), sub.end());
    absl::flat_hash_map<uint32_t, uint32_t> map;
    for (uint32_t k : sub) {
        LpNode n = from.nodes[k];
        if (n.kind == LpNodeKind::Var) {
            map[k] = to.var(from.names[n.a]);
            continue;
        }
        if (n.kind == LpNodeKind::UMinus) n.a = map.at(n.a);
        if (n.kind >= LpNodeKind::Add) {
            n.a = map.at(n.a);
            n.b = map.at(n.b);
        }
        map[k] = to.push(n);
    }
    return map.at(i);
}

bool is_num(const LpNode& n) { return n.kind == LpNodeKind::Num; }
bool is_zero(const LpNode& n) { return is_num(n) && n.num == 0.0; }
bool is_one(const LpNode& n) { return is_num(n) && n.num == 1.0; }

}  // namespace

LpExprTree clone_expr_tree(const LpExprTree& tree) { return tree; }

LpExprTree fold_lp_tree(const LpExprTree& tree) {
    LpExprTree out;
    if (tree.nodes.empty()) return out;
    std::vector<bool> live = reachable(tree, true);
    std::vector<uint32_t> map(tree.nodes.size(), 0);
    for (uint32_t i = 0; i < tree.nodes.size(); ++i) {
        if (!live[i]) continue;
        const LpNode& n = tree.nodes[i];
        switch (n.kind) {
            case LpNodeKind::Num: map[i] = out.num(n.num == 0.0 ? 0.0 : n.num); break;
            case LpNodeKind::Var: map[i] = out.var(tree.names[n.a]); break;
            case LpNodeKind::UMinus: map[i] = out.unary(copy_subtree(tree, n.a, out)); break;
            default: {
                const uint32_t l = map[n.a], r = map[n.b];
                const LpNode L = out.nodes[l], R = out.nodes[r];
                const bool nums = is_num(L) && is_num(R);
                switch (n.kind) {
                    case LpNodeKind::Add:
                        map[i] = nums ? out.num(L.num + R.num) : is_zero(L) ? r : is_zero(R) ? l : out.binary(n.kind, l, r);
                        break;
                    case LpNodeKind::Sub:
                        map[i] = nums ? out.num(L.num - R.num) : is_zero(R) ? l : out.binary(n.kind, l, r);
                        break;
                    case LpNodeKind::Mul:
                        map[i] = nums                        ? out.num(L.num * R.num)
                                 : is_zero(L) || is_zero(R) ? out.num(0.0)
                                 : is_one(L)                ? r
                                 : is_one(R)                ? l
                                                            : out.binary(n.kind, l, r);
                        break;
                    default:  // Pow
                        map[i] = !is_num(R)   ? out.binary(n.kind, l, r)
                                 : is_zero(R) ? out.num(1.0)
                                 : is_one(R)  ? l
                                 : is_num(L)  ? out.num(std::pow(L.num, R.num))
                                              : out.binary(n.kind, l, r);
                }
            }
        }
    }
    out.root = map[tree.root];
    return out;
}

void fold_lp_tree_parts(LpTreeParts& parts) {
    if (parts.linear) parts.linear = fold_lp_tree(*parts.linear);
    if (parts.quadratic) parts.quadratic = fold_lp_tree(*parts.quadratic);
    if (parts.higher_order) parts.higher_order = fold_lp_tree(*parts.higher_order);
}

namespace {

// render(Num v): the number text, with "- " for the minus of a value <= 0.
std::string render_num(double v) {
    std::string s = number_text(v);
    if (v > 0 || std::isnan(v)) return s;
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '-') out += ' ';
    }
    return out;
}

// The text of a tree, written into one buffer. At an Add join whose right
// piece begins with "-", the "+ -" becomes "- ": the join is written as
// " - " and the piece's first character is dropped.
class Renderer {
public:
    explicit Renderer(const LpExprTree& t) : t_(t), first_(t.nodes.size(), 0) {
        // First character of every node's text, children first.
        for (uint32_t i = 0; i < t.nodes.size(); ++i) first_[i] = first_of(i);
    }

    std::string run() {
        std::vector<Item> stack{{Item::Node, t_.root, {}}};
        while (!stack.empty()) {
            Item it = std::move(stack.back());
            stack.pop_back();
            if (it.kind == Item::Text) {
                put(it.text);
                continue;
            }
            if (it.kind == Item::Drop) {
                drop_ = true;
                continue;
            }
            expand(it.node, stack);
        }
        return std::move(out_);
    }

private:
    struct Item {
        enum Kind : uint8_t { Node, Text, Drop } kind;
        uint32_t node;
        std::string text;
    };

    char first_of(uint32_t i) const {
        const LpNode& n = t_.nodes[i];
        switch (n.kind) {
            case LpNodeKind::Num: return render_num(n.num)[0];
            case LpNodeKind::Var: return t_.names[n.a].empty() ? '\0' : t_.names[n.a][0];
            case LpNodeKind::UMinus: return '-';
            case LpNodeKind::Sub:
            case LpNodeKind::Pow: return first_[n.a];
            case LpNodeKind::Add: return is_num(t_.nodes[n.a]) ? first_[n.b] : first_[n.a];
            case LpNodeKind::Mul:
                if (is_num(t_.nodes[n.a])) {
                    const LpNode& r = t_.nodes[n.b];
                    if (r.kind == LpNodeKind::Var || r.kind == LpNodeKind::Mul || r.kind == LpNodeKind::Pow)
                        return number_text(t_.nodes[n.a].num)[0];
                }
                if (n.kind == LpNodeKind::Mul && t_.nodes[n.a].kind == LpNodeKind::Var && is_num(t_.nodes[n.b]))
                    return number_text(t_.nodes[n.b].num)[0];
                return first_[n.a];
        }
        return '\0';
    }

    void put(std::string_view s) {
        if (drop_ && !s.empty()) {
            s.remove_prefix(1);
            drop_ = false;
        }
        out_.append(s);
    }

    static Item text(std::string s) { return Item{Item::Text, 0, std::move(s)}; }
    static Item node(uint32_t i) { return Item{Item::Node, i, {}}; }

    // Pushes the pieces of node i in reverse order.
    void expand(uint32_t i, std::vector<Item>& st) {
        const LpNode& n = t_.nodes[i];
        auto seq = [&](std::vector<Item> items) {
            for (auto it = items.rbegin(); it != items.rend(); ++it) st.push_back(std::move(*it));
        };
        switch (n.kind) {
            case LpNodeKind::Num: put(render_num(n.num)); return;
            case LpNodeKind::Var: put(t_.names[n.a]); return;
            case LpNodeKind::UMinus: seq({text("- "), node(n.a)}); return;
            case LpNodeKind::Sub: seq({node(n.a), text(" - "), node(n.b)}); return;
            case LpNodeKind::Pow: seq({node(n.a), text(" ^ "), node(n.b)}); return;
            case LpNodeKind::Add: {
                const LpNode& l = t_.nodes[n.a];
                const LpNode& r = t_.nodes[n.b];
                Item left, right;
                char right_first;
                if (is_num(l)) {
                    left = node(n.b);
                    std::string s = number_text(l.num);
                    right_first = s[0];
                    right = text(std::move(s));
                } else if (is_num(r)) {
                    left = node(n.a);
                    std::string s = number_text(r.num);
                    right_first = s[0];
                    right = text(std::move(s));
                } else {
                    left = node(n.a);
                    right = node(n.b);
                    right_first = first_[n.b];
                }
                if (right_first == '-') {
                    // The drop marker runs just before the right piece.
                    seq({std::move(left), text(" - "), Item{Item::Drop, 0, {}}, std::move(right)});
                } else {
                    seq({std::move(left), text(" + "), std::move(right)});
                }
                return;
            }
            case LpNodeKind::Mul: {
                const LpNode& l = t_.nodes[n.a];
                const LpNode& r = t_.nodes[n.b];
                if (is_num(l) && r.kind == LpNodeKind::Var) {
                    put(number_text(l.num) + " " + t_.names[r.a]);
                    return;
                }
                if (l.kind == LpNodeKind::Var && is_num(r)) {
                    put(number_text(r.num) + " " + t_.names[l.a]);
                    return;
                }
                if (is_num(l) && r.kind == LpNodeKind::Mul) {
                    const LpNode& ra = t_.nodes[r.a];
                    if (ra.kind == LpNodeKind::Var)
                        seq({text(number_text(l.num) + " " + t_.names[ra.a] + " * "), node(r.b)});
                    else
                        seq({text(number_text(l.num) + " * "), node(r.a), text(" * "), node(r.b)});
                    return;
                }
                if (is_num(l) && r.kind == LpNodeKind::Pow) {
                    seq({text(number_text(l.num) + " "), node(r.a), text(" ^ "), node(r.b)});
                    return;
                }
                seq({node(n.a), text(" * "), node(n.b)});
                return;
            }
        }
    }

    const LpExprTree& t_;
    std::vector<char> first_;
    std::string out_;
    bool drop_ = false;
};

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (true) {
        size_t k = s.find(from, i);
        if (k == std::string_view::npos) break;
        out.append(s.substr(i, k - i));
        out.append(to);
        i = k + from.size();
    }
    out.append(s.substr(i));
    return out;
}

}  // namespace

std::string render_expr_tree(const LpExprTree& tree) {
    if (tree.nodes.empty()) return {};
    return Renderer(tree).run();
}

std::string render_lp_tree_parts(const LpTreeParts& parts) {
    std::string out;
    bool any = false;
    if (parts.linear) {
        out += render_expr_tree(*parts.linear);
        any = true;
    }
    for (const auto* p : {&parts.quadratic, &parts.higher_order}) {
        if (!*p) continue;
        if (any) out += "+ ";
        out += render_expr_tree(**p);
        any = true;
    }
    if (parts.constant) {
        if (any) out += " + ";
        out += render_expr_tree(*parts.constant);
    }
    return replace_all(replace_all(out, "+ -", "-"), "+-", "-");
}

}  // namespace mv::lp
