// NumPy and AWS results: aggregated sample rows with their counts and the
// energies of the full sample list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "translator/solution/frame.hpp"
#include "utils/result.hpp"

namespace mv::translate {

// Row i of sol_agg becomes one sample with count counts[i] and raw energy
// energies[indices[i]]. Too few counts or indices, or an index past the end
// of energies, is a panic; a row of another width than the environment's
// live variables is a sample-length error.
Result<Solution> np_arrays_to_solution(const TableView<double>& sol_agg, std::span<const uint64_t> indices,
                                       std::span<const uint64_t> counts, std::span<const double> energies,
                                       const std::optional<Timing>& timing, const SharedEnvironment& env);

}  // namespace mv::translate
