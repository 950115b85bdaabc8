// An LP expression tree evaluated into an Expression, and the table of the
// variables a read created.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "translator/model/lp/exprtree.hpp"
#include "translator/model/lp/lexer.hpp"
#include "translator/model/lp/number.hpp"
#include "translator/model/lp/reader.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv::lp {

namespace {

Error fail(std::string msg) { return err::translation(std::move(msg)); }

}  // namespace

// --- variables

LpVariableTable::Probe LpVariableTable::probe(std::string_view name) const {
    const size_t h = hash_text(name);
    uint64_t word = 0;
    uint32_t code = 0;  // a long name's
    if (name.size() <= 8) {
        std::memcpy(&word, name.data(), name.size());
        code = static_cast<uint32_t>(name.size()) + 1;
    }
    return Probe{(static_cast<uint32_t>(h ^ (h >> 32)) & ~uint32_t{15}) | code, word, name, names_.data()};
}

std::optional<VarId> LpVariableTable::find(std::string_view name) const {
    auto it = ids_.find(probe(name));
    if (it == ids_.end()) return std::nullopt;
    return it->id;
}

std::optional<VarId> LpVariableTable::find(Probe p) const {
    p.names = names_.data();  // the long names may have moved since
    auto it = ids_.find(p);
    if (it == ids_.end()) return std::nullopt;
    return it->id;
}

void LpVariableTable::insert(std::string_view name, VarId id) {
    const Probe p = probe(name);
    auto it = ids_.find(p);
    if (it != ids_.end()) {
        it->id = id;
        return;
    }
    if (name.size() > UINT32_MAX) throw std::bad_alloc();
    Slot k{p.tag, id, p.word};
    if (name.size() > 8) {
        k.word = names_.size();
        const uint32_t len = static_cast<uint32_t>(name.size());
        names_.append(reinterpret_cast<const char*>(&len), sizeof len);
        try {
            names_.append(name);
        } catch (...) {
            names_.resize(k.word);
            throw;
        }
    }
    try {
        ids_.insert(k);
    } catch (...) {
        if (name.size() > 8) names_.resize(k.word);
        throw;
    }
}

namespace {

// A name the table does not hold: the environment's variable, or a new Real one.
Result<VarId> lookup_lp_variable_missed(LpVariableTable& table, const SharedEnvironment& env, std::string_view name) {
    if (auto v = get_variable(env, name)) {
        table.insert(name, v->id);
        return v->id;
    }
    if (is_lp_keyword(name)) return fail("keyword used as a variable name: " + std::string(name));
    auto r = add_variable_id(env, name, Vtype::Real, std::nullopt);
    if (!r.ok()) return fail(r.error().msg);
    table.insert(name, r.value());
    return r.value();
}

}  // namespace

Result<VarId> lookup_lp_variable(LpVariableTable& table, const SharedEnvironment& env, std::string_view name) {
    if (auto id = table.find(name)) return *id;
    return lookup_lp_variable_missed(table, env, name);
}

