// TransformationOutcome: what a transformation pass written in Python returns.
#include "py_bindings/py_model.hpp"
#include "py_bindings/py_transformations.hpp"

namespace mv::py {

namespace {

// --- TransformationOutcome (no guarded call)

struct OutcomeValue {
    ModelValue model;
    ActionType action = ActionType::DidNothing;
    // Empty means that there is no analysis. None is not stored: the constructor and the setter
    // turn it into an empty reference, and the getter turns that back into None.
    PyRef analysis;
};

Result<Borrow<OutcomeValue>> outcome_ref(PyObject* self) {
    return borrow_ref<OutcomeValue>(self, ClassId::TransformationOutcome);
}
Result<Borrow<OutcomeValue>> outcome_mut(PyObject* self) {
    return borrow_mut<OutcomeValue>(self, ClassId::TransformationOutcome);
}
Result<ActionType> extract_action(PyObject* o) { return extract_copy<ActionType>(o, ClassId::ActionType); }

const ArgSpec outcome_new_spec{"TransformationOutcome", "__new__", {"model", "action", "analysis"}, 2};
Result<PyRef> outcome_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    MV_TRY(parse_tuple_args(outcome_new_spec, args, kwargs, a));
    ModelValue m = MV_TRY(label(extract_model_value(a[0]), "model"));
    ActionType act = MV_TRY(label(extract_action(a[1]), "action"));
    // The slot holds a borrowed pointer, and the outcome outlives this call, so it needs a
    // reference of its own. The object is kept as it is, with no check of its type.
    PyRef an = (a[2] && a[2] != Py_None) ? PyRef::borrow(a[2]) : PyRef();
    // The type comes from Python and may be a subclass, so the object is made from it and not from
    // the class id.
    return create_object_of_type(type, OutcomeValue{std::move(m), act, std::move(an)});
}
const ArgSpec outcome_nothing_spec{"TransformationOutcome", "nothing", {"model"}, 1};
Result<PyRef> outcome_nothing(PyObject*, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(outcome_nothing_spec, args, a));
    ModelValue m = MV_TRY(label(extract_model_value(a[0]), "model"));
    // Gives the same content as the constructor called with DidNothing and no analysis.
    return create_object(ClassId::TransformationOutcome, OutcomeValue{std::move(m), ActionType::DidNothing, PyRef()});
}
Result<PyRef> outcome_get_model(PyObject* self) {
    auto me = MV_TRY(outcome_ref(self));
    return create_model_object(me->model);
}
Result<void> outcome_set_model(PyObject* self, PyObject* v) {
    ModelValue m = MV_TRY(label(extract_model_value(v), "model"));
    auto me = MV_TRY(outcome_mut(self));
    // After the swap m holds the old model. Locals are destroyed in reverse order, so me ends the
    // borrow first and the old model is released after it; declaring m later would reverse that.
    std::swap(me->model, m);
    return {};
}
Result<PyRef> outcome_get_action(PyObject* self) {
    auto me = MV_TRY(outcome_ref(self));
    return create_action_type_object(me->action);
}
Result<void> outcome_set_action(PyObject* self, PyObject* v) {
    ActionType act = MV_TRY(label(extract_action(v), "action"));
    auto me = MV_TRY(outcome_mut(self));
    me->action = act;
    return {};
}
Result<PyRef> outcome_get_analysis(PyObject* self) {
    auto me = MV_TRY(outcome_ref(self));
    // Hands out another reference to the stored object, not a copy, so changes made to it through
    // Python show in the outcome too.
    return me->analysis ? me->analysis : PyRef::none();
}
Result<void> outcome_set_analysis(PyObject* self, PyObject* v) {
    // Declared outside the inner block so that the previous analysis is released only once the
    // mutable borrow has ended. Dropping the last reference can run a __del__ written in Python,
    // and that code may access this very outcome.
    PyRef old;
    {
        auto me = MV_TRY(outcome_mut(self));
        old = std::exchange(me->analysis, v == Py_None ? PyRef() : PyRef::borrow(v));
    }
    return {};
}

ClassMembers outcome_members() {
    ClassMembers m = ClassMembers::of<OutcomeValue>();
    m.getsets = {property<outcome_get_model, outcome_set_model>("model"),
                 property<outcome_get_action, outcome_set_action>("action"),
                 property<outcome_get_analysis, outcome_set_analysis>("analysis")};
    m.methods = {static_method<outcome_nothing>(outcome_nothing_spec)};
    m.slots = {slot<Py_tp_new, outcome_new>()};
    return m;
}

ClassRegistration outcome_reg(ClassId::TransformationOutcome, {.constructor = &outcome_new_spec}, outcome_members);

}  // namespace

}  // namespace mv::py
