// Adding and removing whole sample columns of a solution.
#pragma once

#include <string_view>
#include <vector>

#include "core/solution/builders.hpp"
#include "core/solution/sol.hpp"
#include "utils/result.hpp"

namespace mv {

// The type of a column added for key: a Variable's own type (Ghost once it
// was removed), else the given type, Binary when none is given.
Vtype column_type_for_key(const VariableKey& key, std::optional<Vtype> given);

// A column of the type holding every value, or a sample-column error: none
// detail for a value that does not fit, a detail for the Ghost type.
Result<SampleColumn> build_typed_sample_column(const std::vector<double>& values, VarId varid, Vtype vtype);

// Appends a column and its name; on failure the record is unchanged. A
// Variable key names the column after the variable and keeps its id; a name
// key takes the current number of names as its id.
Result<void> add_column(Solution& s, const VariableKey& key, const std::vector<double>& values, Vtype vtype);

// Removes the first column of that name (nothing when none has it). A name
// list longer than the column list is refused without a change.
Result<void> remove_column_by_name(Solution& s, std::string_view name);
// A Variable removes the column of its current name; a removed one nothing.
Result<void> remove_column_by_key(Solution& s, const VariableKey& key);

}  // namespace mv
