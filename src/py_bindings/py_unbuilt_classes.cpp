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
ClassRegistration dwave_translator_reg(ClassId::DwaveTranslator, {.doc = R"doc(Utility class for converting between a DWAVE solution and our solution format.

``to_zeltik`` turns a DWAVE sample set into a ``Solution``; ``translate`` does the
same from its arrays.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.DwaveTranslator.to_zeltik(sample_set, env=model.environment))doc"});
ClassRegistration qctrl_translator_reg(ClassId::QctrlTranslator, {.doc = R"doc(Utility class for converting between a QCTRL solution and our solution format.

``to_zeltik`` and ``translate`` turn a QCTRL result into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.QctrlTranslator.to_zeltik(result, env=model.environment))doc"});
ClassRegistration lp_translator_reg(ClassId::LpTranslator, {.doc = R"doc(Utility class for converting between LP files and symbolic models.

``to_zeltik`` reads a model from an LP file or text; ``from_zeltik`` writes a model as
LP text or into an LP file.

Examples
--------
>>> import morvane as mv
>>> model = mv.translator.LpTranslator.to_zeltik("model.lp"))doc"});
ClassRegistration ibm_translator_reg(ClassId::IbmTranslator, {.doc = R"doc(Utility class for converting between an IBM solution and our solution format.

``to_zeltik`` and ``translate`` turn an IBM (Qiskit) result into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.IbmTranslator.to_zeltik(result, quadratic_program, env=model.environment))doc"});
ClassRegistration zib_translator_reg(ClassId::ZibTranslator, {.doc = R"doc(Utility class for converting between a Zib solution and our solution format.

``to_zeltik`` and ``translate`` turn the solution of a Zib (SCIP) model into a
``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.ZibTranslator.to_zeltik(scip_model, env=model.environment))doc"});
ClassRegistration aws_translator_reg(ClassId::AwsTranslator, {.doc = R"doc(Utility class for converting between an AWS result and our solution format.

``to_zeltik`` and ``translate`` turn an AWS Braket result into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.AwsTranslator.to_zeltik(aws_result, env=model.environment))doc"});
ClassRegistration numpy_translator_reg(ClassId::NumpyTranslator, {.doc = R"doc(Utility class for converting between a result consisting of numpy arrays and our solution
format.

``to_zeltik`` and ``translate`` turn a result of numpy arrays into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.NumpyTranslator.to_zeltik(result, energies, env=model.environment))doc"});
ClassRegistration analysis_pass_reg(ClassId::AnalysisPass, {.text_signature = "AnalysisPass(*args, **kwargs)"});
ClassRegistration transformation_pass_reg(ClassId::TransformationPass, {.text_signature = "TransformationPass(*args, **kwargs)"});
ClassRegistration pipeline_reg(ClassId::Pipeline, {.text_signature = "Pipeline(passes, name=None)"});
ClassRegistration meta_analysis_pass_reg(ClassId::MetaAnalysisPass, {.text_signature = "MetaAnalysisPass(*args, **kwargs)"});
ClassRegistration analysis_cache_reg(ClassId::AnalysisCache, ClassDoc{});
ClassRegistration pass_manager_reg(ClassId::PassManager, {.text_signature = "PassManager(passes=None)"});
ClassRegistration action_type_reg(ClassId::ActionType, ClassDoc{});
ClassRegistration max_bias_reg(ClassId::MaxBias, ClassDoc{});
ClassRegistration ir_reg(ClassId::IR, ClassDoc{});
ClassRegistration log_element_reg(ClassId::LogElement, ClassDoc{});
ClassRegistration binary_spin_info_reg(ClassId::BinarySpinInfo, ClassDoc{});
ClassRegistration transformation_outcome_reg(ClassId::TransformationOutcome, {.text_signature = "TransformationOutcome(model, action, analysis=None)"});
ClassRegistration base_pass_reg(ClassId::BasePass, ClassDoc{});
ClassRegistration change_sense_pass_reg(ClassId::ChangeSensePass, {.text_signature = "ChangeSensePass(sense)"});
ClassRegistration max_bias_analysis_reg(ClassId::MaxBiasAnalysis, {.text_signature = "MaxBiasAnalysis()"});
ClassRegistration binary_spin_pass_reg(ClassId::BinarySpinPass, {.text_signature = "BinarySpinPass(vtype, prefix)"});
ClassRegistration if_else_pass_reg(ClassId::IfElsePass, {.text_signature = "IfElsePass(requires, condition, then, otherwise, name=None)"});
ClassRegistration if_else_info_reg(ClassId::IfElseInfo, ClassDoc{});

}  // namespace

}  // namespace mv::py
