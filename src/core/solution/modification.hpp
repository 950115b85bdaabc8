// Adding and removing whole sample columns of a solution.
#pragma once

#include <cstdint>
#include <optional>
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
// Takes back the last n add_column calls; allocates nothing.
void drop_last_columns(Solution& s, size_t n) noexcept;

// Removes the first column of that name (nothing when none has it). A name
// list longer than the column list is refused without a change.
Result<void> remove_column_by_name(Solution& s, std::string_view name);
// A Variable removes the column of its current name; a removed one nothing.
Result<void> remove_column_by_key(Solution& s, const VariableKey& key);

// remove_column_by_key for each key in order, in one walk over the columns:
// the plan reads the names (and allocates), applying it only moves columns.
// At a refusal the keys before it stay removed.
struct ColumnRemoval {
    std::vector<uint8_t> removed;  // by position; empty when nothing goes
    uint64_t count = 0;
    std::optional<Error> refused;
};
ColumnRemoval plan_column_removal(const Solution& s, const std::vector<VariableKey>& keys);
Result<void> apply_column_removal(Solution& s, ColumnRemoval plan) noexcept;
Result<void> remove_columns_by_keys(Solution& s, const std::vector<VariableKey>& keys);

}  // namespace mv
