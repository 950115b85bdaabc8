#include "translator/solution/np_array_translator.hpp"

#include "utils/errors.hpp"

namespace mv::translate {

Result<Solution> np_arrays_to_solution(const TableView<double>& sol_agg, std::span<const uint64_t> indices,
                                       std::span<const uint64_t> counts, std::span<const double> energies,
                                       const std::optional<Timing>& timing, const SharedEnvironment& env) {
    Solution s = empty_solution_for(env, sol_agg.rows, timing);
    if (sol_agg.rows == 0) return s;
    s.counts.reserve(sol_agg.rows);
    s.raw_energies.emplace().reserve(sol_agg.rows);
    for (size_t i = 0; i < sol_agg.rows; ++i) {
        const uint64_t count = checked_read(counts, i, "counts");
        const uint64_t first = checked_read(indices, i, "indices");
        const double energy = checked_read(energies, first, "energies");
        if (sol_agg.cols != s.samples.size()) return err::sample_incorrect_length();
        for (size_t j = 0; j < sol_agg.cols; ++j)
            if (!push_f64_to_column(s.samples[j], sol_agg.at(i, j)).ok()) return err::sample_incompatible_vtype();
        s.counts.push_back(count);
        s.raw_energies->push_back(energy);
        ++s.n_samples;
    }
    return s;
}

}  // namespace mv::translate
