// An LP expression tree evaluated into an Expression, and the table of the
// variables a read created.
#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "translator/model/lp/exprtree.hpp"
#include "translator/model/lp/number.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv::lp {

namespace {

Error fail(std::string msg) { return err::translation(std::move(msg)); }

}  // namespace

// --- variables

std::optional<VarId> LpVariableTable::find(std::string_view name) const {
    auto it = ids_.find(name);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

void LpVariableTable::insert(std::string_view name, VarId id) {
    auto it = ids_.find(name);
    if (it != ids_.end())
        it->second = id;
    else
        ids_.emplace(std::string(name), id);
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

}  // namespace mv::lp
