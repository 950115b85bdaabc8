// Operations on model values.
#include "core/model/model.hpp"

#include <algorithm>
#include <utility>

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

Result<void> check_model_environment(const SharedEnvironment& model_env, const Constraint& c) {
    if (!same_env_id(model_env, c.lhs.env)) return err::variables_from_different_envs();
    return {};
}

Result<void> check_model_environment(const Model& m, const Expression& e) {
    if (!same_env_id(m.environment, e.env)) return err::variables_from_different_envs();
    return {};
}

Result<void> check_ids_in_environment(const ConstraintCollection& cs) {
    for (const auto& entry : cs.entries()) MV_TRY(check_ids_in_environment(entry.second.lhs));
    return {};
}

Result<void> check_ids_in_environment(const Model& m) {
    MV_TRY(check_ids_in_environment(m.objective));
    return check_ids_in_environment(m.constraints);
}

Result<void> check_model_environment(const Model& m, const ConstraintCollection& cs) {
    for (const auto& entry : cs.entries()) MV_TRY(check_model_environment(m.environment, entry.second));
    return {};
}

std::string_view sense_display(Sense s) { return s == Sense::Max ? "Maximize" : "Minimize"; }
std::string_view sense_debug(Sense s) { return s == Sense::Max ? "Max" : "Min"; }

std::optional<Sense> parse_sense(std::string_view text) {
    if (text == "Minimize" || text == "Min") return Sense::Min;
    if (text == "Maximize" || text == "Max") return Sense::Max;
    return std::nullopt;
}

Model new_model_in_environment(std::optional<std::string> name, std::optional<Sense> sense, SharedEnvironment env) {
    Model m;
    m.objective = Expression(env);
    m.name = name ? std::move(*name) : std::string(kDefaultModelName);
    m.environment = std::move(env);
    m.sense = sense.value_or(Sense::Min);
    return m;
}

Model new_model_in_environment(std::optional<std::string> name, uint8_t sense, SharedEnvironment env) {
    return new_model_in_environment(std::move(name), std::optional<Sense>(sense_from_byte(sense)), std::move(env));
}

Model new_model(std::optional<std::string> name, uint8_t sense) {
    return new_model_in_environment(std::move(name), sense_from_byte(sense), new_environment());
}

Model deep_clone_model(const Model& m) {
    SharedEnvironment env = deep_clone_environment(m.environment);
    Model c;
    c.name = m.name;
    c.sense = m.sense;
    c.objective = clone_expression_into_environment(m.objective, env);
    c.constraints.map.reserve(m.constraints.size());
    for (const auto& [key, con] : m.constraints.entries()) {
        Constraint copy{clone_expression_into_environment(con.lhs, env), con.rhs, con.comparator, false, con.name};
        compact_active(copy.lhs);
        c.constraints.map.insert(key, std::move(copy));
    }
    c.environment = std::move(env);
    return c;
}

Result<Model> model_from_qubo(std::optional<std::string> name, std::optional<Vtype> vtype, std::span<const double> q,
                              uint32_t n, std::optional<double> offset,
                              const std::optional<std::vector<std::string>>& names) {
    Model m = new_model(std::move(name), 0);
    for (uint32_t i = 0; i < n; ++i) {
        std::string var_name = names ? at(*names, i) : "x_" + std::to_string(i);
        MV_TRY(add_variable(m.environment, var_name, vtype.value_or(Vtype::Binary), std::nullopt));
    }
    add_qubo_matrix(m.objective, q, n);
    pack_quadratic(m.objective);
    if (offset) m.objective.offset += *offset;
    return m;
}

