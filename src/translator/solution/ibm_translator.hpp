// IBM (Qiskit) results: rows of measured values with the variable of each
// value position.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "translator/solution/frame.hpp"
#include "utils/result.hpp"

namespace mv::translate {

// Value k of every row belongs to the variable with id orderings[k]; it goes
// to that variable's column (its position among the live variables). One
// row per index below the shortest of samples, energies and counts. An
// ordering variable that is not live in env is a panic; a row whose length
// differs from the number of live variables, an ordering of another length
// than the row, or a variable named twice, is a sample-length error.
Result<Solution> ibm_samples_to_solution(const std::vector<std::vector<int64_t>>& samples,
                                         const std::vector<VarId>& orderings, const std::vector<double>& energies,
                                         const std::vector<uint64_t>& counts, const std::optional<Timing>& timing,
                                         const SharedEnvironment& env);

}  // namespace mv::translate