Result<VarId> lookup_lp_variable(LpVariableTable& table, const SharedEnvironment& env, std::string_view name,
                                 const LpVariableTable::Probe& probe) {
    if (auto id = table.find(probe)) return *id;
    return lookup_lp_variable_missed(table, env, name);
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

// --- text straight into an expression

namespace {

const char* kPowShape = "Pow is only supported for Variable ^ Number";

// No higher-order part, and no quadratic diagonal entry of a binary or spin
// variable (the reductions of add_quadratic_term would apply to them).
bool plain_quadratic(const Expression& e) {
    if (e.higher_order) return false;
    if (!e.quadratic) return true;
    for (const auto r : e.quadratic->rows())
        for (const auto& q : r.entries)
            if (q.col == r.row) {
                Vtype t = vtype_of(e.env, r.row);
                if (t == Vtype::Binary || t == Vtype::Spin) return false;
            }
    return true;
}

// multiply_expressions(Expression(env, c), e) for a plain e, formed in e's
// own storage: the offset 0 + c * offset; linear and quadratic entries times
// c, those that become 0 dropped (then rows left empty, then the quadratic
// part when nothing is left); the active set marked as the product marks it,
// linear ids then each entry's row and column.
void multiply_plain_by_constant(Expression& e, double c) {
    ActiveSet marks;
    e.active = std::move(marks);
    e.offset = 0.0 + c * e.offset;
    auto& lin = e.linear.entries;
    size_t w = 0;
    for (size_t i = 0; i < lin.size(); ++i) {
        LinearEntry x = lin[i];
        mark_variable_active(e, x.id);
        const double t = x.coef * c;
        if (t == 0.0) continue;
        lin[w++] = LinearEntry{0.0 + t, x.id};
    }
    while (lin.size() > w) lin.pop_back();
    e.linear.largest = w ? static_cast<int64_t>(lin[w - 1].id) : -1;
    if (!e.quadratic) return;
    auto& rows = e.quadratic->unpacked();
    size_t kept_rows = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        size_t k = 0;
        for (size_t j = 0; j < r.entries.size(); ++j) {
            QuadEntry q = r.entries[j];
            mark_variable_active(e, r.row);
            mark_variable_active(e, q.col);
            const double p = q.coef * c;
            if (p == 0.0) continue;
            r.entries[k++] = QuadEntry{0.0 + p, q.col};
        }
        while (r.entries.size() > k) r.entries.pop_back();
        if (k == 0) continue;
        if (kept_rows != i) rows[kept_rows] = std::move(r);
        ++kept_rows;
    }
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept_rows), rows.end());
    if (rows.empty()) e.quadratic.reset();
}

// add_assign_expression(target, e) for an empty target and a plain e of
// more than 16 entries, or of linear entries alone, formed in e's own storage: the offset and every
// linear coefficient plus 0; quadratic entries of 0 dropped (the quadratic
// part stays when e had an entry); the active set grown to e's length and
// marked at each entry's ids.
bool is_empty_target(const Expression& t) {
    return std::bit_cast<uint64_t>(t.offset) == 0 && t.linear.entries.empty() && !t.quadratic && !t.higher_order &&
           t.active.len() == 0;
}

void absorb_into_empty(Expression& target, Expression&& e) {
    const size_t len = e.active.len();
    ActiveSet marks;
    marks.grow(len);
    e.active = std::move(marks);
    e.offset = 0.0 + e.offset;
    for (auto& x : e.linear.entries) {
        mark_variable_active(e, x.id);
        x.coef = 0.0 + x.coef;
    }
    e.linear.largest = e.linear.entries.empty() ? -1 : static_cast<int64_t>(e.linear.entries.back().id);
    if (e.quadratic) {
        auto& rows = e.quadratic->unpacked();
        bool any = false;
        size_t kept_rows = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            auto& r = rows[i];
            size_t k = 0;
            for (size_t j = 0; j < r.entries.size(); ++j) {
                QuadEntry q = r.entries[j];
                any = true;
                mark_variable_active(e, r.row);
                mark_variable_active(e, q.col);
                if (q.coef == 0.0) continue;
                r.entries[k++] = QuadEntry{0.0 + q.coef, q.col};
            }
            while (r.entries.size() > k) r.entries.pop_back();
            if (k == 0) continue;
            if (kept_rows != i) rows[kept_rows] = std::move(r);
            ++kept_rows;
        }
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept_rows), rows.end());
        if (!any) e.quadratic.reset();
    }
    SharedEnvironment env = target.env;
    target = std::move(e);
    target.env = std::move(env);
}

// A value of the parser's stack. Leaves and the two commonest products stay
// unbuilt until something needs their Expression: Var is a looked-up leaf;
// Scaled is c * x from a number times a leaf; Prod is c * x * y from Scaled
// (or Var) times a leaf; Expr and Sum live in the pools below, in stack order.
enum class ValKind : uint8_t { Num, NegNum, Var, Scaled, Prod, Expr, Sum };

