// Classes whose own file is not written yet: their docs, so that their type
// objects exist. A class's file takes its row from here when it is built.
#include "py_bindings/frame.hpp"

namespace mv::py {

namespace {

ClassRegistration value_source_reg(ClassId::ValueSource, ClassDoc{});
ClassRegistration qubo_reg(ClassId::Qubo, {.doc = R"doc(A wrapper around qubo matrices that holds all relevant metadata, e.g., the model offset.)doc"});
ClassRegistration qubo_translator_reg(ClassId::QuboTranslator, {.doc = R"doc(Utility class for converting between dense QUBO matrices and symbolic models.

``to_zeltik`` makes a model from a QUBO matrix; ``from_zeltik`` makes a ``Qubo`` from a
binary or spin model.

Examples
--------
>>> import morvane as mv
>>> model = mv.translator.QuboTranslator.to_zeltik(matrix))doc"});
ClassRegistration bqm_translator_reg(ClassId::BqmTranslator, {.doc = R"doc(Utility class for converting between dimod.BinaryQuadraticModel (BQM) and symbolic
models.

``to_zeltik`` makes a model from a BQM, ``translate`` from the arrays of one;
``from_zeltik`` makes a BQM from a model.

Examples
--------
>>> import morvane as mv
>>> bqm = mv.translator.BqmTranslator.from_zeltik(model))doc"});
ClassRegistration cqm_translator_reg(ClassId::CqmTranslator, {.doc = R"doc(Utility class for converting between dimod.BinaryQuadraticModel (CQM) and symbolic
models.

``to_zeltik`` makes a model from a CQM; ``from_zeltik`` makes a CQM from a model.

Examples
--------
>>> import morvane as mv
>>> cqm = mv.translator.CqmTranslator.from_zeltik(model))doc"});
ClassRegistration analysis_pass_reg(ClassId::AnalysisPass, {.text_signature = "AnalysisPass(*args, **kwargs)"});
ClassRegistration transformation_pass_reg(ClassId::TransformationPass, {.text_signature = "TransformationPass(*args, **kwargs)"});
ClassRegistration pipeline_reg(ClassId::Pipeline, {.text_signature = "Pipeline(passes, name=None)"});
ClassRegistration meta_analysis_pass_reg(ClassId::MetaAnalysisPass, {.text_signature = "MetaAnalysisPass(*args, **kwargs)"});
ClassRegistration transformation_outcome_reg(ClassId::TransformationOutcome, {.text_signature = "TransformationOutcome(model, action, analysis=None)"});
ClassRegistration base_pass_reg(ClassId::BasePass, ClassDoc{});
ClassRegistration if_else_pass_reg(ClassId::IfElsePass, {.text_signature = "IfElsePass(requires, condition, then, otherwise, name=None)"});

}  // namespace

}  // namespace mv::py
