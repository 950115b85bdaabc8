#include "transformations/passes/transformation/binary_spin.hpp"

#include <unordered_map>

#include "utils/debug_fmt.hpp"
#include "utils/errors.hpp"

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
    BinarySpinInfo info;
    if (p_.vtype == Vtype::Binary) {
        info.old_vtype = Vtype::Spin;
        info.new_vtype = Vtype::Binary;
    } else if (p_.vtype == Vtype::Spin) {
        info.old_vtype = Vtype::Binary;
        info.new_vtype = Vtype::Spin;
    } else {
        return err::runtime_error("Vtype '" + std::string(vtype_name(p_.vtype)) + "' not supported.");
    }
    const std::string prefix = p_.prefix ? *p_.prefix : (p_.vtype == Vtype::Binary ? "x" : "s");
    const SharedEnvironment env = model.environment;

    for (const RecordCopy& rec : live_records(env)) {
        std::string candidate = prefix + "_" + rec.name;
        if (!get_variable(env, rec.name)) return missing_variable();
        if (get_variable(env, candidate)) candidate += "_" + short_id_code(rec.id);
        if (rec.vtype == info.old_vtype) info.map.insert(rec.name, std::move(candidate));
    }
    if (info.map.empty()) return TransformationOutcome{std::move(model), ActionType::DidNothing, std::nullopt};

    const double coef = info.new_vtype == Vtype::Spin ? -0.5 : -2.0;
    const double offset = info.new_vtype == Vtype::Spin ? 0.5 : 1.0;
    for (const auto& [old_name, new_name] : info.map) {
        std::optional<VariableRef> old_var = get_variable(env, old_name);
        if (!old_var) return missing_variable();
        VariableRef new_var = MV_TRY(add_variable(env, new_name, info.new_vtype, std::nullopt));
        Expression replacement = expression_from_variable(env, new_var.id, coef);
        replacement.offset += offset;
        MV_TRY(substitute_in_model(model, *old_var, replacement));
    }
    return TransformationOutcome{std::move(model), ActionType::DidTransform, AnalysisValue(std::move(info))};
}

Solution binary_spin_backwards(Solution solution, const BinarySpinInfo& info) {
    std::unordered_map<std::string_view, std::string_view> inverse;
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
