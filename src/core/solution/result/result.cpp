/*
 * Reads single entries of a solution row and writes the debug texts of results. The optional
 * per-row reads share two helpers, entry_at for plain lists and flags_at for flag tables, so that
 * they treat a bad row, an absent list and a short list alike. row_count stands apart, as counts
 * is not optional and is checked against its own length.
 */
#include "core/solution/result/result.hpp"

#include "utils/errors.hpp"

namespace mv {

namespace {
std::string flags_debug(const std::vector<bool>& v, const dbg::Fmt& f) {
    std::vector<std::string> elems;
    for (bool b : v) elems.push_back(b ? "true" : "false");
    return f.list(elems);
}

// The row is checked even when the list is absent, so none means a valid row without data. With 4
// samples and a list of 3, row 3 passes the first check and fails the length check, while row 4
// fails at once.
template <class T>
Result<std::optional<T>> entry_at(const std::optional<std::vector<T>>& list, const Solution& s, uint64_t row) {
    MV_TRY(check_row(s, row));
    if (!list) return std::optional<T>{};
    if (row >= list->size()) return index_len_error(list->size(), row);
    return std::optional<T>{(*list)[row]};
}

Result<std::optional<std::vector<bool>>> flags_at(const std::optional<FlagTable>& t, const Solution& s, uint64_t row) {
    MV_TRY(check_row(s, row));
    if (!t) return std::optional<std::vector<bool>>{};
    if (row >= t->rows()) return index_len_error(t->rows(), row);
    return std::optional<std::vector<bool>>{t->row(row)};
}
}  // namespace

// An absent field is written as None, a present one through f.some, so an empty flag list stays
// distinct from a missing one.
std::string fmt_owned_result_debug(const OwnedResult& r, const dbg::Fmt& f) {
    return f.record(
        "OwnedResult",
        {{"sample", fmt_sample_owned_debug(r.sample, f)},
         {"obj_value", r.obj_value ? f.some(dbg::float_debug(*r.obj_value)) : std::string("None")},
         {"constraint_satisfaction",
          r.constraint_satisfaction ? f.some(flags_debug(*r.constraint_satisfaction, f)) : std::string("None")},
         {"variable_bounds_satisfaction",
          r.variable_bounds_satisfaction ? f.some(flags_debug(*r.variable_bounds_satisfaction, f))
                                         : std::string("None")},
         {"feasible", r.feasible ? f.some(*r.feasible ? "true" : "false") : std::string("None")}});
}

Result<std::optional<double>> row_obj_value(const Solution& s, uint64_t row) { return entry_at(s.obj_values, s, row); }
Result<std::optional<double>> row_raw_energy(const Solution& s, uint64_t row) {
    return entry_at(s.raw_energies, s, row);
}
Result<std::optional<bool>> row_feasible(const Solution& s, uint64_t row) { return entry_at(s.feasible, s, row); }
Result<std::optional<std::vector<bool>>> row_constraints(const Solution& s, uint64_t row) {
    return flags_at(s.constraints, s, row);
}
Result<std::optional<std::vector<bool>>> row_variable_bounds(const Solution& s, uint64_t row) {
    return flags_at(s.variable_bounds, s, row);
}

Result<uint64_t> row_count(const Solution& s, uint64_t row) {
    if (row >= s.counts.size()) return index_len_error(s.counts.size(), row);
    return s.counts[row];
}

Result<std::string> fmt_result_view_repr(const Solution& s, uint64_t row) {
    // Checked first, so a bad row fails before the whole solution is formatted.
    MV_TRY(check_row(s, row));
    const dbg::Fmt& f = dbg::kPretty;
    return f.record("ResultView", {{"sol", fmt_solution_debug(s, f)}, {"idx", std::to_string(row)}});
}

}  // namespace mv