struct Val {
    ValKind kind;
    bool taint = false;  // after a failure: built on the node that failed
    double c = 0.0;
    VarId x = 0, y = 0;
};

// An open sum: the first summand, and the later ones added through one
// accumulator.
struct SumAcc {
    Expression target;
    ExpressionAccumulator acc;
    VariableRef var;
    explicit SumAcc(Expression t) : target(std::move(t)), acc(target), var{target.env, 0} {}
};

// The parser of parse_lp_expression with the evaluation of evaluate_lp_tree
// done at each reduction: the tree's post-order, so variables are met, work
// is spent and failures arise in the same order. Pow checks its operands
// before it evaluates them; a failure inside an operand of a refused Pow
// therefore gives way to the Pow message (taint). After a failure the rest
// is only parsed, since a scanner or parse failure anywhere comes first.
// The stacks of StreamEval, kept by the table from one expression to the
// next so that a read of many short rows allocates them once.
struct EvalStacks {
    std::vector<LpOperator> ops;
    std::vector<Val> vals;
    std::vector<Expression> exprs;
    std::vector<std::unique_ptr<SumAcc>> sums;
    std::vector<LinearEntry> plain;  // the terms of a plain sum
    void clear() {
        ops.clear();
        vals.clear();
        exprs.clear();
        sums.clear();
    }
};

EvalStacks& stacks_of(LpVariableTable& table) {
    if (!table.eval_scratch) table.eval_scratch = std::make_shared<EvalStacks>();
    return *static_cast<EvalStacks*>(table.eval_scratch.get());
}

class StreamEval {
public:
    StreamEval(const SharedEnvironment& env, LpVariableTable& table, EvalStacks& st)
        : env_(env), table_(table), st_(st), ops_(st.ops), vals_(st.vals), exprs_(st.exprs), sums_(st.sums) {
        st_.clear();
    }
    ~StreamEval() { st_.clear(); }
    StreamEval(const StreamEval&) = delete;
    StreamEval& operator=(const StreamEval&) = delete;

    Result<Expression> run(const JoinedText& text);

private:
    using Op = LpOperator;

    // Parse steps; a message is a parse failure.
    std::optional<std::string> apply_top();
    template <class Pred>
    std::optional<std::string> apply_while(Pred pred) {
        while (!ops_.empty() && pred(ops_.back()))
            if (auto m = apply_top()) return m;
        return std::nullopt;
    }
    void push_name(std::string_view name);
    void unary(Val v);
    void binary(Op op, Val l, Val r);
    void shape_binary(Op op, const Val& l, const Val& r);
    void failed(Error e) {
        if (!eval_err_) eval_err_ = std::move(e);
        evaluating_ = false;
    }
    void push_failed(Error e) {
        failed(std::move(e));
        vals_.push_back(Val{ValKind::Expr, true});
    }

    // The Expression of a popped value (popping its pool entry).
    Expression build(const Val& v);
    void push_expr(Expression e) {
        exprs_.push_back(std::move(e));
        vals_.push_back(Val{ValKind::Expr});
    }
    // s += v, or s -= v, as the accumulator adds v's Expression.
    void add_to(SumAcc& s, const Val& v, bool neg);
    void add_expression(SumAcc& s, const Expression& f, bool neg);

    const SharedEnvironment& env_;
    LpVariableTable& table_;
    EvalStacks& st_;
    std::vector<Op>& ops_;
    std::vector<Val>& vals_;
    std::vector<Expression>& exprs_;
    std::vector<std::unique_ptr<SumAcc>>& sums_;
    bool evaluating_ = true;
    std::optional<Error> eval_err_;
    bool pow_over_failure_ = false;
};

