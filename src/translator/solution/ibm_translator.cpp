/*
 * Turns rows of integers, whose positions are tied to variable ids, into a Solution. The ids are
 * first resolved to column positions, then each row is checked, permuted into a scratch row and
 * pushed with its count and energy. Problems in the ordering surface only once there is a row to
 * translate.
 */
#include "translator/solution/ibm_translator.hpp"

#include <algorithm>


#include "utils/errors.hpp"
#include "utils/flat_table.hpp"

namespace mv::translate {

Result<Solution> ibm_samples_to_solution(const std::vector<std::vector<int64_t>>& samples,
                                         const std::vector<VarId>& orderings, const std::vector<double>& energies,
                                         const std::vector<uint64_t>& counts, const std::optional<Timing>& timing,
                                         const SharedEnvironment& env) {
    Solution s = empty_solution_for(env, 1, timing);
    // With 5 samples, 3 energies and 4 counts, 3 rows are translated and the surplus is ignored.
    const size_t n_rows = std::min({samples.size(), energies.size(), counts.size()});
    if (n_rows == 0) return s;

    FlatMap<VarId, uint32_t> column_of;
    column_of.reserve(s.samples.size());
    for (size_t j = 0; j < s.samples.size(); ++j) column_of[s.samples[j].varid] = static_cast<uint32_t>(j);
    constexpr uint32_t kNotLive = UINT32_MAX;
    std::vector<uint32_t> target;
    target.reserve(orderings.size());
    // Equal lengths without repeats make target a permutation, provided that no id is missing; the
    // panic in the row loop covers that case.
    bool one_to_one = orderings.size() == s.samples.size();
    std::vector<bool> seen(s.samples.size(), false);
    for (VarId id : orderings) {
        auto it = column_of.find(id);
        if (it == column_of.end()) {
            target.push_back(kNotLive);
            continue;
        }
        if (seen[it->second]) one_to_one = false;
        seen[it->second] = true;
        target.push_back(it->second);
    }

    s.counts.reserve(n_rows);
    s.raw_energies.emplace().reserve(n_rows);
    std::vector<int64_t> row(s.samples.size());
    for (size_t i = 0; i < n_rows; ++i) {
        const auto& values = samples[i];
        const size_t paired = std::min(values.size(), target.size());
        // Only positions that hold a value are tested: a row of 2 values under 3 orderings, the
        // last one not live, gives the length error instead of the panic.
        for (size_t k = 0; k < paired; ++k)
            if (target[k] == kNotLive)
                panic("ordering variable " + std::to_string(orderings[k]) + " is not a variable of the environment");
        if (values.size() != s.samples.size() || !one_to_one) return err::sample_incorrect_length();
        for (size_t k = 0; k < paired; ++k) row[target[k]] = values[k];
        for (size_t j = 0; j < row.size(); ++j)
            if (!push_i64_to_column(s.samples[j], row[j]).ok()) return err::sample_incompatible_vtype();
        s.counts.push_back(counts[i]);
        s.raw_energies->push_back(energies[i]);
        ++s.n_samples;
    }
    return s;
}

}  // namespace mv::translate
