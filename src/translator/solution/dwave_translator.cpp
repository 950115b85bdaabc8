/*
 * Turns a table of samples with named columns into a Solution whose columns follow the live
 * variables of the environment. The public overloads differ only in element type and forward to
 * one template, where that type selects the push_value overload. The template plans the column
 * mapping once, then permutes each table row into a scratch row and pushes it column by column.
 * Mapping faults are recorded by the plan but reported inside the row loop, so a table without
 * rows succeeds whatever its names are.
 */
#include "translator/solution/dwave_translator.hpp"

#include <algorithm>
#include <cmath>

#include <absl/strings/string_view.h>

#include "utils/errors.hpp"
#include "utils/flat_table.hpp"

namespace mv::translate {

namespace {

constexpr uint32_t kUnknown = UINT32_MAX;

// The column of each named sample column (kUnknown for a name the
// environment lacks), and whether each column is named exactly once.
struct ColumnPlan {
    std::vector<uint32_t> target;  // one per paired name
    // A position in the order, not a name, so the caller can look up the text for its error.
    std::optional<size_t> first_unknown;
    bool one_to_one = true;
};

// With names a, b, c and order c, a, b at width 3, target is 2, 0, 1 and one_to_one stays true;
// order a, a, b clears it. An unknown name does not by itself clear one_to_one, so first_unknown
// has to be tested separately.
ColumnPlan plan_columns(const std::vector<std::string>& names, const std::vector<std::string>& order, size_t width) {
    FlatMap<absl::string_view, uint32_t> position;
    position.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) position[names[i]] = static_cast<uint32_t>(i);

    ColumnPlan plan;
    // Names beyond the width have no column to read, so an unknown name there shows up as a length
    // error, not as an unexpected variable.
    const size_t paired = std::min(order.size(), width);
    plan.target.reserve(paired);
    std::vector<bool> seen(names.size(), false);
    for (size_t k = 0; k < paired; ++k) {
        auto it = position.find(order[k]);
        if (it == position.end()) {
            if (!plan.first_unknown) plan.first_unknown = k;
            plan.target.push_back(kUnknown);
            continue;
        }
        if (seen[it->second]) plan.one_to_one = false;
        seen[it->second] = true;
        plan.target.push_back(it->second);
    }
    if (order.size() != width || width != names.size()) plan.one_to_one = false;
    return plan;
}

Result<void> push_value(SampleColumn& c, int64_t v) { return push_i64_to_column(c, v); }
Result<void> push_value(SampleColumn& c, uint64_t v) { return push_u64_to_column(c, v); }
// Values of integer kinds are rounded to the nearest integer (halves away
// from zero) before the column's rules, as solver values are elsewhere.
Result<void> push_value(SampleColumn& c, double v) {
    // Rounding comes first because the push truncates: 0.9999 for a binary column becomes 1 here
    // instead of 0.
    return push_f64_to_column(c, c.kind() == Vtype::Real ? v : std::round(v));
}

template <class T>
Result<Solution> samples_to_solution(const TableView<T>& samples, const std::vector<std::string>& variables_order,
                                     std::span<const int64_t> counts, std::span<const double> energy,
                                     const std::optional<Timing>& timing, const SharedEnvironment& env) {
    Solution s = empty_solution_for(env, samples.rows, timing);
    // This early return leaves raw_energies unset, whereas a table with rows gets a list.
    if (samples.rows == 0) return s;
    const ColumnPlan plan = plan_columns(s.variable_names, variables_order, samples.cols);
    s.counts.reserve(samples.rows);
    s.raw_energies.emplace().reserve(samples.rows);
    std::vector<T> row(s.samples.size());
    for (size_t i = 0; i < samples.rows; ++i) {
        if (plan.first_unknown) return err::sample_unexpected_variable(variables_order[*plan.first_unknown]);
        const int64_t count = checked_read(counts, i, "counts");
        const double e = checked_read(energy, i, "energies");
        if (count < 0) panic("negative count in a sample set: " + std::to_string(count));
        // This has to stay ahead of the permutation: together with the first_unknown test it
        // guarantees that target is a permutation of the row's slots, so no write lands outside
        // row and no slot keeps a value from the previous sample.
        if (!plan.one_to_one) return err::sample_incorrect_length();
        for (size_t k = 0; k < plan.target.size(); ++k) row[plan.target[k]] = samples.at(i, k);
        // A refused value leaves the columns with unequal lengths, which is harmless only because
        // s is dropped with the error.
        for (size_t j = 0; j < row.size(); ++j)
            if (!push_value(s.samples[j], row[j]).ok()) return err::sample_incompatible_vtype();
        s.counts.push_back(static_cast<uint64_t>(count));
        s.raw_energies->push_back(e);
        ++s.n_samples;
    }
    return s;
}

}  // namespace

Result<Solution> dwave_samples_to_solution(const TableView<int64_t>& samples,
                                           const std::vector<std::string>& variables_order,
                                           std::span<const int64_t> counts, std::span<const double> energy,
                                           const std::optional<Timing>& timing, const SharedEnvironment& env) {
    return samples_to_solution(samples, variables_order, counts, energy, timing, env);
}

Result<Solution> dwave_samples_to_solution(const TableView<uint64_t>& samples,
                                           const std::vector<std::string>& variables_order,
                                           std::span<const int64_t> counts, std::span<const double> energy,
                                           const std::optional<Timing>& timing, const SharedEnvironment& env) {
    return samples_to_solution(samples, variables_order, counts, energy, timing, env);
}

Result<Solution> dwave_samples_to_solution(const TableView<double>& samples,
                                           const std::vector<std::string>& variables_order,
                                           std::span<const int64_t> counts, std::span<const double> energy,
                                           const std::optional<Timing>& timing, const SharedEnvironment& env) {
    return samples_to_solution(samples, variables_order, counts, energy, timing, env);
}

}  // namespace mv::translate
