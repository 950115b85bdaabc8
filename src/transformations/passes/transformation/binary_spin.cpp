#include "transformations/passes/transformation/binary_spin.hpp"

#include <algorithm>

#include "core/expression/expr.hpp"

#include "utils/debug_fmt.hpp"
#include "utils/errors.hpp"
#include "utils/hashing.hpp"

namespace mv {

namespace {

std::string prefix_text(const std::optional<std::string>& prefix) {
    return prefix ? "Some(" + dbg::str_debug(*prefix) + ")" : std::string("None");
}

Error missing_variable() { return err::runtime_error("variable does not exists in environment"); }

struct RecordCopy {
    VarId id;
    std::string name;
    Vtype vtype;
};

std::vector<RecordCopy> live_records(const SharedEnvironment& env) {
    auto st = env.try_lock();
    std::vector<RecordCopy> out;
    for (const VariableRef& r : collect_non_ghost_variable_refs(env, *st)) {
        const VariableRecord& rec = at(st->variables, r.id);
        out.push_back({r.id, rec.name, rec.vtype});
    }
    return out;
}

// The first id of a removed slot that one of e's terms (coefficient other than
// 0.0) names: linear, then quadratic, then higher-order; else the first such id
// the expression still marks as its variable (left by cancelled terms), which
// a new variable taking that id would inherit.
std::optional<VarId> first_removed_slot(const Expression& e, const EnvironmentState& st) {
    auto removed = [&](VarId id) { return id < st.variables.size() && st.variables[id].vtype == Vtype::Ghost; };
    for (const auto& l : e.linear.entries)
        if (l.coef != 0.0 && removed(l.id)) return l.id;
    if (e.quadratic)
        for (const auto& row : e.quadratic->rows)
            for (const auto& q : row.entries)
                if (q.coef != 0.0) {
                    if (removed(row.row)) return row.row;
                    if (removed(q.col)) return q.col;
                }
    if (e.higher_order) {
        const HigherOrderTerms& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i)
            if (h.coef(i) != 0.0)
                for (VarId id : h.key(i))
                    if (removed(id)) return id;
    }
    std::optional<VarId> marked;
    e.active.for_each([&](size_t id) {
        if (!marked && removed(static_cast<VarId>(id))) marked = static_cast<VarId>(id);
    });
    return marked;
}

// A new variable takes a freed id, so a term left on a removed slot would
// become one of its terms.
Result<void> check_no_removed_terms(const Model& model, const SharedEnvironment& env) {
    std::optional<VarId> id;
    {
        auto st = env.lock_read();
        id = first_removed_slot(model.objective, *st);
        for (const auto& entry : model.constraints.entries()) {
            if (id) break;
            id = first_removed_slot(entry.second.lhs, *st);
        }
    }
    if (id) return err::runtime_error(err::removed_term_text("model", *id));
    return {};
}

// The objective under a sequence of substitutions x_t -> b*s_t + a, one
// variable after the other, on an adjacency form: a step touches only the
// terms of its variable. Each slot receives the contributions in the order,
// and with the rounding, of substitute_variable applied step by step, and the
// zero entries and the active set come out as that operation leaves them.
// Only for quadratic expressions whose substituted variables have no square.
class SubstitutionSteps {
public:
    // False when the fast form does not apply.
    static bool applicable(const Expression& e, const std::vector<VarId>& targets) {
        if (e.higher_order && !e.higher_order->empty()) return false;
        if (!e.quadratic) return true;
        std::vector<bool> is_target;
        for (VarId t : targets) {
            if (t >= is_target.size()) is_target.resize(t + 1, false);
            is_target[t] = true;
        }
        for (const auto& row : e.quadratic->rows)
            for (const auto& q : row.entries)
                if (row.row == q.col) {
                    if (row.row < is_target.size() && is_target[row.row]) return false;
                    Vtype v = vtype_of(e.env, row.row);
                    if (v == Vtype::Binary || v == Vtype::Spin) return false;
                }
        return true;
    }

