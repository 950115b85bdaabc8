// Model specs: the shape of a model (sense, variable and constraint kinds,
// degrees, variable count), as computed from a model or as a requirement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/sense.hpp"
#include "core/variable/vtype.hpp"

namespace mv {

enum class ConstraintType : uint8_t { Unconstrained = 0, Equality = 1, Inequality = 2, LessEqual = 3, GreaterEqual = 4 };

// "Unconstrained", "Equality", "Inequality", "LessEqual", "GreaterEqual"
std::string_view constraint_type_name(ConstraintType t);
// A code 0..4 as a ConstraintType; anything else is none.
std::optional<ConstraintType> constraint_type_from_code(uint64_t code);

// Unset and empty sets differ everywhere.
struct ModelSpecs {
    std::optional<uint64_t> max_degree;
    std::optional<uint64_t> max_constraint_degree;
    std::optional<uint64_t> max_num_variables;
    std::optional<uint8_t> vtypes;       // bit c: the Vtype of code c
    std::optional<uint8_t> constraints;  // bit c: the ConstraintType of code c
    std::optional<Sense> sense;
};

// The set of listed codes (duplicates harmless).
uint8_t vtype_set_of(const std::vector<Vtype>& list);
// As vtype_set_of; Inequality also sets LessEqual and GreaterEqual.
uint8_t constraint_type_set_of(const std::vector<ConstraintType>& list);
// Positions of the set bits, ascending.
std::vector<uint8_t> collect_set_bit_positions(uint8_t bits);

// Whether spec meets every field that required sets.
bool specs_satisfy(const ModelSpecs& spec, const ModelSpecs& required);

// "ModelSpecs(sense=.., vtype=.., constraints=.., max_degree=.., max_constraint_degree=.., max_num_variables=..)"
std::string fmt_model_specs(const ModelSpecs& spec);

}  // namespace mv
