// The binary-spin pass: replaces every binary variable by a spin variable, or
// every spin variable by a binary one, records the renaming and maps
// solutions back.
#pragma once

#include "transformations/pass_manager/pass_entry.hpp"

namespace mv {

inline constexpr std::string_view kBinarySpinName = "binary-spin";

// "BinarySpinPass(vtype=Spin, prefix=None, name="binary-spin")"
std::string fmt_binary_spin_pass(const BinarySpinPass& p);

class BinarySpinOps final : public TransformationPassOps {
public:
    explicit BinarySpinOps(BinarySpinPass p) : p_(std::move(p)) {}
    std::string debug_text() const override;
    AnyPass to_any_pass() const override { return p_; }
    std::string name() const override { return std::string(kBinarySpinName); }
    std::vector<std::string> required() const override { return {}; }
    std::unique_ptr<TransformationPassOps> clone_box() const override { return std::make_unique<BinarySpinOps>(p_); }
    std::vector<std::string> invalidates() const override { return {}; }
    Result<TransformationOutcome> run(Model model, const AnalysisCache& cache) const override;
    Result<Solution> backwards(Solution solution, const AnalysisCache& cache) const override;

private:
    BinarySpinPass p_;
};

// The forward conversion. fast: when the objective's form allows, its
// substitutions in one walk over its terms, and each left-hand side touched
// only at the steps of the variables it holds (the same result as one
// substitution after the other on the whole model).
Result<TransformationOutcome> run_binary_spin(Model model, const BinarySpinPass& pass, bool fast);

// The backward step for one record: names renamed back, columns converted.
Solution binary_spin_backwards(Solution solution, const BinarySpinInfo& info);

}  // namespace mv