    explicit SubstitutionSteps(const Expression& e) : env_(e.env), offset_(e.offset) {
        for (const auto& l : e.linear.entries) set_lin(l.id, l.coef);
        if (e.quadratic)
            for (const auto& row : e.quadratic->rows)
                for (const auto& q : row.entries) insert_quad(row.row, q.col, q.coef);
    }

    void step(VarId t, VarId s, double a, double b, bool last) {
        grow(std::max(t, s));
        partners_[s].clear();
        // a partner list may name an id twice once ids are reused
        std::vector<VarId>& ws = partners_[t];
        std::sort(ws.begin(), ws.end());
        ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
        std::vector<std::pair<VarId, double>> terms;
        for (VarId w : ws) {
            auto it = quad_.find(key(t, w));
            if (it != quad_.end()) terms.emplace_back(w, it->second);
        }
        if (last) {
            // As the last step's fresh expression marks them: s only through
            // a term it lands in, while any term of t grows the length past
            // s. A quadratic part exists once any entry without t is copied,
            // even a zero one.
            bool marks_s = has_lin_[t];
            for (const auto& [w, c] : terms) marks_s = marks_s || b * c != 0.0;
            final_active(t, s, marks_s);
            active_len_ = (has_lin_[t] || !terms.empty()) ? size_t{s} + 1 : 0;
            quad_part_ = false;
            for (const auto& [k, c] : quad_) {
                auto [u, v] = unkey(k);
                if (u != t && v != t) {
                    quad_part_ = true;
                    break;
                }
            }
        }

        // the copy drops zero linear entries and, once, zero quadratic ones
        for (VarId id : lin_ids_)
            if (id != t && has_lin_[id] && lin_[id] == 0.0) has_lin_[id] = false;
        compact_lin_ids();
        if (first_) {
            for (auto it = quad_.begin(); it != quad_.end();) {
                auto [u, v] = unkey(it->first);
                if (it->second == 0.0 && u != t && v != t)
                    quad_.erase(it++);
                else
                    ++it;
            }
            first_ = false;
        }
        if (has_lin_[t]) {
            const double l = lin_[t];
            has_lin_[t] = false;
            offset_ += a * l;
            add_lin(s, b * l);
        }
        for (const auto& [w, c] : terms) {
            offset_ += 0.0 * c;
            add_lin(w, a * c);
            const double bc = b * c;
            if (bc != 0.0) {
                insert_quad(s, w, 0.0 + bc);
                if (last) quad_part_ = true;
            }
            quad_.erase(key(t, w));
        }
        partners_[t].clear();
        compact_lin_ids();
    }

