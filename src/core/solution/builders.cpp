/*
 * Builds a Solution from sample dicts, from bitstrings with counts, or from finished columns. The
 * dict and bitstring builders share one path: conflicting arguments are refused, the environment
 * and sense are settled, one column is made per variable, the rows are filled, and a given model
 * evaluates the result at the end. Dict values are placed by variable name, bits by position, and
 * finished columns by type and order. The column builder uses no model, so objective values and
 * feasibility are taken as the caller gives them. On bad input a builder returns an error and its
 * partly filled Solution is dropped.
 */
#include "core/solution/builders.hpp"

#include <bit>
#include <cstring>

#include "core/environment/active.hpp"
#include "core/solution/evaluation.hpp"
#include "utils/errors.hpp"
#include "utils/hashing.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

// A model brings its own environment and sense, so neither may be given beside it. Once this has
// passed, the two resolvers below never face both a model and an explicit value.
Result<void> check_model_args(const SolutionBuildArgs& a) {
    if (a.model && a.env) return err::value_error("either `env` or `model` has to be `None`");
    if (a.model && a.sense) return err::value_error("either `sense` or `model` has to be `None`");
    return {};
}

Result<SharedEnvironment> resolve_solution_environment(const SolutionBuildArgs& a) {
    // The guard is a temporary that ends with this statement, so the model is unlocked again
    // before finish locks it for the evaluation.
    if (a.model) return a.model->lock_read()->environment;
    if (a.env) return *a.env;
    return active_environment();
}

Sense resolve_sense(const SolutionBuildArgs& a) {
    if (a.sense) return *a.sense;
    if (a.model) return a.model->lock_read()->sense;
    return Sense::Min;
}

// Stores the timing and evaluates against the model when one is given.
Result<Solution> finish(Solution s, const SolutionBuildArgs& a) {
    if (a.timing) s.timing = a.timing;
    if (a.model) {
        // The read lock spans the whole evaluation and ends before s is returned.
        auto m = a.model->lock_read();
        MV_TRY(evaluate_solution(*m, s));
    }
    return s;
}

// The name of every key of a dict, in the dict's order: a str key as it is,
// a Variable key by its variable's name in its own environment.
struct NamedDict {
    // Borrowed: the dict must outlive this struct and stay unchanged, because dense_sample_row
    // walks it again in the order that filled var_names.
    const SampleDict* dict = nullptr;
    std::vector<std::string> var_names;  // one per Variable key, in order
};

Result<NamedDict> resolve_names(const SampleDict& d) {
    NamedDict out;
    out.dict = &d;
    for (const auto& [key, value] : d) {
        if (const auto* var = std::get_if<VariableRef>(&key)) {
            // Only the name is kept, so a Variable of another environment still matches a column
            // that bears its name.
            auto n = variable_name_by_ref(*var);
            if (!n) return err::variable_not_existing();
            out.var_names.push_back(std::move(*n));
        }
    }
    return out;
}

// One value per column, placed by name; a name given twice keeps the later
// value. stamp marks the columns filled for this row (stamp[c] == row_tag).
Result<std::vector<double>> dense_sample_row(const NamedDict& nd, const NameMap& columns, size_t n_columns,
                                             std::vector<uint64_t>& stamp, uint64_t row_tag) {
    std::vector<double> row(n_columns, 0.0);
    // filled counts distinct columns, not keys. With columns x and y, the keys "x": 1, Variable x:
    // 2 and "y": 3 give the row {2, 3} and filled 2; without "y" filled stays at 1 and the length
    // error follows.
    size_t filled = 0, var_at = 0;
    for (const auto& [key, value] : *nd.dict) {
        const auto* s = std::get_if<std::string>(&key);
        // var_at moves on only at a Variable key, which keeps it in step with var_names.
        std::string_view name = s ? std::string_view(*s) : std::string_view(nd.var_names[var_at++]);
        auto it = columns.find(name);
        if (it == columns.end()) return err::sample_unexpected_variable(std::string(name));
        row[it->second] = value;
        if (stamp[it->second] != row_tag) {
            stamp[it->second] = row_tag;
            ++filled;
        }
    }
    // Unknown names have already failed above, so a difference here means that some column got no
    // value.
    if (filled != n_columns) return err::sample_incorrect_length();
    return row;
}

