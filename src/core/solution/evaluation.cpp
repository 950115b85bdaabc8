#include "core/solution/evaluation.hpp"

#include <algorithm>
#include <functional>

#include "utils/hashing.hpp"
#include "utils/panic.hpp"

namespace mv {

LiveVariables live_variables(const SharedEnvironment& env) {
    auto st = env.lock_read();
    LiveVariables out;
    out.slots = st->variables.size();
    for (const VariableRecord* rec : collect_non_ghost_variables(*st)) {
        const uint64_t id = static_cast<uint64_t>(rec - st->variables.data());
        out.vars.push_back(LiveVariable{var_id_from_index(id), rec->name, rec->bounds});
    }
    return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> variable_name_differences(
    const std::vector<std::string>& a, const std::vector<std::string>& b) {
    TextViewSet sa(a.begin(), a.end()), sb(b.begin(), b.end());
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    TextViewSet seen;
    for (const auto& n : a)
        if (!sb.count(n) && seen.insert(n).second) out.first.push_back(n);
    seen.clear();
    for (const auto& n : b)
        if (!sa.count(n) && seen.insert(n).second) out.second.push_back(n);
    return out;
}

namespace {
std::optional<err::VariableOcc> name_mismatch(const std::vector<std::string>& names,
                                              const std::vector<std::string>& env) {
    if (names == env) return std::nullopt;
    auto [only_sol, only_env] = variable_name_differences(names, env);
    if (only_sol.empty() && only_env.empty()) return std::nullopt;
    err::VariableOcc occ;
    if (!only_sol.empty()) occ.only_in_sol = std::move(only_sol);
    if (!only_env.empty()) occ.only_in_env = std::move(only_env);
    return occ;
}

Error lookup_error(std::string msg) { return err::plain(ExcClass::EvaluationError, std::move(msg)); }
}  // namespace

Result<void> compare_solution_variable_names(const std::vector<std::string>& sol, const std::vector<std::string>& env) {
    if (auto occ = name_mismatch(sol, env)) return err::evaluation_solution_mismatch(*occ);
    return {};
}

Result<void> compare_sample_variable_names(const std::vector<std::string>& sample,
                                           const std::vector<std::string>& env) {
    if (auto occ = name_mismatch(sample, env)) return err::evaluation_sample_mismatch(*occ);
    return {};
}

Result<PositionMap> map_env_variables_to_columns(const NameMap& names, const LiveVariables& live) {
    PositionMap pm(static_cast<size_t>(live.slots), kRemovedSlot);
    for (const auto& v : live.vars) {
        auto it = names.find(v.name);
        if (it == names.end()) return lookup_error("no entry found for key: '" + v.name + "'");
        pm[v.id] = it->second;
    }
    return pm;
}

bool constraint_satisfied(Comparator c, double v, double rhs) {
    switch (c) {
        case Comparator::Eq: return v == rhs;
        case Comparator::Le: return v < rhs || v == rhs;
        case Comparator::Ge: return v > rhs || v == rhs;
    }
    return false;
}

bool bounds_satisfied(const Bounds& b, double x) {
    if (b.lower.has_value() && !(x >= b.lower.value)) return false;
    if (b.upper.has_value() && !(x <= b.upper.value)) return false;
    return true;
}

namespace {

std::vector<std::string> names_of(const LiveVariables& live) {
    std::vector<std::string> out;
    out.reserve(live.vars.size());
    for (const auto& v : live.vars) out.push_back(v.name);
    return out;
}

// The values of B rows of a sample: x[p * B + r] for position p and row r.
// Rows past `rows` are zero; a position without a value at one of the rows is
// flagged and fails when a term reads it.
template <size_t B>
struct ValueBlock {
    size_t rows = 0;
    std::vector<double> x;
    std::vector<uint8_t> missing;
    std::function<Error(uint32_t)> missing_error;

    void resize(size_t npos) {
        x.assign(npos * B, 0.0);
        missing.assign(npos, 0);
    }

    // Rows [r0, r0 + n) of every column of s.
    void fill(const Solution& s, uint64_t r0, size_t n) {
        rows = n;
        for (size_t p = 0; p < s.samples.size(); ++p) {
            double* dst = &x[p * B];
            std::visit(
                [&](const auto& v) {
                    const size_t have = v.size() > r0 ? std::min<size_t>(v.size() - r0, n) : 0;
                    for (size_t r = 0; r < have; ++r) dst[r] = static_cast<double>(v[r0 + r]);
                    for (size_t r = have; r < B; ++r) dst[r] = 0.0;
                    missing[p] = have < n;
                },
                s.samples[p].data);
        }
    }
};

// subject names what holds the terms in the removed-slot error ("model").
template <size_t B>
class BlockEvaluator {
public:
    BlockEvaluator(const PositionMap& pm, const ValueBlock<B>& vb, const char* subject)
        : pm_(pm), vb_(vb), subject_(subject) {}

    // The values of a variable over the block, or null when it has none.
    const double* find(VarId id) const {
        if (id >= pm_.size() || pm_[id] == kRemovedSlot) return nullptr;
        const uint32_t p = pm_[id];
        if (p >= vb_.missing.size() || vb_.missing[p]) return nullptr;
        return &vb_.x[static_cast<size_t>(p) * B];
    }

    bool removed(VarId id) const { return id < pm_.size() && pm_[id] == kRemovedSlot; }

    // Why find(id) found nothing.
    Error missing(VarId id) const {
        if (id >= pm_.size()) return lookup_error("no entry found for key: " + fmt_debug_var_id(id));
        if (pm_[id] == kRemovedSlot)
            return lookup_error(err::removed_term_text(subject_, id));
        return vb_.missing_error(pm_[id]);
    }

    Result<void> evaluate(const Expression& e, double* __restrict acc) const {
        for (size_t r = 0; r < B; ++r) acc[r] = e.offset;
        for (const LinearEntry& t : e.linear.entries) {
            const double c = t.coef;
            const double* __restrict xv = find(t.id);
            if (!xv) {
                if (c == 0.0 && removed(t.id)) continue;
                return missing(t.id);
            }
            for (size_t r = 0; r < B; ++r) acc[r] += c * xv[r];
        }
        if (e.quadratic) {
            for (const QuadNeighborhood& row : e.quadratic->rows) {
                const double* __restrict xa = find(row.row);
                for (const QuadEntry& t : row.entries) {
                    const double c = t.coef;
                    const double* __restrict xb = xa ? find(t.col) : nullptr;
                    if (!xb) {
                        if (c == 0.0 && (removed(row.row) || removed(t.col))) continue;
                        return missing(xa ? t.col : row.row);
                    }
                    for (size_t r = 0; r < B; ++r) acc[r] += (c * xb[r]) * xa[r];
                }
            }
        }
        if (e.higher_order) {
            const HigherOrderTerms& h = *e.higher_order;
            double prod[B];
            for (size_t i = 0; i < h.size(); ++i) {
                const double c = h.coef(i);
                for (size_t r = 0; r < B; ++r) prod[r] = 1.0;
                bool skip = false;
                for (VarId id : h.key(i)) {
                    const double* __restrict xv = find(id);
                    if (!xv) {
                        if (c == 0.0 && names_removed_slot(h.key(i))) {
                            skip = true;
                            break;
                        }
                        return missing(id);
                    }
                    for (size_t r = 0; r < B; ++r) prod[r] *= xv[r];
                }
                if (skip) continue;
                for (size_t r = 0; r < B; ++r) acc[r] += c * prod[r];
            }
        }
        return {};
    }

private:
    template <class Ids>
    bool names_removed_slot(const Ids& ids) const {
        for (VarId id : ids)
            if (removed(id)) return true;
        return false;
    }

    const PositionMap& pm_;
    const ValueBlock<B>& vb_;
    const char* subject_;
};

constexpr size_t kRowBlock = 64;

Error empty_cell_error(uint32_t p) {
    return lookup_error("sample column " + std::to_string(p) + " has no value at the evaluated row");
}

// The positions and block of a solution, after the name check.
struct SolutionPlan {
    LiveVariables live;
    PositionMap pm;
};

Result<SolutionPlan> plan_for_solution(const SharedEnvironment& env, const Solution& s) {
    SolutionPlan plan;
    plan.live = live_variables(env);
    MV_TRY(compare_solution_variable_names(s.variable_names, names_of(plan.live)));
    plan.pm = MV_TRY(map_env_variables_to_columns(map_variable_names_to_columns(s), plan.live));
    return plan;
}

}  // namespace

Result<std::vector<double>> evaluate_expression_on_solution(const Expression& e, const SharedEnvironment& env,
                                                            const Solution& s) {
    SolutionPlan plan = MV_TRY(plan_for_solution(env, s));
    std::vector<double> out(s.n_samples);
    ValueBlock<kRowBlock> vb;
    vb.resize(s.samples.size());
    vb.missing_error = empty_cell_error;
    BlockEvaluator<kRowBlock> ev(plan.pm, vb, "expression");
    alignas(64) double acc[kRowBlock];
    for (uint64_t r0 = 0; r0 < s.n_samples; r0 += kRowBlock) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kRowBlock, s.n_samples - r0));
        vb.fill(s, r0, n);
        MV_TRY(ev.evaluate(e, acc));
        std::copy(acc, acc + n, out.begin() + static_cast<ptrdiff_t>(r0));
    }
    return out;
}

