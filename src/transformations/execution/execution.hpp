// The pass execution engine: the requirement check, the execution loop, the
// run core of a pass manager and the backwards mapping of solutions.
// Failures are the text of the error (Error::msg); the caller wraps it.
#pragma once

#include <optional>
#include <vector>

#include "transformations/pass_manager/pass_entry.hpp"

namespace mv {

// "Dependency issue: Pass '{pass}' requires '{name}', which is not satisfied."
Result<void> check_requirements(const std::vector<PassEntry>& passes);
// Runs the passes in order over the model (taken over) and the cache; the
// result has no input copy.
Result<IR> execute_passes(const std::vector<PassEntry>& passes, Model model, AnalysisCache cache,
                          const std::vector<PassEntry>& top);
// A copy of the model is kept as the input copy; the model itself is run.
Result<IR> run_pass_manager(const std::vector<PassEntry>& passes, Model model);

// Pairs pass i with log entry i (components when given, else the IR's log),
// from the last pair to the first.
Result<Solution> map_backwards(const std::vector<PassEntry>& passes, Solution solution, const IR& ir,
                               const std::vector<LogElement>* components = nullptr);
// map_backwards, raw energies from the objective values when absent, then
// the evaluation on the input copy (a failure is a panic).
Result<Solution> backwards_pass_manager(const std::vector<PassEntry>& passes, Solution solution, const IR& ir);

}  // namespace mv
