// CqmTranslator: dimod constrained quadratic models to models and back, by
// way of LP text written and read on either side.
#include "py_bindings/py_snippet.hpp"
#include "embedded_snippets.hpp"  // generated from snippets/*.py

namespace mv::py {

namespace {

// The single parameter is required; a call without it fails in parse_args, before the snippet is
// run.
const ArgSpec to_zeltik_spec{"CqmTranslator", "to_zeltik", {"cqm"}, 1};
Result<PyRef> cqm_to_zeltik(PyObject*, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(to_zeltik_spec, args, a));
    // The object goes to the snippet unchecked by this function, so a wrong type is noticed while
    // the snippet runs, inside the guard. The snippet's result is returned unchanged.
    return call_guarded(
        [&]() -> Result<PyRef> { return run_extract_snippet(snippets::cqm_to_model, "extract", {a[0]}); });
}

const ArgSpec from_zeltik_spec{"CqmTranslator", "from_zeltik", {"model"}, 1};
Result<PyRef> cqm_from_zeltik(PyObject*, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(from_zeltik_spec, args, a));
    // Both directions call a function named "extract", but in different snippets. Unlike
    // BqmTranslator, this one hands over the model object itself and takes no borrow or lock on it
    // here, so none is held by this function while Python code runs.
    return call_guarded(
        [&]() -> Result<PyRef> { return run_extract_snippet(snippets::cqm_from_model, "extract", {a[0]}); });
}

ClassMembers cqm_translator_members() {
    ClassMembers m;
    // Static methods, callable on the class without an object.
    m.methods = {
        static_method<cqm_to_zeltik>(to_zeltik_spec, R"doc(Convert a dimod ``ConstrainedQuadraticModel`` to a model.

The CQM is written as LP text by dimod and read by ``LpTranslator.to_zeltik``.

Raises
------
TypeError
    If ``cqm`` is not a CQM.
TranslationError
    If the LP text cannot be read.)doc"),
        static_method<cqm_from_zeltik>(from_zeltik_spec, R"doc(Convert a model to a dimod ``ConstrainedQuadraticModel``.

The model is written as LP text by ``LpTranslator.from_zeltik`` and read by dimod.

Raises
------
TranslationError
    If the model cannot be written as LP text, for example with spin variables.)doc"),
    };
    return m;
}

// Registered during static initialisation; the method table comes from cqm_translator_members.
ClassRegistration cqm_translator_reg(ClassId::CqmTranslator,
                                     {.doc = R"doc(Utility class for converting between dimod.BinaryQuadraticModel (CQM) and symbolic
models.

``to_zeltik`` makes a model from a CQM; ``from_zeltik`` makes a CQM from a model.

Examples
--------
>>> import morvane as mv
>>> cqm = mv.translator.CqmTranslator.from_zeltik(model))doc"},
                                     cqm_translator_members);

}  // namespace

}  // namespace mv::py
