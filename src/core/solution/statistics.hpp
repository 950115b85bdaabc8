// Statistics of a solution's rows: count-weighted means of a value column,
// the conditional value at risk, the feasibility ratio and the most violated
// constraint. Every failure is a computation error.
#pragma once

#include <cstdint>
#include <optional>

#include "core/solution/sol.hpp"
#include "core/solution/value_source.hpp"
#include "utils/result.hpp"

namespace mv {

Result<double> solution_expectation_value(const Solution& s, ValueSource src);
// Rows weighted by count * exp(-beta * value); when those weights overflow or
// all vanish, they are taken relative to the largest exponent instead.
Result<double> solution_temperature_weighted(const Solution& s, double beta, ValueSource src);
// Mean of the ceil(alpha * n) smallest values (total order of doubles).
Result<double> solution_cvar(const Solution& s, double alpha, ValueSource src);
Result<double> solution_feasibility_ratio(const Solution& s);
// Position of the constraint violated in the most samples (the last of equal
// ones); none when the rows carry no constraint flags.
Result<std::optional<uint64_t>> solution_highest_constraint_violations(const Solution& s);

}  // namespace mv
