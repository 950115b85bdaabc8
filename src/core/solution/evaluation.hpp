// Evaluation of expressions and models on samples and solution rows. Names
// are matched once per call, then the term stores are walked once per block
// of rows with the block's values of the variables they read laid out side by
// side.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/constraints/collection.hpp"
#include "core/environment/environment.hpp"
#include "core/expression/expr.hpp"
#include "core/model/model.hpp"
#include "core/solution/result/result.hpp"
#include "core/solution/sample/sample.hpp"
#include "core/solution/sol.hpp"
#include "utils/errors.hpp"
#include "utils/result.hpp"

namespace mv {

// A live variable of an environment as evaluation needs it.
struct LiveVariable {
    VarId id;
    Bounds bounds;
};
// Live variables in id order, their names (in the same order) and the size
// of the variable table (removed slots included), read under one lock of the
// environment.
struct LiveVariables {
    std::vector<LiveVariable> vars;
    std::vector<std::string> names;
    uint64_t slots = 0;
};
LiveVariables live_variables(const SharedEnvironment& env);

// (names only in a, names only in b), each name once, in first-seen order.
std::pair<std::vector<std::string>, std::vector<std::string>> variable_name_differences(
    const std::vector<std::string>& a, const std::vector<std::string>& b);
// Same list, or the same set; otherwise the mismatch error of the kind.
Result<void> compare_solution_variable_names(const std::vector<std::string>& sol, const std::vector<std::string>& env);
Result<void> compare_sample_variable_names(const std::vector<std::string>& sample, const std::vector<std::string>& env);

// VarId -> position of the variable's value, one entry per slot of the
// table; kRemovedSlot for a removed variable's slot.
inline constexpr uint32_t kRemovedSlot = UINT32_MAX;
using PositionMap = std::vector<uint32_t>;
// EvaluationError naming the first live variable whose name the map lacks.
Result<PositionMap> map_env_variables_to_columns(const NameMap& names, const LiveVariables& live);

// The satisfaction rules: exact comparisons, NaN satisfies nothing; a NaN
// value fails as soon as a side of its bounds has a value.
bool constraint_satisfied(Comparator c, double v, double rhs);
bool bounds_satisfied(const Bounds& b, double x);

// Expression.evaluate: one value per row. env is the environment whose live
// names the solution must match. Here and below a term with coefficient 0.0
// on a removed variable's slot is no term; any other term on one fails.
Result<std::vector<double>> evaluate_expression_on_solution(const Expression& e, const SharedEnvironment& env,
                                                            const Solution& s);

// Model.evaluate on a record (a copy the caller owns): objective values,
// constraint and bound flags, feasibility and the best row by the model's
// sense, which the record takes.
Result<void> evaluate_solution(const Model& m, Solution& s);

// Model.evaluate_sample on an owned sample or on a row of a solution.
Result<OwnedResult> evaluate_sample_owned(const Model& m, const SampleOwned& sample);
Result<OwnedResult> evaluate_sample_row(const Model& m, const Solution& s, uint64_t row);

// Model.violated_constraints: copies of the violated constraints under their
// keys, in the model's order. No name check.
Result<ConstraintCollection> violated_constraints_owned(const Model& m, const SampleOwned& sample);
Result<ConstraintCollection> violated_constraints_row(const Model& m, const Solution& s, uint64_t row);

}  // namespace mv