namespace {

// True when substituting t in x gives x back as it is, so that it need not be
// rebuilt: a side without higher-order terms that does not hold t, whose
// terms are ascending (quadratic ones above the diagonal, in rows of their
// own), none of them zero, whose marks are the variables of its terms and
// nothing else, and whose marked length and largest linear id are the ones a
// rebuild records. A rebuild of any other side would drop a zero, a stale
// mark, a length or an empty part, reduce a square, or merge terms. ids is
// scratch room.
bool substitution_keeps(const Expression& x, VarId t, std::vector<VarId>& ids) {
    if (x.higher_order || x.active.test(t)) return false;
    const LinearTerms& l = x.linear;
    int64_t prev = -1;
    for (const auto& e : l.entries) {
        if (e.coef == 0.0 || static_cast<int64_t>(e.id) <= prev || e.id == t || !x.active.test(e.id)) return false;
        prev = e.id;
    }
    if (l.largest != prev) return false;
    size_t distinct = l.entries.size();
    uint64_t top = static_cast<uint64_t>(prev + 1);
    if (x.quadratic) {
        const auto rows = x.quadratic->rows();
        if (rows.empty()) return false;
        ids.clear();
        for (const auto& e : l.entries) ids.push_back(e.id);
        int64_t prev_row = -1;
        for (const auto& row : rows) {
            if (row.entries.empty() || static_cast<int64_t>(row.row) <= prev_row || row.row == t ||
                !x.active.test(row.row))
                return false;
            prev_row = row.row;
            ids.push_back(row.row);
            int64_t prev_col = row.row;
            for (const auto& q : row.entries) {
                if (q.coef == 0.0 || static_cast<int64_t>(q.col) <= prev_col || q.col == t || !x.active.test(q.col))
                    return false;
                prev_col = q.col;
                ids.push_back(q.col);
            }
        }
        std::sort(ids.begin(), ids.end());
        distinct = static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
        top = uint64_t{ids[distinct - 1]} + 1;
    }
    return x.active.count() == distinct && x.active.len() == top;
}

// substitution_result_bytes of a side substitution_keeps: 36 bytes for each
// linear term and 40 for each quadratic one.
double kept_side_bytes(const Expression& x) {
    double bytes = 36.0 * static_cast<double>(x.linear.entries.size());
    if (x.quadratic) bytes += 40.0 * static_cast<double>(x.quadratic->num_entries());
    return bytes;
}

}  // namespace

Result<void> substitute_in_model(Model& m, const VariableRef& target, const Expression& replacement,
                                 const std::function<void()>& changing) {
    const VarId t = target.id;
    // The sides a substitution would give back unchanged are left in place;
    // the others are rebuilt. One walk tells them apart and sums the bound.
    enum : uint8_t { kRebuild, kKeep, kKeepOtherHolder };
    const size_t n = m.constraints.size();
    std::vector<uint8_t> keep(n);
    std::vector<VarId> scratch;
    // Every substitution is computed before the first change, and their size
    // is bounded before the first is built.
    double bytes = substitution_result_bytes(m.objective, t, replacement);
    for (size_t i = 0; i < n; ++i) {
        const Expression& lhs = m.constraints.map.entry_at(i).second.lhs;
        if (substitution_keeps(lhs, t, scratch)) {
            keep[i] = lhs.env.same(m.objective.env) ? kKeep : kKeepOtherHolder;
            bytes += kept_side_bytes(lhs);
        } else {
            keep[i] = kRebuild;
            bytes += substitution_result_bytes(lhs, t, replacement);
        }
    }
    const double memory = static_cast<double>(physical_memory_bytes());
    if (same_env_id(m.objective.env, target.env) && same_env_id(m.objective.env, replacement.env) && bytes > memory)
        return err::allocation_error("the substituted expressions", bytes);
    Expression objective = MV_TRY(substitute_variable(m.objective, target, replacement));
    std::vector<std::pair<size_t, Expression>> sides;
    for (size_t i = 0; i < n; ++i) {
        // A kept side on the objective's holder passes the checks the
        // objective passed; its bound is within the sum's.
        if (keep[i] == kKeep) continue;
        const Expression& lhs = m.constraints.map.entry_at(i).second.lhs;
        if (keep[i] == kRebuild) {
            sides.emplace_back(i, MV_TRY(substitute_variable(lhs, target, replacement)));
            continue;
        }
        // substitute_variable's checks, in its order
        if (!same_env_id(lhs.env, target.env) || !same_env_id(lhs.env, replacement.env)) return err::different_envs();
        if (const double kept = kept_side_bytes(lhs); kept > memory)
            return err::allocation_error("the substituted expression", kept);
    }

    const bool removes = !expression_contains_variable(replacement, t);
    // The target's own environment: the substitution has checked that it is the
    // objective's, which a setter may have taken from outside the model's.
    // Room for the freed id first, so that nothing below allocates.
    if (removes) {
        auto st = target.env.lock_write();
        auto& ghosts = st->ghost_vars;
        if (ghosts.size() == ghosts.capacity()) ghosts.reserve(std::max<size_t>(4, 2 * ghosts.size()));
    }

    if (changing) changing();
    pack_quadratic(objective);
    for (auto& [i, lhs] : sides) pack_quadratic(lhs);
    m.objective = std::move(objective);
    for (auto& [i, lhs] : sides) m.constraints.map.entry_at(i).second.lhs = std::move(lhs);
    if (removes) remove_variable(target.env, target);
    return {};
}

