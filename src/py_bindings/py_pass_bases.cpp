// The base classes of passes written in Python: TransformationPass,
// AnalysisPass, MetaAnalysisPass and BasePass.
#include "py_bindings/py_model.hpp"
#include "py_bindings/py_sol.hpp"
#include "py_bindings/py_transformations.hpp"

namespace mv::py {

namespace {

// The arguments are ignored, so a subclass can give its __init__ any parameters without also
// defining __new__. type is the class being instantiated, which makes the object an instance of
// the subclass; the base itself stores no data.
Result<PyRef> base_new(PyTypeObject* type, PyObject*, PyObject*) {
    return create_object_of_type(type, Empty{});
}

Result<PyRef> not_implemented_name(PyObject*) {
    return call_guarded([&]() -> Result<PyRef> {
        return err::plain(ExcClass::NotImplementedError, "'name' property is not implemented.");
    });
}
// Each read makes a new list, so a caller that changes the result does not affect later reads.
// This default is what lets a pass leave requires and invalidates out.
Result<PyRef> empty_names(PyObject*) { return PyRef::steal(PyList_New(0)); }

// what is the bare method name: "run" gives "'run' method is not implemented."
Error not_implemented(const char* what) {
    return err::plain(ExcClass::NotImplementedError, std::string("'") + what + "' method is not implemented.");
}

const ArgSpec tp_run_spec{"TransformationPass", "run", {"model", "cache"}, 2};
Result<PyRef> tp_run(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(tp_run_spec, args, a));
    // The values are not used afterwards, but converting them first means that a wrong argument is
    // reported under its own name before NotImplementedError is raised.
    ModelValue m = MV_TRY(label(extract_model_value(a[0]), "model"));
    auto c = MV_TRY(label(borrow_ref<AnalysisCache>(a[1], ClassId::AnalysisCache), "cache"));
    return call_guarded([&]() -> Result<PyRef> { return not_implemented("run"); });
}
const ArgSpec tp_backwards_spec{"TransformationPass", "backwards", {"solution", "cache"}, 2};
Result<PyRef> tp_backwards(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(tp_backwards_spec, args, a));
    // As in tp_run, the arguments are checked before the method reports that it is not
    // implemented.
    auto s = MV_TRY(label(extract_solution_ref(a[0]), "solution"));
    auto c = MV_TRY(label(borrow_ref<AnalysisCache>(a[1], ClassId::AnalysisCache), "cache"));
    return call_guarded([&]() -> Result<PyRef> { return not_implemented("backwards"); });
}
const ArgSpec ap_run_spec{"AnalysisPass", "run", {"model", "cache"}, 2};
Result<PyRef> ap_run(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(ap_run_spec, args, a));
    ModelValue m = MV_TRY(label(extract_model_value(a[0]), "model"));
    auto c = MV_TRY(label(borrow_ref<AnalysisCache>(a[1], ClassId::AnalysisCache), "cache"));
    return call_guarded([&]() -> Result<PyRef> { return not_implemented("run"); });
}
const ArgSpec mp_run_spec{"MetaAnalysisPass", "run", {"pipeline", "cache"}, 2};
Result<PyRef> mp_run(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(mp_run_spec, args, a));
    // Each element has to be convertible to a pass; one that is not fails the call with an error
    // labelled "pipeline".
    auto passes = MV_TRY(label(extract_list<AnyPass>(a[0], extract_any_pass), "pipeline"));
    auto c = MV_TRY(label(borrow_ref<AnalysisCache>(a[1], ClassId::AnalysisCache), "cache"));
    return not_implemented("run");
}
Result<PyRef> mp_name(PyObject*) {
    return err::plain(ExcClass::NotImplementedError, "'name' property is not implemented.");
}

// validate_pass looks these members up on the base class by name and compares them with the
// subclass's. A member listed in py_pass_entry must therefore exist here under the same name, or
// the lookup fails and the pass is refused.
ClassMembers transformation_pass_members() {
    ClassMembers m = ClassMembers::of<Empty>();
    m.getsets = {getter<not_implemented_name>("name"), getter<empty_names>("requires"),
                 getter<empty_names>("invalidates")};
    m.methods = {method<tp_run>(tp_run_spec), method<tp_backwards>(tp_backwards_spec)};
    m.slots = {slot<Py_tp_new, base_new>()};
    return m;
}
// There is no backwards and no invalidates here, in line with the members that the analysis
// adapter reads.
ClassMembers analysis_pass_members() {
    ClassMembers m = ClassMembers::of<Empty>();
    m.getsets = {getter<not_implemented_name>("name"), getter<empty_names>("requires")};
    m.methods = {method<ap_run>(ap_run_spec)};
    m.slots = {slot<Py_tp_new, base_new>()};
    return m;
}
// Has the same members as AnalysisPass; the difference lies in run, which takes the list of passes
// where AnalysisPass takes a model.
ClassMembers meta_analysis_pass_members() {
    ClassMembers m = ClassMembers::of<Empty>();
    m.getsets = {getter<mp_name>("name"), getter<empty_names>("requires")};
    m.methods = {method<mp_run>(mp_run_spec)};
    m.slots = {slot<Py_tp_new, base_new>()};
    return m;
}

// The registrations are namespace-scope objects whose constructors run during static
// initialization. The signature shows *args and **kwargs because base_new accepts and ignores
// whatever it is given.
ClassRegistration transformation_pass_reg(ClassId::TransformationPass,
                                          {.text_signature = "TransformationPass(*args, **kwargs)"},
                                          transformation_pass_members);
ClassRegistration analysis_pass_reg(ClassId::AnalysisPass, {.text_signature = "AnalysisPass(*args, **kwargs)"},
                                    analysis_pass_members);
ClassRegistration meta_analysis_pass_reg(ClassId::MetaAnalysisPass,
                                         {.text_signature = "MetaAnalysisPass(*args, **kwargs)"},
                                         meta_analysis_pass_members);
// No members function is passed, so this registration supplies no methods, properties or
// constructor for BasePass.
ClassRegistration base_pass_reg(ClassId::BasePass, ClassDoc{});

}  // namespace

}  // namespace mv::py