Solution empty_record(const SharedEnvironment& env, const SolutionBuildArgs& a, size_t capacity) {
    Solution s;
    s.sense = resolve_sense(a);
    create_columns_from_environment(s, env, capacity);
    s.variable_names = live_variable_names(env);
    return s;
}

Result<void> push_row(Solution& s, const std::vector<double>& row, uint64_t count, std::optional<double> energy) {
    if (energy) return push_sample_row_with_energy(s, row, count, *energy);
    return push_sample_row(s, row, count);
}

// Rows are equal when every pair of values is equal as doubles, so -0.0 and
// 0.0 hash alike and a row holding NaN equals nothing.
std::optional<uint64_t> row_hash(const std::vector<double>& row) {
    // The hash is chained through the values, so their order counts. absl::Hash may differ between
    // runs of the program, so the result must not be stored or compared across them.
    uint64_t h = row.size();
    for (double x : row) {
        // NaN is the one value unequal to itself. Without a hash the caller skips both the lookup
        // and the table, so such a row stays on its own.
        if (x != x) return std::nullopt;
        const uint64_t bits = x == 0.0 ? 0 : std::bit_cast<uint64_t>(x);
        h = absl::Hash<std::pair<uint64_t, uint64_t>>{}({h, bits});
    }
    return h;
}

}  // namespace

Result<Solution> solution_from_dict(const SampleDict& data, const SolutionBuildArgs& args, std::optional<uint64_t> count,
                                    std::optional<double> energy) {
    MV_TRY(check_model_args(args));
    SharedEnvironment env = MV_TRY(resolve_solution_environment(args));
    Solution s = empty_record(env, args, 1);
    auto named = MV_TRY(resolve_names(data));
    const NameMap columns = map_variable_names_to_columns(s);
    std::vector<uint64_t> stamp(s.samples.size(), 0);
    // Tag 1 differs from the zeros in stamp, so no column counts as filled beforehand.
    auto row = MV_TRY(dense_sample_row(named, columns, s.samples.size(), stamp, 1));
    MV_TRY(push_row(s, row, count.value_or(1), energy));
    return finish(std::move(s), args);
}

