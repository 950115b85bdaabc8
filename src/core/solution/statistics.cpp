/*
 * Reduces a solution's rows to single figures without changing the solution. The value statistics
 * first fetch their column through value_column, which fails when that column is absent, and then
 * loop over it. Where counts are paired with another per-row array, the shorter of the two sets
 * the number of rows. The averages and the ratio answer NaN for zero rows instead of failing. The
 * temperature-weighted mean tries the direct sum first and falls back to shifted exponents when
 * that result is not finite.
 */
#include "core/solution/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "utils/debug_fmt.hpp"
#include "utils/errors.hpp"

namespace mv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The pointer leads into s itself, so it must not be used after s is gone.
Result<const std::vector<double>*> value_column(const Solution& s, ValueSource src) {
    const auto& col = src == ValueSource::Raw ? s.raw_energies : s.obj_values;
    if (!col) return err::computation("Field '" + std::string(value_source_text(src)) + "' not evaluated.");
    return &*col;
}

// The weighted mean again, with every exponent shifted by the largest one of a
// counted row, so that the weights stay finite; rows whose weight vanishes
// take no part.
double shifted_weighted_mean(const std::vector<double>& v, const std::vector<uint64_t>& counts, size_t n, double beta) {
    double top = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        const double x = v[i] * -beta;
        if (counts[i] != 0 && x > top) top = x;
    }
    // Still -infinity when no row has a count; +infinity when an exponent itself overflowed.
    // Neither can serve as a shift.
    if (!std::isfinite(top)) return kNaN;
    std::vector<double> w(n);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // The exponent is now at most 0, so exp stays within 0 and 1. With beta 1 and values -1000
        // and -1001, top is 1001 and the weights are exp(-1) and 1, where exp(1001) would have
        // overflowed.
        if (counts[i] != 0) w[i] = static_cast<double>(counts[i]) * std::exp(v[i] * -beta - top);
        total += w[i];
    }
    // a convex combination: no partial sum leaves the range of the values
    double mean = 0.0;
    // Skipping zero weights also keeps an infinite value in an uncounted row from turning the sum
    // into NaN, as 0 * infinity would.
    for (size_t i = 0; i < n; ++i)
        if (w[i] != 0.0) mean += w[i] / total * v[i];
    return mean;
}

}  // namespace

Result<double> solution_expectation_value(const Solution& s, ValueSource src) {
    const auto* v = MV_TRY(value_column(s, src));
    const size_t n = std::min(v->size(), s.counts.size());
    if (n == 0) return kNaN;
    double total = 0.0, weighted = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double c = static_cast<double>(s.counts[i]);
        total += c;
        weighted += c * (*v)[i];
    }
    // Values 1 and 3 with counts 3 and 1 give 6 / 4 = 1.5. If the counts are all zero, this is 0 /
    // 0, hence NaN.
    return weighted / total;
}

Result<double> solution_temperature_weighted(const Solution& s, double beta, ValueSource src) {
    // Written as a negated test so that NaN is refused too. A beta of 0 is allowed and gives
    // finite values the weights of their counts alone.
    if (!(std::isfinite(beta) && beta >= 0.0))
        return err::computation("beta needs to be >= 0, is " + dbg::float_display(beta));
    const auto* v = MV_TRY(value_column(s, src));
    const size_t n = std::min(v->size(), s.counts.size());
    if (n == 0) return kNaN;
    double total = 0.0, weighted = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = static_cast<double>(s.counts[i]) * std::exp((*v)[i] * -beta);
        total += w;
        weighted += w * (*v)[i];
    }
    const double plain = weighted / total;
    if (std::isfinite(plain)) return plain;
    const double shifted = shifted_weighted_mean(*v, s.counts, n, beta);
    // If the shifted mean fails as well, the first NaN or infinity is handed back, not an error.
    return std::isfinite(shifted) ? shifted : plain;
}

// Works on the column alone: s.counts takes no part, so a row weighs the same however often it was
// sampled.
Result<double> solution_cvar(const Solution& s, double alpha, ValueSource src) {
    if (!(alpha > 0.0 && alpha <= 1.0))
        return err::computation("alpha not in (0, 1], is " + dbg::float_display(alpha));
    const auto* v = MV_TRY(value_column(s, src));
    const uint64_t n = v->size();
    // Rounds up, so a small alpha still takes one row: alpha 0.3 of 5 rows is 1.5, hence k = 2.
    const uint64_t k = static_cast<uint64_t>(std::ceil(alpha * static_cast<double>(n)));
    // An empty column gives k = 0, and k - 1 then wraps to the largest 64-bit number in the
    // message.
    if (k == 0 || k > n)
        return err::computation("partition index out of range: the len is " + std::to_string(n) +
                                " but the index is " + std::to_string(k - 1));
    std::vector<double> values = *v;
    auto before = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
    // Moves the k smallest values to the front in no particular order, which a sum does not need;
    // a full sort would cost more. It reorders, hence the copy.
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(k - 1), values.end(), before);
    // Starting from -0.0 keeps the sign when the summed values are all -0.0; +0.0 would lose it.
    double sum = -0.0;
    for (uint64_t i = 0; i < k; ++i) sum += values[i];
    return (1.0 / static_cast<double>(k)) * sum;
}

Result<double> solution_feasibility_ratio(const Solution& s) {
    if (!s.feasible) return err::computation("feasible is not set.");
    const size_t n = std::min(s.counts.size(), s.feasible->size());
    if (n == 0) return kNaN;
    // 128 bits, because a sum of 64-bit counts can exceed 64 bits.
    unsigned __int128 feasible = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        total += s.counts[i];
        if ((*s.feasible)[i]) feasible += s.counts[i];
    }
    return static_cast<double>(feasible) / static_cast<double>(total);
}

Result<std::optional<uint64_t>> solution_highest_constraint_violations(const Solution& s) {
    if (!s.constraints) return err::computation("constraints is not set.");
    const FlagTable& rows = *s.constraints;
    const uint64_t n = std::min<uint64_t>(s.counts.size(), rows.rows());
    uint64_t width = 0;
    // Rows may differ in length, so the widest one sizes the tally; a constraint lacking in a
    // shorter row adds nothing there.
    for (uint64_t i = 0; i < rows.rows(); ++i) width = std::max(width, rows.row_size(i));
    if (width == 0) return std::optional<uint64_t>{};
    std::vector<unsigned __int128> violations(width, 0);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < rows.row_size(i); ++j)
            if (!rows.get(i, j)) violations[j] += s.counts[i];
    size_t best = 0;
    // The >= lets later positions win ties: tallies 2, 5, 5 give 2. With no violation at all, the
    // last position is returned.
    for (size_t j = 0; j < width; ++j)
        if (violations[j] >= violations[best]) best = j;
    return std::optional<uint64_t>(best);
}

}  // namespace mv