namespace {

// Objective, constraint flags and bound flags of the n rows of one block,
// into rows r0 .. r0 + n - 1 of the flag tables.
template <size_t B>
Result<void> evaluate_model_block(const Model& m, const LiveVariables& live, const BlockEvaluator<B>& ev,
                                  size_t n, double* obj, FlagTable& cons, FlagTable& bounds, uint64_t r0) {
    alignas(64) double acc[B];
    MV_TRY(ev.evaluate(m.objective, acc));
    std::copy(acc, acc + n, obj);
    const auto& entries = m.constraints.entries();
    for (size_t k = 0; k < entries.size(); ++k) {
        const Constraint& c = entries[k].second;
        MV_TRY(ev.evaluate(c.lhs, acc));
        for (size_t r = 0; r < n; ++r) cons.set(r0 + r, k, constraint_satisfied(c.comparator, acc[r], c.rhs));
    }
    for (size_t j = 0; j < live.vars.size(); ++j) {
        const LiveVariable& v = live.vars[j];
        const double* xv = ev.find(v.id);
        if (!xv) return ev.missing(v.id);
        for (size_t r = 0; r < n; ++r) bounds.set(r0 + r, j, bounds_satisfied(v.bounds, xv[r]));
    }
    return {};
}

}  // namespace

