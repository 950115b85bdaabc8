// The change-sense pass: negates the objective of a model whose sense differs
// from the target and sets the target sense; backwards flips objective values.
#pragma once

#include "transformations/pass_manager/pass_entry.hpp"

namespace mv {

inline constexpr std::string_view kChangeSenseName = "change-sense";

// "ChangeSensePass(sense=Max, name="change-sense")"
std::string fmt_change_sense_pass(const ChangeSensePass& p);

class ChangeSenseOps final : public TransformationPassOps {
public:
    explicit ChangeSenseOps(ChangeSensePass p) : p_(p) {}
    std::string debug_text() const override;
    AnyPass to_any_pass() const override { return p_; }
    std::string name() const override { return std::string(kChangeSenseName); }
    std::vector<std::string> required() const override { return {}; }
    std::unique_ptr<TransformationPassOps> clone_box() const override { return std::make_unique<ChangeSenseOps>(p_); }
    std::vector<std::string> invalidates() const override { return {}; }
    Result<TransformationOutcome> run(Model model, const AnalysisCache& cache) const override;
    Result<Solution> backwards(Solution solution, const AnalysisCache& cache) const override;

private:
    ChangeSensePass p_;
};

}  // namespace mv