Result<Solution> solution_from_dicts(const std::vector<SampleDict>& data, const SolutionBuildArgs& args,
                                     const std::optional<std::vector<uint64_t>>& counts,
                                     const std::optional<std::vector<double>>& energies) {
    MV_TRY(check_model_args(args));
    if (counts && counts->size() != data.size())
        return err::value_error("the number of samples and the number of counts do not match: num samples is '" +
                                std::to_string(data.size()) + "', num counts is '" + std::to_string(counts->size()) +
                                "'");
    SharedEnvironment env = MV_TRY(resolve_solution_environment(args));
    Solution s = empty_record(env, args, data.size());
    // Tested after the environment is resolved, so an environment error is reported ahead of this
    // one.
    if (data.empty()) return err::runtime_error("empty data passed.");
    std::vector<NamedDict> named;
    named.reserve(data.size());
    // Names are resolved for all dicts before the first row is placed, so a Variable that no
    // longer exists is reported ahead of an unexpected name or a wrong length.
    for (const auto& d : data) named.push_back(MV_TRY(resolve_names(d)));
    std::vector<uint64_t> stamp(s.samples.size(), 0);

    const NameMap columns = map_variable_names_to_columns(s);
    // kept[k], merged[k] and sample row k of s belong to the same distinct row, in order of first
    // appearance. Rows A, B, A with counts 2, 1, 3 leave kept as A, B and merged as 5, 1.
    std::vector<std::vector<double>> kept;
    std::vector<unsigned __int128> merged;  // counts of the kept rows, never wrapping
    // Each hash leads to a list of indexes into kept, since different rows may share a hash; the
    // comparison with kept decides.
    FlatMap<uint64_t, std::vector<uint32_t>> by_hash;
    for (size_t i = 0; i < named.size(); ++i) {
        // Tags start at 1 and differ per row, so the zeroed stamp is reused without clearing.
        auto row = MV_TRY(dense_sample_row(named[i], columns, s.samples.size(), stamp, i + 1));
        const uint64_t count = counts ? (*counts)[i] : 1;
        const auto h = row_hash(row);
        std::optional<size_t> same;
        if (h) {
            if (auto it = by_hash.find(*h); it != by_hash.end())
                for (uint32_t k : it->second)
                    if (kept[k] == row) {  // element-wise ==, as doubles
                        same = k;
                        break;
                    }
        }
        if (same) {
            merged[*same] += count;
            continue;
        }
        std::optional<double> energy;
        // energies is indexed by input position, not by kept row. A merged duplicate never gets
        // here, so the energy of its first occurrence stands.
        if (energies) {
            if (i >= energies->size()) return err::value_error(index_len_error(energies->size(), i).msg);
            energy = (*energies)[i];
        }
        MV_TRY(push_row(s, row, count, energy));
        // Must come before the push to kept, while kept.size() is still the index this row will
        // take.
        if (h) by_hash[*h].push_back(checked_u32(kept.size()));
        kept.push_back(std::move(row));
        merged.push_back(count);
    }
    for (size_t k = 0; k < merged.size(); ++k) {
        // Each kept row was pushed with its first count alone; the sum replaces it here. Counts
        // UINT64_MAX and 1 add up to 2^64, which the 128-bit total holds and this test refuses.
        if (merged[k] > UINT64_MAX)
            return err::plain(ExcClass::OverflowError, "the summed count of a sample does not fit 64 bits");
        s.counts[k] = static_cast<uint64_t>(merged[k]);
    }
    return finish(std::move(s), args);
}

// Equal bitstrings are not merged: each pair becomes a row with its own count, unlike in
// solution_from_dicts.
Result<Solution> solution_from_counts(const std::vector<std::pair<std::string, uint64_t>>& data,
                                      const SolutionBuildArgs& args, const std::string& bit_order,
                                      const std::optional<std::vector<double>>& energies,
                                      const std::optional<std::vector<std::string>>& var_order) {
    MV_TRY(check_model_args(args));
    SharedEnvironment env = MV_TRY(resolve_solution_environment(args));
    Solution s;
    s.sense = resolve_sense(args);
    // This order fixes both the columns and the bit positions. A given var_order may name just
    // some of the environment's variables, and the bitstrings must then have that shorter length.
    const std::vector<std::string> order = var_order ? *var_order : live_variable_names(env);
    for (size_t p = 0; p < order.size(); ++p) {
        auto var = get_variable(env, order[p]);
        if (!var) return err::value_error("no entry found for key: '" + order[p] + "'");
        const auto vt = variable_vtype_by_ref(*var);
        // A missing type is unequal to both and ends here too, so *vt below has a value.
        if (vt != Vtype::Binary && vt != Vtype::Spin)
            return err::value_error("environment contains non-binary or non-spin variables.");
        // The column's id is its position in order, not the variable's id in the environment.
        push_empty_column(s, var_id_from_index(p), *vt, data.size());
        s.variable_names.push_back(order[p]);
    }
    if (bit_order != "RTL" && bit_order != "LTR") return err::value_error("`bit_order` must be 'RTL' or 'LTR'.");
    const bool rtl = bit_order == "RTL";
    s.raw_energies = energies;
    s.n_samples = data.size();
    const size_t n = s.samples.size();
    s.counts.reserve(data.size());
    for (const auto& [bits, count] : data) {
        if (bits.size() != n) return err::sample_incorrect_length();
        for (size_t k = 0; k < n; ++k) {
            // For the order a, b, c the string "100" sets c under RTL, where k = 2 reads bits[0],
            // and a under LTR.
            const char ch = rtl ? bits[n - 1 - k] : bits[k];
            if (ch != '0' && ch != '1') return err::value_error("unexpected char in bitstring.");
            SampleColumn& c = s.samples[k];
            // Only Binary and Spin columns were created above, so the else branch is Spin, where
            // '0' stands for +1 and '1' for -1.
            if (c.kind() == Vtype::Binary)
                std::get<0>(c.data).push_back(ch == '1' ? 1 : 0);
            else
                std::get<1>(c.data).push_back(ch == '1' ? -1 : 1);
        }
        s.counts.push_back(count);
    }
    return finish(std::move(s), args);
}