Result<void> evaluate_solution(const Model& m, Solution& s) {
    SolutionPlan plan = MV_TRY(plan_for_solution(m.environment, s));
    const uint64_t n_rows = s.n_samples;
    std::vector<double> obj(n_rows);
    FlagTable cons = FlagTable::zeros(n_rows, m.constraints.entries().size());
    FlagTable bounds = FlagTable::zeros(n_rows, plan.live.vars.size());
    ValueBlock<kRowBlock> vb;
    vb.resize(s.samples.size());
    vb.missing_error = empty_cell_error;
    BlockEvaluator<kRowBlock> ev(plan.pm, vb, "model");
    for (uint64_t r0 = 0; r0 < n_rows; r0 += kRowBlock) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kRowBlock, n_rows - r0));
        vb.fill(s, r0, n);
        MV_TRY(evaluate_model_block(m, plan.live, ev, n, obj.data() + r0, cons, bounds, r0));
    }
    set_evaluation_results(s, m.sense, std::move(obj), std::move(cons), std::move(bounds));
    return {};
}

namespace {

// A one-row block over an owned sample (positions: its names).
void fill_owned(ValueBlock<1>& vb, const SampleOwned& s) {
    vb.resize(s.variable_names.size());
    vb.rows = 1;
    for (size_t p = 0; p < s.variable_names.size(); ++p) {
        if (p < s.actual.size())
            vb.x[p] = sample_value_as_f64(s.actual[p]);
        else
            vb.missing[p] = 1;
    }
    const uint64_t have = s.actual.size();
    vb.missing_error = [have](uint32_t p) { return lookup_error(index_len_error(have, p).msg); };
}

Result<OwnedResult> evaluate_one(const Model& m, const LiveVariables& live, const PositionMap& pm,
                                 const ValueBlock<1>& vb, SampleOwned sample) {
    BlockEvaluator<1> ev(pm, vb, "model");
    double obj = 0.0;
    FlagTable cons = FlagTable::zeros(1, m.constraints.entries().size());
    FlagTable bounds = FlagTable::zeros(1, live.vars.size());
    MV_TRY(evaluate_model_block(m, live, ev, 1, &obj, cons, bounds, 0));
    OwnedResult r;
    r.sample = std::move(sample);
    r.obj_value = obj;
    r.constraint_satisfaction = cons.row(0);
    r.variable_bounds_satisfaction = bounds.row(0);
    r.feasible = cons.row_all(0) && bounds.row_all(0);
    return r;
}

Result<ConstraintCollection> violated_in_block(const Model& m, const PositionMap& pm, const ValueBlock<1>& vb) {
    BlockEvaluator<1> ev(pm, vb, "model");
    ConstraintCollection out;
    double v = 0.0;
    for (const auto& [key, c] : m.constraints.entries()) {
        MV_TRY(ev.evaluate(c.lhs, &v));
        if (!constraint_satisfied(c.comparator, v, c.rhs)) out.map.insert(key, clone_constraint(c));
    }
    return out;
}

}  // namespace

