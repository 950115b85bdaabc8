/*
 * Folds the coefficients of the objective into one running maximum of magnitudes and returns it as
 * a MaxBias value; constraints and the cache are not consulted.
 */
#include "transformations/passes/analysis/max_bias.hpp"

#include <cmath>

namespace mv {

double objective_max_bias(const Expression& e) {
    double m = 0.0;
    auto take = [&m](double c) {
        double a = std::fabs(c);
        // A strict comparison with NaN is false, which is how NaN is skipped; -3.0 followed by 2.0
        // leaves m at 3.0.
        if (a > m) m = a;
    };
    for (const LinearEntry& t : e.linear.entries) take(t.coef);
    if (e.quadratic)
        for (const auto row : e.quadratic->rows())
            for (const QuadEntry& t : row.entries) take(t.coef);
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i) take(e.higher_order->coef(i));
    return m;
}

std::string fmt_max_bias_analysis() { return "MaxBiasAnalysis(name=\"" + std::string(kMaxBiasName) + "\")"; }

Result<std::optional<AnalysisValue>> MaxBiasOps::run(const Model& model, const AnalysisCache&) const {
    return std::optional<AnalysisValue>(MaxBias{objective_max_bias(model.objective)});
}

}  // namespace mv