void StreamEval::push_name(std::string_view name) {
    if (!evaluating_) {
        vals_.push_back(Val{ValKind::Var});
        return;
    }
    auto id = lookup_lp_variable(table_, env_, name);
    if (!id.ok()) {
        failed(std::move(id).error());
        vals_.push_back(Val{ValKind::Var, true});  // still a leaf for Pow
        return;
    }
    vals_.push_back(Val{ValKind::Var, false, 0.0, id.value()});
}

Expression StreamEval::build(const Val& v) {
    switch (v.kind) {
        case ValKind::Num: return Expression(env_, 0.0 + v.c);
        case ValKind::NegNum: return scale_expression(Expression(env_, 0.0 + v.c), -1.0);
        case ValKind::Var: return expression_from_variable(env_, v.x, 1.0);
        case ValKind::Scaled: return expression_from_variable(env_, v.x, v.c);
        case ValKind::Prod:
            return multiply_expressions(expression_from_variable(env_, v.x, v.c), expression_from_variable(env_, v.y, 1.0))
                .unwrap();
        case ValKind::Expr: {
            Expression e = std::move(exprs_.back());
            exprs_.pop_back();
            return e;
        }
        case ValKind::Sum: {
            std::unique_ptr<SumAcc> s = std::move(sums_.back());
            sums_.pop_back();
            s->acc.finish();
            return std::move(s->target);
        }
    }
    panic("LP evaluation: unknown value");
}

void StreamEval::add_expression(SumAcc& s, const Expression& f, bool neg) {
    auto r = s.acc.add_expression(neg ? negate_expression(f) : f);
    if (!r.ok()) panic("LP evaluation: a summand on another environment");
}

void StreamEval::add_to(SumAcc& s, const Val& v, bool neg) {
    // What add_expression does with the summand's Expression: its offset
    // (0, or -0 when negated, which adds nothing), then its terms.
    switch (v.kind) {
        case ValKind::Num: s.acc.add_constant(neg ? -(0.0 + v.c) : 0.0 + v.c); return;
        case ValKind::Var:
        case ValKind::Scaled: {
            // 1 * x or c * x (c is not 0): one linear entry
            const double c = v.kind == ValKind::Var ? 1.0 : v.c;
            if (!neg) s.acc.add_constant(0.0);
            s.var.id = v.x;
            if (!s.acc.add_variable(s.var, neg ? -c : c).ok()) panic("LP evaluation: a summand on another environment");
            return;
        }
        case ValKind::Prod:
            if (v.x != v.y) {
                // the product of two single terms: one quadratic entry
                if (!neg) s.acc.add_constant(0.0);
                s.acc.add_quadratic_term(std::min(v.x, v.y), std::max(v.x, v.y), neg ? -v.c : v.c);
                return;
            }
            break;
        default: break;
    }
    add_expression(s, build(v), neg);
}

void StreamEval::unary(Val v) {
    if (!evaluating_) {
        vals_.push_back(Val{v.kind == ValKind::Num ? ValKind::NegNum : ValKind::Expr, v.taint});
        return;
    }
    if (v.kind == ValKind::Num) {
        vals_.push_back(Val{ValKind::NegNum, false, v.c});
        return;
    }
    Expression e = build(v);
    push_expr(scale_expression(e, -1.0));
}

void StreamEval::shape_binary(Op op, const Val& l, const Val& r) {
    const bool taint = l.taint || r.taint;
    if (op == Op::Pow && taint && !(l.kind == ValKind::Var && r.kind == ValKind::Num)) pow_over_failure_ = true;
    vals_.push_back(Val{ValKind::Expr, taint});
}

