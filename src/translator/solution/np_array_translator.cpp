#include "translator/solution/np_array_translator.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "utils/errors.hpp"

namespace mv::translate {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// The rule of push_f64_to_column for one kind: appends x converted and says
// whether the column took it.
template <class V>
[[gnu::always_inline]] inline bool take(std::vector<V>& out, double x) {
    if constexpr (std::is_same_v<V, uint8_t>) {  // Binary: 0 or 1 once truncated
        if (!(x > -1.0 && x < 256.0)) return false;
        const int64_t v = static_cast<int64_t>(x);
        if (v != 0 && v != 1) return false;
        out.push_back(static_cast<uint8_t>(v));
    } else if constexpr (std::is_same_v<V, int8_t>) {  // Spin: -1 or +1 once truncated
        if (!(x > -129.0 && x < 128.0)) return false;
        const int64_t v = static_cast<int64_t>(x);
        if (v != 1 && v != -1) return false;
        out.push_back(static_cast<int8_t>(v));
    } else if constexpr (std::is_same_v<V, int64_t>) {
        if (!(x >= -kTwo63 && x < kTwo63)) return false;
        out.push_back(static_cast<int64_t>(x));
    } else {
        out.push_back(x);
    }
    return true;
}

// Appends rows [0, rows) of table column j to c, read `step` values apart
// from `first`; the first row it refuses, or `rows`.
size_t append_column(SampleColumn& c, const double* first, size_t step, size_t rows) {
    return std::visit(
        [&](auto& out) -> size_t {
            for (size_t i = 0; i < rows; ++i)
                if (!take(out, first[i * step])) return i;
            return rows;
        },
        c.data);
}

// Rows per pass over the columns of a C-ordered table: the lines of a chunk
// that one column reads are still cached when the next column reads them.
constexpr size_t kRowChunk = 2048;

}  // namespace

// Row i is read whole before row i + 1 in the order of the checks: its count,
// index and energy, its length, then its values. The values go column by
// column (a chunk of rows at a time for a C-ordered table); since a failed
// call keeps nothing, only which check fails first is kept: the first row
// with a failed read or a refused value decides, a read before the values.
// (A column refused at row r keeps values past r; the call fails anyway.)
Result<Solution> np_arrays_to_solution(const TableView<double>& sol_agg, std::span<const uint64_t> indices,
                                       std::span<const uint64_t> counts, std::span<const double> energies,
                                       const std::optional<Timing>& timing, const SharedEnvironment& env) {
    Solution s = empty_solution_for(env, sol_agg.rows, timing);
    if (sol_agg.rows == 0) return s;
    const size_t rows = sol_agg.rows, cols = sol_agg.cols;
    // rows whose count, index and energy are there
    size_t readable = 0;
    while (readable < rows && readable < counts.size() && readable < indices.size() &&
           indices[readable] < energies.size())
        ++readable;
    auto read_row = [&](size_t i) {  // panics at the first missing read
        checked_read(counts, i, "counts");
        checked_read(energies, checked_read(indices, i, "indices"), "energies");
    };
    if (readable == 0) read_row(0);
    if (cols != s.samples.size()) return err::sample_incorrect_length();
    std::vector<SampleColumn*> out(cols);
    for (size_t j = 0; j < cols; ++j) out[j] = &s.samples[j];
    size_t good = readable;  // rows before the first refused value
    if (sol_agg.fortran) {
        for (size_t j = 0; j < cols && good > 0; ++j)
            good = std::min(good, append_column(*out[j], sol_agg.data + j * rows, 1, good));
    } else {
        for (size_t i0 = 0; i0 < good; i0 += kRowChunk) {
            const size_t n = std::min(good - i0, kRowChunk);
            for (size_t j = 0; j < cols; ++j) {
                const size_t ok = append_column(*out[j], sol_agg.data + i0 * cols + j, cols, n);
                if (ok < n) {
                    good = i0 + ok;
                    break;
                }
            }
        }
    }
    if (good < readable) return err::sample_incompatible_vtype();
    if (readable < rows) read_row(readable);
    s.counts.assign(counts.begin(), counts.begin() + static_cast<ptrdiff_t>(rows));
    auto& raw = s.raw_energies.emplace();
    raw.reserve(rows);
    for (size_t i = 0; i < rows; ++i) raw.push_back(energies[indices[i]]);
    s.n_samples = rows;
    return s;
}

}  // namespace mv::translate