namespace {

// Calls f(expression) for the objective, then each left-hand side in order.
template <class F>
void for_each_expression(const Model& m, F&& f) {
    f(m.objective);
    for (const auto& entry : m.constraints.entries()) f(entry.second.lhs);
}

}  // namespace

uint64_t model_num_variables(const Model& m) {
    size_t bits = 0;
    for_each_expression(m, [&](const Expression& e) { bits = std::max(bits, e.active.len()); });
    std::vector<bool> seen(bits, false);
    uint64_t count = 0;
    for_each_expression(m, [&](const Expression& e) {
        e.active.for_each([&](size_t i) {
            if (i < seen.size() && !seen[i]) {
                seen[i] = true;
                ++count;
            }
        });
    });
    return count;
}

std::vector<Vtype> model_vtypes(const Model& m) {
    std::vector<Vtype> out;
    uint8_t seen = 0;
    for_each_expression(m, [&](const Expression& e) {
        e.active.for_each([&](size_t i) {
            Vtype t = variable_vtype_by_id(e.env, var_id_from_index(i));
            uint8_t bit = static_cast<uint8_t>(1u << static_cast<unsigned>(t));
            if (!(seen & bit)) {
                seen |= bit;
                out.push_back(t);
            }
        });
    });
    return out;
}

ModelSpecs model_specs_of(const Model& m) {
    ModelSpecs s;
    s.sense = m.sense;
    s.vtypes = vtype_set_of(model_vtypes(m));
    uint8_t ctypes = 0;
    uint64_t cdeg = 0;
    for (const auto& entry : m.constraints.entries()) {
        const Constraint& c = entry.second;
        ConstraintType t = c.comparator == Comparator::Eq   ? ConstraintType::Equality
                           : c.comparator == Comparator::Le ? ConstraintType::LessEqual
                                                            : ConstraintType::GreaterEqual;
        ctypes |= static_cast<uint8_t>(1u << static_cast<unsigned>(t));
        cdeg = std::max(cdeg, expression_degree(c.lhs));
    }
    s.constraints = ctypes;
    s.max_degree = expression_degree(m.objective);
    s.max_constraint_degree = cdeg;
    s.max_num_variables = model_num_variables(m);
    return s;
}

bool models_equal(const Model& a, const Model& b) {
    if (a.name != b.name) return false;
    if (environment_id(a.environment) != environment_id(b.environment)) return false;
    if (!expressions_equal(a.objective, b.objective)) return false;
    return constraint_maps_equal(a.constraints, b.constraints);
}

bool models_equal_contents(const Model& a, const Model& b) {
    bool names = a.name == b.name;
    // The objective and every left-hand side usually share the model's
    // environment: it is compared once.
    EnvironmentContentsMemo memo;
    bool envs = memo.equal(a.environment, b.environment);
    bool objectives = expressions_equal_contents(a.objective, b.objective, memo);
    bool constraints = constraint_collections_equal(a.constraints, b.constraints, memo);
    bool senses = a.sense == b.sense;
    return names && envs && objectives && constraints && senses;
}

bool shared_models_equal(const SharedModel& a, const SharedModel& b) {
    if (a.same(b)) return true;
    auto ga = a.lock_read();
    auto gb = b.lock_read();
    return models_equal(*ga, *gb);
}

bool shared_models_equal_contents(const SharedModel& a, const SharedModel& b) {
    if (a.same(b)) return true;
    auto ga = a.lock_read();
    auto gb = b.lock_read();
    return models_equal_contents(*ga, *gb);
}

}  // namespace mv
