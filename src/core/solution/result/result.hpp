// One evaluated sample, and the row reads behind a view of a solution row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/solution/sample/sample.hpp"
#include "core/solution/sol.hpp"
#include "utils/result.hpp"

namespace mv {

struct OwnedResult {
    SampleOwned sample;
    std::optional<double> obj_value;
    std::optional<std::vector<bool>> constraint_satisfaction;
    std::optional<std::vector<bool>> variable_bounds_satisfaction;
    std::optional<bool> feasible;
};

// The pretty (or plain) debug form "OwnedResult { sample: SampleOwned {..}, .. }".
std::string fmt_owned_result_debug(const OwnedResult& r, const dbg::Fmt& f);

// Row reads of a ResultView: each checks the row against n_samples, reads the
// entry (none when the list is absent) and fails with IndexError when a
// present list has no entry at the row.
Result<std::optional<double>> row_obj_value(const Solution& s, uint64_t row);
Result<std::optional<double>> row_raw_energy(const Solution& s, uint64_t row);
Result<std::optional<bool>> row_feasible(const Solution& s, uint64_t row);
Result<std::optional<std::vector<bool>>> row_constraints(const Solution& s, uint64_t row);
Result<std::optional<std::vector<bool>>> row_variable_bounds(const Solution& s, uint64_t row);
// counts is read without the row check.
Result<uint64_t> row_count(const Solution& s, uint64_t row);
// "ResultView { sol: Solution {..}, idx: .. }" in the pretty form.
Result<std::string> fmt_result_view_repr(const Solution& s, uint64_t row);

}  // namespace mv
