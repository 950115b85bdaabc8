// D-Wave sample sets: sample columns matched to the environment by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "translator/solution/frame.hpp"
#include "utils/result.hpp"

namespace mv::translate {

// Column k of samples holds the values of the variable named
// variables_order[k]. Per row: the first name the environment lacks is an
// unexpected-variable error; then a row whose width differs from the number
// of live variables, an order of another length than the width, or a name
// given twice, is a sample-length error. Too few counts or energies, or a
// negative count, is a panic.
Result<Solution> dwave_samples_to_solution(const TableView<int64_t>& samples,
                                           const std::vector<std::string>& variables_order,
                                           std::span<const int64_t> counts, std::span<const double> energy,
                                           const std::optional<Timing>& timing, const SharedEnvironment& env);
// The same for unsigned sample values: one above the signed 64-bit range fits
// only a real column.
Result<Solution> dwave_samples_to_solution(const TableView<uint64_t>& samples,
                                           const std::vector<std::string>& variables_order,
                                           std::span<const int64_t> counts, std::span<const double> energy,
                                           const std::optional<Timing>& timing, const SharedEnvironment& env);
// The same for sample values given as doubles (sample sets with real
// variables): a real column keeps each value unchanged; binary, spin and
// integer values are rounded to the nearest integer (halves away from zero)
// and then pushed under the rules for doubles.
Result<Solution> dwave_samples_to_solution(const TableView<double>& samples,
                                           const std::vector<std::string>& variables_order,
                                           std::span<const int64_t> counts, std::span<const double> energy,
                                           const std::optional<Timing>& timing, const SharedEnvironment& env);

}  // namespace mv::translate
