// Models: an objective, a name, named constraints, an environment and a sense;
// the shared cell that holds one, and the operations on a model value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/constraints/collection.hpp"
#include "core/environment/environment.hpp"
#include "core/expression/expr.hpp"
#include "core/model/sense.hpp"
#include "core/specs/specs.hpp"
#include "utils/result.hpp"
#include "utils/shared.hpp"

namespace mv {

inline constexpr std::string_view kDefaultModelName = "unnamed";

struct Model {
    Expression objective;
    std::string name;
    ConstraintCollection constraints;
    SharedEnvironment environment;
    Sense sense = Sense::Min;
};

using SharedModel = Shared<Model>;

// --- construction and copies

// Empty objective and constraints; no name gives "unnamed", no sense Min.
Model new_model_in_environment(std::optional<std::string> name, std::optional<Sense> sense, SharedEnvironment env);
// The same with the sense given as bit 0 of a byte, and on a new environment.
Model new_model_in_environment(std::optional<std::string> name, uint8_t sense, SharedEnvironment env);
Model new_model(std::optional<std::string> name, uint8_t sense);
// An independent copy on a deep copy of the environment.
Model deep_clone_model(const Model& m);
inline SharedModel new_shared_model(Model m) { return SharedModel::make(std::move(m)); }

// Variables x_0 .. x_{n-1} (or the given names) of one type and the matrix's
// terms in the objective, plus the offset. Fails with add_variable's error.
// Panics when fewer than n names are given.
Result<Model> model_from_qubo(std::optional<std::string> name, std::optional<Vtype> vtype, std::span<const double> q,
                              uint32_t n, std::optional<double> offset,
                              const std::optional<std::vector<std::string>>& names);

// --- environment checks

// An objective or constraints of another environment never enter a model:
// their ids would name the model's own variables. variables_from_different_envs()
// when they would.
Result<void> check_model_environment(const Model& m, const Expression& e);
Result<void> check_model_environment(const Model& m, const ConstraintCollection& cs);
Result<void> check_model_environment(const SharedEnvironment& model_env, const Constraint& c);
// check_ids_in_environment over the objective and every left-hand side.
Result<void> check_ids_in_environment(const ConstraintCollection& cs);
Result<void> check_ids_in_environment(const Model& m);

// --- substitution

// Replaces the target by the replacement in the objective and every
// left-hand side, then removes the target from the environment unless the
// replacement holds it. All or nothing: on different_envs() or a failed
// allocation nothing changed. changing, when given, is called once every
// result is built and the changes begin (nothing allocates after it).
Result<void> substitute_in_model(Model& m, const VariableRef& target, const Expression& replacement,
                                 const std::function<void()>& changing = {});

// --- queries

// Distinct ids over the active sets of the objective and every left-hand side.
uint64_t model_num_variables(const Model& m);
// Distinct types of those ids, objective first, in first-seen order.
std::vector<Vtype> model_vtypes(const Model& m);
// Every field set.
ModelSpecs model_specs_of(const Model& m);

// --- equality (two handles of one cell are equal without locking)

// Names, environment ids, objectives and constraint maps; the sense is not compared.
bool shared_models_equal(const SharedModel& a, const SharedModel& b);
// Names, environments by content, objectives and collections by content, senses.
bool shared_models_equal_contents(const SharedModel& a, const SharedModel& b);
bool models_equal(const Model& a, const Model& b);
bool models_equal_contents(const Model& a, const Model& b);

}  // namespace mv

// Owned values and live views of the objective and constraints.
#include "core/model/model_view.hpp"