void StreamEval::binary(Op op, Val l, Val r) {
    if (!evaluating_) return shape_binary(op, l, r);
    switch (op) {
        case Op::Add:
        case Op::Sub: {
            const bool neg = op == Op::Sub;
            // r stands above l in the pools: take it first.
            std::optional<Expression> re;
            if (r.kind == ValKind::Expr || r.kind == ValKind::Sum) {
                re = build(r);
                r = Val{ValKind::Expr};
            }
            if (l.kind != ValKind::Sum) {
                sums_.push_back(std::make_unique<SumAcc>(build(l)));
                l = Val{ValKind::Sum};
            }
            SumAcc& s = *sums_.back();
            if (re)
                add_expression(s, *re, neg);
            else
                add_to(s, r, neg);
            vals_.push_back(l);
            return;
        }
        case Op::Mul: {
            // c * x with a finite non-zero c is the scaled variable.
            if ((l.kind == ValKind::Num || l.kind == ValKind::NegNum) && r.kind == ValKind::Var) {
                const double c = l.kind == ValKind::Num ? l.c : -l.c;
                if (c != 0.0 && std::isfinite(c)) {
                    vals_.push_back(Val{ValKind::Scaled, false, c, r.x});
                    return;
                }
            }
            if ((l.kind == ValKind::Scaled || l.kind == ValKind::Var) && r.kind == ValKind::Var) {
                // two single terms: 2 * 2 units of work
                if (!spend(table_, 2, 2)) return push_failed(fail(kTooLarge));
                vals_.push_back(Val{ValKind::Prod, false, l.kind == ValKind::Var ? 1.0 : l.c, l.x, r.x});
                return;
            }
            Expression re = build(r);
            Expression le = build(l);
            if (!spend(table_, expression_size(le), expression_size(re))) return push_failed(fail(kTooLarge));
            if ((l.kind == ValKind::Num || l.kind == ValKind::NegNum) && plain_quadratic(re)) {
                // a number times a sum, as "[ ... ] / 2" reads: in place
                multiply_plain_by_constant(re, le.offset);
                return push_expr(std::move(re));
            }
            auto p = multiply_expressions(le, re);
            if (!p.ok()) return push_failed(fail(kDifferentEnvs));
            return push_expr(std::move(p).value());
        }
        case Op::Pow: {
            if (l.kind != ValKind::Var || r.kind != ValKind::Num) {
                // the operands are left as they are (a failure inside them gives way)
                if (l.taint || r.taint) pow_over_failure_ = true;
                return push_failed(fail(kPowShape));
            }
            auto p = power_of_variable(env_, l.x, r.c, table_);
            if (!p.ok()) return push_failed(std::move(p).error());
            return push_expr(std::move(p).value());
        }
        default: break;
    }
    panic("LP evaluation: unknown operator");
}

std::optional<std::string> StreamEval::apply_top() {
    if (ops_.empty()) panic("apply_top called with empty ops");
    Op op = ops_.back();
    ops_.pop_back();
    if (op == Op::LParen) panic("should not directly apply LParen");
    if (op == Op::UMinus) {
        if (vals_.empty()) return std::string("unary minus: missing operand");
        Val v = vals_.back();
        vals_.pop_back();
        unary(v);
        return std::nullopt;
    }
    if (vals_.empty()) return "operator " + std::string(lp_operator_name(op)) + ": missing right operand";
    Val r = vals_.back();
    vals_.pop_back();
    if (vals_.empty()) return "operator " + std::string(lp_operator_name(op)) + ": missing left operand";
    Val l = vals_.back();
    vals_.pop_back();
    binary(op, l, r);
    return std::nullopt;
}