Result<OwnedResult> evaluate_sample_owned(const Model& m, const SampleOwned& sample) {
    auto live = live_variables(m.environment);
    MV_TRY(compare_sample_variable_names(sample.variable_names, names_of(live)));
    PositionMap pm = MV_TRY(map_env_variables_to_columns(map_names_to_positions(sample.variable_names), live));
    ValueBlock<1> vb;
    fill_owned(vb, sample);
    return evaluate_one(m, live, pm, vb, sample);
}

Result<OwnedResult> evaluate_sample_row(const Model& m, const Solution& s, uint64_t row) {
    MV_TRY(check_row(s, row));
    auto live = live_variables(m.environment);
    MV_TRY(compare_sample_variable_names(s.variable_names, names_of(live)));
    PositionMap pm = MV_TRY(map_env_variables_to_columns(map_variable_names_to_columns(s), live));
    ValueBlock<1> vb;
    vb.resize(s.samples.size());
    vb.missing_error = empty_cell_error;
    vb.fill(s, row, 1);
    SampleOwned copy;
    copy.variable_names = s.variable_names;
    for (size_t p = 0; p < s.samples.size(); ++p) {
        SampleValue v = get_sample_cell(s, row, p);
        if (v.empty()) break;
        copy.actual.push_back(v);
    }
    for (const auto& c : s.samples) copy.var_indices.push_back(c.varid);
    return evaluate_one(m, live, pm, vb, std::move(copy));
}

Result<ConstraintCollection> violated_constraints_owned(const Model& m, const SampleOwned& sample) {
    auto live = live_variables(m.environment);
    PositionMap pm = MV_TRY(map_env_variables_to_columns(map_names_to_positions(sample.variable_names), live));
    ValueBlock<1> vb;
    fill_owned(vb, sample);
    return violated_in_block(m, pm, vb);
}

Result<ConstraintCollection> violated_constraints_row(const Model& m, const Solution& s, uint64_t row) {
    MV_TRY(check_row(s, row));
    auto live = live_variables(m.environment);
    PositionMap pm = MV_TRY(map_env_variables_to_columns(map_variable_names_to_columns(s), live));
    ValueBlock<1> vb;
    vb.resize(s.samples.size());
    vb.missing_error = empty_cell_error;
    vb.fill(s, row, 1);
    return violated_in_block(m, pm, vb);
}

}  // namespace mv
