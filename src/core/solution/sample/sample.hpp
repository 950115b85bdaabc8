// Samples: an owned sample or a row of a solution; their value reads, the
// sample list text and the samples text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/solution/sol.hpp"
#include "core/writer/model_writer.hpp"
#include "utils/result.hpp"

namespace mv {

struct SampleOwned {
    std::vector<std::string> variable_names;
    std::vector<SampleValue> actual;  // may be shorter than the names
    std::vector<VarId> var_indices;
    NamePositionsCache name_positions;  // of variable_names

    const NamePositions& positions_of_names() const { return name_positions.get(variable_names); }
};

struct SampleRowView {
    SharedSolution sol;
    uint64_t row = 0;
};

using Sample = std::variant<SampleOwned, SampleRowView>;

// Sample(assignments, vars): one (name, vtype, id) per variable; values typed
// by the vtype (Binary: 1 when > 0; Spin: the low byte; Integer: widened);
// a Real variable that receives a value is a TypeError.
struct SampleVarInfo {
    std::string name;
    Vtype vtype;
    VarId id;
};
Result<SampleOwned> make_owned_sample(const std::vector<int32_t>& assignments, const std::vector<SampleVarInfo>& vars);

// The values of a row in column order; IndexError when a column has no value
// at the row.
Result<std::vector<SampleValue>> solution_row_values(const Solution& s, uint64_t row);
// IndexError for a row at or beyond n_samples.
Result<void> check_row(const Solution& s, uint64_t row);

// "[0, -5, 0.28]", broken at 80 columns.
void write_sample_list(ModelWriter& w, std::span<const SampleValue> values);
std::string sample_list_text(std::span<const SampleValue> values);
// "{\n  [..]: 3,\n  [..]: 1,\n}"; IndexError as solution_row_values.
Result<std::string> samples_text(const Solution& s);

// Sample[...] by a variable: the value under the variable's name, as to_dict
// reads it (the last position that holds the name and a value); none when no
// such position exists, or for a row at or beyond n_samples.
SampleValue owned_value_by_name(const SampleOwned& s, std::string_view name);
SampleValue row_value_by_name(const Solution& s, uint64_t row, std::string_view name);
// The first position holding the name.
std::optional<uint64_t> position_of_name(const NamePositions& names, std::string_view name);
inline SampleValue owned_value_at(const SampleOwned& s, uint64_t p) {
    return p < s.actual.size() ? s.actual[p] : SampleValue::none();
}
Error unknown_variable_name_error(std::string_view name);

// to_dict: (name, value) pairs up to the shorter of names and values, a
// repeated name keeping the later value, in first-seen order.
std::vector<std::pair<std::string, SampleValue>> owned_values_by_name(const SampleOwned& s);
Result<std::vector<std::pair<std::string, SampleValue>>> row_values_by_name(const Solution& s, uint64_t row);

// The owned copy of a row (the names, the values and the column ids).
Result<SampleOwned> owned_sample_of_row(const Solution& s, uint64_t row);

// The pretty debug form "SampleOwned { variable_names: [..], actual: [..], var_indices: [..] }".
std::string fmt_sample_owned_debug(const SampleOwned& s, const dbg::Fmt& f);

}  // namespace mv