    Expression build() const {
        Expression e(env_, offset_);
        for (VarId id : active_) mark_variable_active(e, id);
        e.active.grow(active_len_);
        std::vector<VarId> ids;
        for (VarId id : lin_ids_)
            if (has_lin_[id]) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        for (VarId id : ids) linear_coefficient_entry(e.linear, id) = lin_[id];
        if (quad_part_) {
            e.quadratic.emplace();
            std::vector<std::pair<uint64_t, double>> entries(quad_.begin(), quad_.end());
            std::sort(entries.begin(), entries.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            for (const auto& [k, c] : entries) {
                auto [u, v] = unkey(k);
                quadratic_coefficient_entry(*e.quadratic, u, v) = c;
            }
        }
        return e;
    }

private:
    static uint64_t key(VarId u, VarId v) {
        if (u > v) std::swap(u, v);
        return (static_cast<uint64_t>(u) << 32) | v;
    }
    static std::pair<VarId, VarId> unkey(uint64_t k) {
        return {static_cast<VarId>(k >> 32), static_cast<VarId>(k & 0xffffffffu)};
    }
    void grow(VarId id) {
        if (id >= lin_.size()) {
            lin_.resize(id + 1, 0.0);
            has_lin_.resize(id + 1, false);
            partners_.resize(id + 1);
        }
    }
    void set_lin(VarId id, double c) {
        grow(id);
        if (!has_lin_[id]) lin_ids_.push_back(id);
        has_lin_[id] = true;
        lin_[id] = c;
    }
    // The slot, created at 0.0, plus c.
    void add_lin(VarId id, double c) {
        grow(id);
        if (!has_lin_[id]) {
            has_lin_[id] = true;
            lin_[id] = 0.0;
            lin_ids_.push_back(id);
        }
        lin_[id] += c;
    }
    void insert_quad(VarId u, VarId v, double c) {
        grow(std::max(u, v));
        auto [it, fresh] = quad_.emplace(key(u, v), c);
        if (!fresh) {
            it->second += c;
            return;
        }
        partners_[u].push_back(v);
        if (u != v) partners_[v].push_back(u);
    }
    void compact_lin_ids() {
        std::vector<VarId> kept;
        kept.reserve(lin_ids_.size());
        for (VarId id : lin_ids_)
            if (has_lin_[id]) kept.push_back(id);
        // an id may have been listed twice after a drop and a re-creation
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        lin_ids_ = std::move(kept);
    }
    void final_active(VarId t, VarId s, bool marks_s) {
        active_.clear();
        for (VarId id : lin_ids_)
            if (has_lin_[id] && id != t) active_.push_back(id);
        for (const auto& [k, c] : quad_) {
            auto [u, v] = unkey(k);
            if (u != t) active_.push_back(u);
            if (v != t) active_.push_back(v);
        }
        if (marks_s) active_.push_back(s);
        std::sort(active_.begin(), active_.end());
        active_.erase(std::unique(active_.begin(), active_.end()), active_.end());
    }

    SharedEnvironment env_;
    double offset_;
    std::vector<double> lin_;
    std::vector<bool> has_lin_;
    std::vector<VarId> lin_ids_;
    FlatMap<uint64_t, double> quad_;
    std::vector<std::vector<VarId>> partners_;
    std::vector<VarId> active_;
    size_t active_len_ = 0;
    bool first_ = true;
    bool quad_part_ = false;
};

}  // namespace

std::string fmt_binary_spin_pass(const BinarySpinPass& p) {
    return "BinarySpinPass(vtype=" + std::string(vtype_name(p.vtype)) + ", prefix=" + prefix_text(p.prefix) +
           ", name=\"" + std::string(kBinarySpinName) + "\")";
}

std::string BinarySpinOps::debug_text() const {
    return "BinarySpinPass { vtype: " + std::string(vtype_name(p_.vtype)) + ", prefix: " + prefix_text(p_.prefix) +
           " }";
}

Result<TransformationOutcome> BinarySpinOps::run(Model model, const AnalysisCache&) const {
    return run_binary_spin(std::move(model), p_, true);
}

Result<TransformationOutcome> run_binary_spin(Model model, const BinarySpinPass& pass, bool fast) {
    BinarySpinInfo info;
    if (pass.vtype == Vtype::Binary) {
        info.old_vtype = Vtype::Spin;
        info.new_vtype = Vtype::Binary;
    } else if (pass.vtype == Vtype::Spin) {
        info.old_vtype = Vtype::Binary;
        info.new_vtype = Vtype::Spin;
    } else {
        return err::runtime_error("Vtype '" + std::string(vtype_name(pass.vtype)) + "' not supported.");
    }
    const std::string prefix = pass.prefix ? *pass.prefix : (pass.vtype == Vtype::Binary ? "x" : "s");
    const SharedEnvironment env = model.environment;

    std::vector<VarId> targets;
    for (const RecordCopy& rec : live_records(env)) {
        std::string candidate = prefix + "_" + rec.name;
        if (!get_variable(env, rec.name)) return missing_variable();
        if (get_variable(env, candidate)) candidate += "_" + short_id_code(rec.id);
        if (rec.vtype == info.old_vtype) {
            info.map.insert(rec.name, std::move(candidate));
            targets.push_back(rec.id);
        }
    }
    if (info.map.empty()) return TransformationOutcome{std::move(model), ActionType::DidNothing, std::nullopt};
    MV_TRY(check_no_removed_terms(model, env));

    const double coef = info.new_vtype == Vtype::Spin ? -0.5 : -2.0;
    const double offset = info.new_vtype == Vtype::Spin ? 0.5 : 1.0;
    fast = fast && model.objective.env.same(env) && SubstitutionSteps::applicable(model.objective, targets);
    std::optional<SubstitutionSteps> steps;
    if (fast) steps.emplace(model.objective);
    size_t done = 0;
    for (const auto& [old_name, new_name] : info.map) {
        std::optional<VariableRef> old_var = get_variable(env, old_name);
        if (!old_var) return missing_variable();
        VariableRef new_var = MV_TRY(add_variable(env, new_name, info.new_vtype, std::nullopt));
        Expression replacement = expression_from_variable(env, new_var.id, coef);
        replacement.offset += offset;
        if (!fast) {
            MV_TRY(substitute_in_model(model, *old_var, replacement));
            continue;
        }
        // the objective step by step in the fast form, the left-hand sides as
        // substitute_in_model does them
        std::vector<Expression> sides;
        sides.reserve(model.constraints.size());
        for (const auto& entry : model.constraints.entries())
            sides.push_back(MV_TRY(substitute_variable(entry.second.lhs, *old_var, replacement)));
        steps->step(old_var->id, new_var.id, offset, coef, ++done == info.map.size());
        for (size_t i = 0; i < sides.size(); ++i) model.constraints.map.entry_at(i).second.lhs = std::move(sides[i]);
        remove_variable(env, *old_var);
    }
    if (fast) model.objective = steps->build();
    return TransformationOutcome{std::move(model), ActionType::DidTransform, AnalysisValue(std::move(info))};
}

Solution binary_spin_backwards(Solution solution, const BinarySpinInfo& info) {
    TextViewMap<std::string_view> inverse;
    inverse.reserve(info.map.size());
    for (const auto& [old_name, new_name] : info.map) inverse.emplace(new_name, old_name);

    std::vector<size_t> renamed;
    for (size_t i = 0; i < solution.variable_names.size(); ++i) {
        auto it = inverse.find(solution.variable_names[i]);
        if (it == inverse.end()) continue;
        solution.variable_names[i] = std::string(it->second);
        renamed.push_back(i);
    }
    for (size_t i : renamed) {
        if (i >= solution.samples.size()) continue;
        SampleColumn& col = solution.samples[i];
        if (info.old_vtype == Vtype::Binary) {
            const auto* spins = std::get_if<std::vector<int8_t>>(&col.data);
            if (!spins) continue;
            std::vector<uint8_t> out(spins->size());
            for (size_t k = 0; k < spins->size(); ++k)
                out[k] = static_cast<uint8_t>(static_cast<uint8_t>(1 - static_cast<uint8_t>((*spins)[k])) >> 1);
            col.data = std::move(out);
        } else if (info.old_vtype == Vtype::Spin) {
            const auto* bins = std::get_if<std::vector<uint8_t>>(&col.data);
            if (!bins) continue;
            std::vector<int8_t> out(bins->size());
            for (size_t k = 0; k < bins->size(); ++k)
                out[k] = static_cast<int8_t>(static_cast<uint8_t>(1 - 2 * (*bins)[k]));
            col.data = std::move(out);
        }
    }
    return solution;
}

Result<Solution> BinarySpinOps::backwards(Solution solution, const AnalysisCache& cache) const {
    const AnalysisValue* v = cache.find(kBinarySpinName);
    const auto* info = v ? std::get_if<BinarySpinInfo>(v) : nullptr;
    if (!info) return solution;
    return binary_spin_backwards(std::move(solution), *info);
}

}  // namespace mv
