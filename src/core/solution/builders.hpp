// Building solutions from assignments (dicts of names or variables to values),
// from bitstring counts and from typed columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/environment/environment.hpp"
#include "core/model/model.hpp"
#include "core/solution/sol.hpp"
#include "utils/result.hpp"

namespace mv {

// A variable named by its name or by a Variable.
using VariableKey = std::variant<std::string, VariableRef>;
// One sample dict as extracted, in the dict's order. Keys that give the same
// name (a str and a Variable, or two Variables) are merged by the builders:
// the later value wins.
using SampleDict = std::vector<std::pair<VariableKey, double>>;

// What every builder takes besides its data. model and env are not both set,
// nor model and sense (the builders check it first).
struct SolutionBuildArgs {
    std::optional<SharedEnvironment> env;
    std::optional<SharedModel> model;
    std::optional<Timing> timing;
    std::optional<Sense> sense;
};

// Solution.from_dict
Result<Solution> solution_from_dict(const SampleDict& data, const SolutionBuildArgs& args, std::optional<uint64_t> count,
                                    std::optional<double> energy);
// Solution.from_dicts: equal rows (as doubles) merge their counts.
Result<Solution> solution_from_dicts(const std::vector<SampleDict>& data, const SolutionBuildArgs& args,
                                     const std::optional<std::vector<uint64_t>>& counts,
                                     const std::optional<std::vector<double>>& energies);
// Solution.from_counts: bitstrings over Binary and Spin variables.
Result<Solution> solution_from_counts(const std::vector<std::pair<std::string, uint64_t>>& data,
                                      const SolutionBuildArgs& args, const std::string& bit_order,
                                      const std::optional<std::vector<double>>& energies,
                                      const std::optional<std::vector<std::string>>& var_order);

// Solution._build: typed columns picked by component type, no environment.
struct ColumnarBuildArgs {
    std::vector<Vtype> component_types;
    std::optional<std::vector<std::string>> variable_names;
    std::vector<std::vector<uint8_t>> binary_cols;
    std::vector<std::vector<int8_t>> spin_cols;
    std::vector<std::vector<int64_t>> int_cols;
    std::vector<std::vector<double>> real_cols;
    std::optional<std::vector<double>> raw_energies;
    std::optional<Timing> timing;
    std::optional<std::vector<uint64_t>> counts;
    std::optional<Sense> sense;
    std::optional<std::vector<double>> obj_values;
    std::optional<std::vector<std::vector<bool>>> constraints;
    std::optional<std::vector<std::vector<bool>>> variable_bounds;
    std::optional<std::vector<bool>> feasible;
};
Result<Solution> build_solution_from_columns(ColumnarBuildArgs args);

}  // namespace mv
