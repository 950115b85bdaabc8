#include "core/solution/modification.hpp"

#include <string>

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

Vtype column_type_for_key(const VariableKey& key, std::optional<Vtype> given) {
    if (const auto* var = std::get_if<VariableRef>(&key)) return variable_vtype_by_ref(*var).value_or(Vtype::Ghost);
    return given.value_or(Vtype::Binary);
}

Result<SampleColumn> build_typed_sample_column(const std::vector<double>& values, VarId varid, Vtype vtype) {
    if (vtype == Vtype::Ghost) return err::sample_col_creation("cannot create a sample column for ghost variables.");
    SampleColumn c = make_column(vtype, varid, values.size());
    for (double x : values)
        if (!push_f64_to_column(c, x).ok()) return err::sample_col_creation(std::nullopt);
    return c;
}

Result<void> add_column(Solution& s, const VariableKey& key, const std::vector<double>& values, Vtype vtype) {
    std::string name;
    VarId varid;
    if (const auto* var = std::get_if<VariableRef>(&key)) {
        auto live = variable_name_by_ref(*var);
        if (!live) return err::sample_col_creation("variable does not exists in environment");
        name = std::move(*live);
        varid = var->id;
    } else {
        name = std::get<std::string>(key);
        varid = checked_u32(s.variable_names.size());
    }
    SampleColumn c = MV_TRY(build_typed_sample_column(values, varid, vtype));
    s.samples.reserve(s.samples.size() + 1);
    s.variable_names.reserve(s.variable_names.size() + 1);
    s.samples.push_back(std::move(c));
    s.variable_names.push_back(std::move(name));
    return {};
}

Result<void> remove_column_by_name(Solution& s, std::string_view name) {
    const auto& names = s.variable_names;
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return {};
    const size_t j = static_cast<size_t>(it - names.begin());
    if (j >= s.samples.size())
        return err::plain(ExcClass::InternalPanicError, "removal index (is " + std::to_string(j) +
                                                            ") should be < len (is " + std::to_string(s.samples.size()) +
                                                            ")");
    s.variable_names.erase(it);
    s.samples.erase(s.samples.begin() + static_cast<ptrdiff_t>(j));
    return {};
}

Result<void> remove_column_by_key(Solution& s, const VariableKey& key) {
    if (const auto* var = std::get_if<VariableRef>(&key)) {
        auto name = variable_name_by_ref(*var);
        if (!name) return {};
        return remove_column_by_name(s, *name);
    }
    return remove_column_by_name(s, std::get<std::string>(key));
}

}  // namespace mv
