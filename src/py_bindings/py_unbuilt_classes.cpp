// Classes whose own file is not written yet: their docs, so that their type
// objects exist. A class's file takes its row from here when it is built.
#include "py_bindings/frame.hpp"

namespace mv::py {

namespace {

// An empty ClassDoc sets neither a docstring nor a signature. The registrations here also pass no
// members function, in contrast to those of finished classes such as Qubo, so they contribute no
// methods or getters.
ClassRegistration value_source_reg(ClassId::ValueSource, ClassDoc{});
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
// Just the signature is set, so the docstring keeps its default. The text merely describes a call:
// it parses no arguments and adds no constructor, and *args, **kwargs promises nothing about which
// ones are accepted.
ClassRegistration analysis_pass_reg(ClassId::AnalysisPass, {.text_signature = "AnalysisPass(*args, **kwargs)"});
ClassRegistration transformation_pass_reg(ClassId::TransformationPass, {.text_signature = "TransformationPass(*args, **kwargs)"});
// Describes `passes` as required and `name` as optional. A constructor added later has to agree
// with this text, since nothing ties the two together.
ClassRegistration pipeline_reg(ClassId::Pipeline, {.text_signature = "Pipeline(passes, name=None)"});
ClassRegistration meta_analysis_pass_reg(ClassId::MetaAnalysisPass, {.text_signature = "MetaAnalysisPass(*args, **kwargs)"});
// The model and the action are shown as required, while the analysis may be left out and is then
// None.
ClassRegistration transformation_outcome_reg(ClassId::TransformationOutcome, {.text_signature = "TransformationOutcome(model, action, analysis=None)"});
// Has neither text nor signature, unlike the AnalysisPass and TransformationPass rows, which at
// least show a generic call.
ClassRegistration base_pass_reg(ClassId::BasePass, ClassDoc{});
// Four arguments have no default: the requirements, the condition and the two branches.
// `otherwise` is thus shown as mandatory, even for a caller with nothing to run in that case; only
// the name may be omitted.
ClassRegistration if_else_pass_reg(ClassId::IfElsePass, {.text_signature = "IfElsePass(requires, condition, then, otherwise, name=None)"});

}  // namespace

}  // namespace mv::py