Result<Expression> StreamEval::run(const JoinedText& text) {
    using K = LpTokenKind;
    auto can_end = [](K k) { return k == K::Number || k == K::Name || k == K::RightParen; };
    auto can_start = [](K k) { return k == K::Number || k == K::Name || k == K::LeftParen; };
    auto binds_tighter = [](Op o) { return o == Op::Mul || o == Op::Pow || o == Op::UMinus; };
    auto not_paren = [](Op o) { return o != Op::LParen; };
    LpLexer lex(text);
    std::optional<std::string> parse_err;
    std::optional<K> prev;
    for (;;) {
        auto tok = lex.next();
        if (!tok.ok()) return std::move(tok).error();
        if (!tok.value()) break;
        if (parse_err) continue;  // scanner failures still come first
        if (evaluating_) {
            auto polled = poll_interrupt();
            if (!polled.ok()) return std::move(polled).error();
        }
        const LpToken& t = *tok.value();
        std::optional<std::string> m;
        if (prev && can_end(*prev) && can_start(t.kind)) {
            m = apply_while(binds_tighter);
            if (!m) ops_.push_back(Op::Mul);
        }
        const bool after_operand = prev && can_end(*prev);
        if (!m) {
            switch (t.kind) {
                case K::Number: vals_.push_back(Val{ValKind::Num, false, t.value}); break;
                case K::Name: push_name(t.name); break;
                case K::Plus:
                    if (after_operand) {
                        m = apply_while(not_paren);
                        if (!m) ops_.push_back(Op::Add);
                    }
                    break;
                case K::Minus:
                    if (after_operand) {
                        m = apply_while(not_paren);
                        if (!m) ops_.push_back(Op::Sub);
                    } else {
                        ops_.push_back(Op::UMinus);
                    }
                    break;
                case K::Star:
                    m = apply_while(binds_tighter);
                    if (!m) ops_.push_back(Op::Mul);
                    break;
                case K::Caret: ops_.push_back(Op::Pow); break;
                case K::LeftParen: ops_.push_back(Op::LParen); break;
                case K::RightParen:
                    m = apply_while(not_paren);
                    if (!m && ops_.empty()) m = "unmatched ')'";
                    if (!m) ops_.pop_back();
                    break;
            }
        }
        if (m) parse_err = std::move(m);
        prev = t.kind;
    }
    if (parse_err) return fail(*parse_err);
    while (!ops_.empty()) {
        if (ops_.back() == Op::LParen) return fail("unmatched '('");
        if (auto m = apply_top()) return fail(*m);
    }
    if (vals_.empty()) return fail("empty expression");
    if (vals_.size() > 1)
        return fail("parser ended with " + std::to_string(vals_.size()) + " values on the stack (missing operators?)");
    if (eval_err_) return pow_over_failure_ ? fail(kPowShape) : std::move(*eval_err_);
    return build(vals_.back());
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A text that reads as a sum of distinct variables, each term "c x" or "x"
// (c a number without exponent, not 0) after a sign, the first one's sign
// optional, tokens apart by blanks: the value the general path gives an
// empty target, put there directly. Variables are looked up in the same
// order, and the interruption budget spent per token as there. False, the
// target untouched, for any other text: the general path reads it then,
// finding the variables looked up so far in the same order.
Result<bool> read_plain_sum(Expression& target, std::string_view s, LpVariableTable& table,
                            std::vector<LinearEntry>& buf) {
    const size_t n = s.size();
    size_t i = 0;
    auto skip = [&] {
        while (i < n && s[i] == ' ') ++i;
    };
    buf.clear();
    bool ascending = true;
    // Terms scanned and their table slots loaded a few at a time, then
    // looked up in order.
    struct Pending {
        double c;
        uint64_t tokens;
        LpVariableTable::Probe probe;
    };
    constexpr size_t kAhead = 16;
    Pending pending[kAhead];
    size_t np = 0;
    auto look_up = [&]() -> Result<bool> {
        for (size_t k = 0; k < np; ++k) {
            const Pending& t = pending[k];
            MV_TRY(poll_interrupt(t.tokens));
            auto id = lookup_lp_variable(table, target.env, t.probe.name, t.probe);
            if (!id.ok()) return false;
            if (!buf.empty() && buf.back().id >= id.value()) ascending = false;
            buf.push_back(LinearEntry{t.c, id.value()});
        }
        np = 0;
        return true;
    };
    skip();
    for (bool first = true;; first = false) {
        uint64_t tokens = 0;
        bool neg = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            neg = s[i] == '-';
            ++i;
            ++tokens;
            skip();
        } else if (!first) {
            return false;
        }
        double c = 1.0;
        if (i < n && (ascii_digit(s[i]) || s[i] == '.')) {
            const size_t b = i;
            uint64_t w = 0;  // the digits' value, used for up to 15 of them
            bool point = false;
            for (; i < n && (ascii_digit(s[i]) || s[i] == '.'); ++i) {
                if (s[i] == '.')
                    point = true;
                else
                    w = w * 10 + static_cast<uint64_t>(s[i] - '0');
            }
            if (i >= n || s[i] != ' ') return false;
            if (!point && i - b <= 15) {
                c = static_cast<double>(w);  // exact, as parse_unsigned_decimal gives it
            } else {
                const auto v = parse_unsigned_decimal(s.substr(b, i - b));
                if (!v) return false;
                c = *v;
            }
            if (c == 0.0 || !std::isfinite(c)) return false;
            ++tokens;
            skip();
        }
        if (i >= n || !ascii_letter(s[i])) return false;
        const size_t b = i;
        while (i < n && (ascii_letter(s[i]) || ascii_digit(s[i]) || s[i] == '_')) ++i;
        if (i < n && s[i] != ' ') return false;
        ++tokens;
        pending[np] = Pending{neg ? -c : c, tokens, table.probe(s.substr(b, i - b))};
        table.prefetch(pending[np].probe);
        if (++np == kAhead && !MV_TRY(look_up())) return false;
        skip();
        if (i >= n) break;
    }
    if (!MV_TRY(look_up())) return false;
    if (!ascending) {
        // distinct ids only: the order of adding repeated ones is the general path's
        std::sort(buf.begin(), buf.end(), [](const LinearEntry& a, const LinearEntry& b) { return a.id < b.id; });
        for (size_t k = 1; k < buf.size(); ++k)
            if (buf[k - 1].id == buf[k].id) return false;
    }
    target.linear.entries.assign(buf.begin(), buf.end());
    target.linear.largest = static_cast<int64_t>(buf.back().id);
    const size_t len = static_cast<size_t>(buf.back().id) + 1;
    if (buf.size() < ActiveSet::kMinDenseCount) {
        target.active = ActiveSet::from_few_sorted(buf.size(), len, [&](size_t k) { return buf[k].id; });
    } else {
        target.active.grow(len);
        for (const LinearEntry& e : buf) mark_variable_active(target, e.id);
    }
    return true;
}

}  // namespace

