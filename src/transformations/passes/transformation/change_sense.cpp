/*
 * Negates the objective in the model it was given and sets the target sense; a model already in
 * that sense goes back unchanged as DidNothing. The way back negates the objective values of the
 * solution and leaves the rest of it alone.
 */
#include "transformations/passes/transformation/change_sense.hpp"

#include <cmath>

namespace mv {

std::string fmt_change_sense_pass(const ChangeSensePass& p) {
    return "ChangeSensePass(sense=" + std::string(sense_debug(p.sense)) + ", name=\"" + std::string(kChangeSenseName) +
           "\")";
}

std::string ChangeSenseOps::debug_text() const {
    return "ChangeSensePass { sense: " + std::string(sense_debug(p_.sense)) + " }";
}

Result<TransformationOutcome> ChangeSenseOps::run(Model model, const AnalysisCache&) const {
    if (model.sense == p_.sense) return TransformationOutcome{std::move(model), ActionType::DidNothing, std::nullopt};
    scale_expression_in_place(model.objective, -1.0);
    model.sense = p_.sense;
    return TransformationOutcome{std::move(model), ActionType::DidTransform, std::nullopt};
}

Result<Solution> ChangeSenseOps::backwards(Solution solution, const AnalysisCache&) const {
    // Flips the sign bit alone: 3 becomes -3 and 0.0 becomes -0.0. A solution without objective
    // values passes through.
    if (solution.obj_values)
        for (double& v : *solution.obj_values) v = std::copysign(v, std::signbit(v) ? 1.0 : -1.0);
    return solution;
}

}  // namespace mv
