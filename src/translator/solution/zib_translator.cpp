/*
 * Turns a single sample, keyed by variable name or reference, into a Solution by handing a rounded
 * copy to solution_from_dict.
 */
#include "translator/solution/zib_translator.hpp"

#include <cmath>

namespace mv::translate {

Result<Solution> zib_sample_to_solution(const SampleDict& sample, Sense sense, const std::optional<Timing>& timing,
                                        const SharedEnvironment& env) {
    SampleDict rounded = sample;
    for (auto& [key, value] : rounded) {
        std::optional<Vtype> vtype;
        if (const auto* name = std::get_if<std::string>(&key)) {
            if (auto var = get_variable(env, *name)) vtype = variable_vtype_by_ref(*var);
        } else if (auto name = variable_name_by_ref(std::get<VariableRef>(key))) {
            // The reference is resolved through its name, so the type is the one env gives that
            // name.
            if (auto var = get_variable(env, *name)) vtype = variable_vtype_by_ref(*var);
        }
        // An integer value of 2.9999 becomes 3; values of real or unresolved keys pass on
        // unchanged.
        if (vtype && *vtype != Vtype::Real) value = std::round(value);
    }
    SolutionBuildArgs args;
    args.env = env;
    args.timing = timing;
    args.sense = sense;
    return solution_from_dict(rounded, args, std::nullopt, std::nullopt);
}

}  // namespace mv::translate
