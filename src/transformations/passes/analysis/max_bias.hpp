// The max-bias analysis: the largest absolute coefficient of the objective.
#pragma once

#include "transformations/pass_manager/pass_entry.hpp"

namespace mv {

inline constexpr std::string_view kMaxBiasName = "max-bias";

// |c| over the linear, quadratic and higher-order coefficients; the offset
// does not count, NaN never wins, no terms give 0.0.
double objective_max_bias(const Expression& e);
// "MaxBiasAnalysis(name="max-bias")"
std::string fmt_max_bias_analysis();

class MaxBiasOps final : public AnalysisPassOps {
public:
    explicit MaxBiasOps(MaxBiasAnalysis = {}) {}
    std::string debug_text() const override { return "MaxBiasAnalysis"; }
    AnyPass to_any_pass() const override { return MaxBiasAnalysis{}; }
    std::string name() const override { return std::string(kMaxBiasName); }
    std::vector<std::string> required() const override { return {}; }
    std::unique_ptr<AnalysisPassOps> clone_box() const override { return std::make_unique<MaxBiasOps>(); }
    Result<std::optional<AnalysisValue>> run(const Model& model, const AnalysisCache& cache) const override;
};

}  // namespace mv