Result<void> parse_lp_expression_into(Expression& target, std::span<const std::string_view> pieces,
                                      LpVariableTable& table) {
    if (pieces.size() == 1 && is_empty_target(target)) {
        std::vector<LinearEntry>& buf = stacks_of(table).plain;
        const bool done = MV_TRY(read_plain_sum(target, pieces[0], table, buf));
        if (buf.capacity() > 4096) buf = std::vector<LinearEntry>();  // a long objective's
        if (done) return Unit{};
    }
    JoinedText text(pieces);
    if (text.blank()) return Unit{};
    auto e = StreamEval(target.env, table, stacks_of(table)).run(text);
    if (!e.ok()) return std::move(e).error();
    Expression& v = e.value();
    const size_t entries = v.linear.entries.size() + (v.quadratic ? v.quadratic->num_entries() : 0);
    // Without a quadratic part the two agree at any size.
    if ((entries > 16 || !v.quadratic) && v.env.same(target.env) && is_empty_target(target) && plain_quadratic(v)) {
        absorb_into_empty(target, std::move(v));
        return Unit{};
    }
    if (!add_assign_expression(target, v).ok()) return fail(kDifferentEnvs);
    return Unit{};
}

Result<void> parse_lp_expression_into(Expression& target, std::string_view text, LpVariableTable& table) {
    return parse_lp_expression_into(target, std::span<const std::string_view>(&text, 1), table);
}

}  // namespace mv::lp