// Each component type claims the next unused column of its kind: Binary, Real, Binary take
// binary_cols[0], real_cols[0] and binary_cols[1], with ids 0, 1, 2. The arguments come by value
// because the columns are moved out of them.
Result<Solution> build_solution_from_columns(ColumnarBuildArgs a) {
    const size_t n_types = a.component_types.size();
    // Equal lengths keep the index p into variable_names in range below.
    if (a.variable_names && a.variable_names->size() != n_types)
        return err::runtime_error("length of variable names and length of component types do not match, is: '" +
                                  std::to_string(a.variable_names->size()) + "', actual: '" + std::to_string(n_types) +
                                  "'");
    Solution s;
    s.sense = a.sense.value_or(Sense::Min);
    size_t counter[4] = {0, 0, 0, 0};
    static constexpr char kLetter[4] = {'b', 's', 'i', 'r'};
    for (size_t p = 0; p < n_types; ++p) {
        const Vtype vt = a.component_types[p];
        size_t len = 0;
        // A Ghost entry adds no column and no name but uses up its position, so the ids of later
        // columns skip it.
        if (vt != Vtype::Ghost) {
            // The enum's number indexes both counter and kLetter, so a change to the order of
            // Vtype must be matched there.
            const size_t kind = static_cast<size_t>(vt);
            const size_t k = counter[kind];
            size_t have = 0;
            switch (vt) {
                case Vtype::Binary: have = a.binary_cols.size(); break;
                case Vtype::Spin: have = a.spin_cols.size(); break;
                case Vtype::Integer: have = a.int_cols.size(); break;
                default: have = a.real_cols.size(); break;
            }
            if (k >= have) return err::runtime_error(index_len_error(have, k).msg);
            SampleColumn c;
            c.varid = var_id_from_index(p);
            switch (vt) {
                case Vtype::Binary: c.data = std::move(a.binary_cols[k]); break;
                case Vtype::Spin: c.data = std::move(a.spin_cols[k]); break;
                case Vtype::Integer: c.data = std::move(a.int_cols[k]); break;
                default: c.data = std::move(a.real_cols[k]); break;
            }
            if (!column_values_in_domain(c)) return err::sample_col_creation(std::nullopt);
            len = c.size();
            s.samples.push_back(std::move(c));
            // A default name carries the index within the kind, not the position: the second
            // binary column ends in 1 wherever it stands.
            s.variable_names.push_back(a.variable_names ? (*a.variable_names)[p]
                                                        : kLetter[kind] + std::to_string(k));
            counter[kind] += 1;
        }
        // The first position sets the sample count and later ones must match it: lengths 3, 3, 2
        // fail at column 2.
        if (p == 0)
            s.n_samples = len;
        else if (len != s.n_samples)
            return err::runtime_error("The number of samples does not match for column " + std::to_string(p));
    }
    if (a.counts) {
        if (a.counts->size() != s.n_samples) return err::runtime_error("counts does not match the number of samples given.");
        s.counts = std::move(*a.counts);
    } else {
        s.counts.assign(s.n_samples, 1);
    }
    s.raw_energies = std::move(a.raw_energies);
    s.obj_values = std::move(a.obj_values);
    if (a.constraints) s.constraints = FlagTable::from_rows(*a.constraints);
    if (a.variable_bounds) s.variable_bounds = FlagTable::from_rows(*a.variable_bounds);
    s.feasible = std::move(a.feasible);
    s.timing = a.timing;
    return s;
}

}  // namespace mv
