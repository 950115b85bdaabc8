// Classes whose own file is not written yet: their docs, so that their type
// objects exist. A class's file takes its row from here when it is built.
#include "py_bindings/frame.hpp"

namespace mv::py {

namespace {

ClassRegistration value_source_reg(ClassId::ValueSource, ClassDoc{});
ClassRegistration analysis_pass_reg(ClassId::AnalysisPass, {.text_signature = "AnalysisPass(*args, **kwargs)"});
ClassRegistration transformation_pass_reg(ClassId::TransformationPass, {.text_signature = "TransformationPass(*args, **kwargs)"});
ClassRegistration pipeline_reg(ClassId::Pipeline, {.text_signature = "Pipeline(passes, name=None)"});
ClassRegistration meta_analysis_pass_reg(ClassId::MetaAnalysisPass, {.text_signature = "MetaAnalysisPass(*args, **kwargs)"});
ClassRegistration transformation_outcome_reg(ClassId::TransformationOutcome, {.text_signature = "TransformationOutcome(model, action, analysis=None)"});
ClassRegistration base_pass_reg(ClassId::BasePass, ClassDoc{});
ClassRegistration if_else_pass_reg(ClassId::IfElsePass, {.text_signature = "IfElsePass(requires, condition, then, otherwise, name=None)"});

}  // namespace

}  // namespace mv::py
