// Zib (SCIP) results: one sample dict and the model's sense.
#pragma once

#include <optional>

#include "core/solution/builders.hpp"
#include "translator/solution/frame.hpp"
#include "utils/result.hpp"

namespace mv::translate {

// As Solution.from_dict on env with the sense and timing, after rounding
// each Binary, Spin and Integer value to the nearest integer (halves away
// from zero): solvers meet integrality only up to a tolerance.
Result<Solution> zib_sample_to_solution(const SampleDict& sample, Sense sense, const std::optional<Timing>& timing,
                                        const SharedEnvironment& env);

}  // namespace mv::translate
