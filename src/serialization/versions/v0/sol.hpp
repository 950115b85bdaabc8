// SerSolution, version 0 (read only): one value per cell, row by row, per-row
// presence flags of the objective values and raw energies, flag rows as
// embedded OptBoolVec/BoolVec messages, and a sense that may be inferred.
#pragma once

#include <cstdint>
#include <span>

#include "core/solution/sol.hpp"
#include "utils/result.hpp"

namespace mv {

// Every column of the result holds num_samples values; anything else, and a
// binary or spin value outside its domain, is a decode error.
Result<Solution> decode_solution_v0(std::span<const uint8_t> bytes);

}  // namespace mv
