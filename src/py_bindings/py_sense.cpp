// Sense and ConstraintType: class attributes, name and value, int(), repr
// and equality with objects of the same class or with integers.
#include "py_bindings/py_sense.hpp"

#include <array>
#include <string>

namespace mv::py {

namespace {

// --- Sense

Result<PyRef> sense_name(PyObject* self) {
    auto me = MV_TRY(borrow_ref<Sense>(self, ClassId::Sense));
    return call_guarded([&]() -> Result<PyRef> { return to_py(sense_debug(*me)); });
}

// The value attribute takes its text from sense_display where name takes it from sense_debug, so
// the two texts of one sense need not be equal.
Result<PyRef> sense_value(PyObject* self) {
    auto me = MV_TRY(borrow_ref<Sense>(self, ClassId::Sense));
    return call_guarded([&]() -> Result<PyRef> { return to_py(sense_display(*me)); });
}

Result<PyRef> sense_repr(PyObject* self) {
    auto me = MV_TRY(borrow_ref<Sense>(self, ClassId::Sense));
    // The text is meant to read as the Python expression for the same sense, so it has to match
    // the Min and Max keys in sense_members. Every sense other than Max prints as Sense.Min, so a
    // further enumerator would need its own case here.
    return to_py(*me == Sense::Max ? "Sense.Max" : "Sense.Min");
}

ClassMembers sense_members() {
    ClassMembers m = ClassMembers::of<Sense>();
    m.getsets = {getter<sense_name>("name"), getter<sense_value>("value")};
    m.slots = {
        slot<Py_tp_repr, sense_repr>(),
        slot<Py_nb_int, enum_int<Sense, ClassId::Sense>>(),
        slot<Py_tp_richcompare, enum_compare<Sense, ClassId::Sense>>(),
    };
    // The values are instances of the very class being described here, so each is given as a
    // function that makes the object later, not as a finished object.
    m.class_attrs = {
        {"Min", [] { return create_sense_object(Sense::Min); }},
        {"Max", [] { return create_sense_object(Sense::Max); }},
    };
    return m;
}

ClassRegistration sense_reg(ClassId::Sense, {.doc = R"doc(Enumeration of optimization senses supported by the optimization system.

This enum defines the type of optimization used for a model. The type influences
the domain and behavior of the model during optimization.)doc"}, sense_members);

// --- ConstraintType

constexpr std::array<ConstraintType, 5> kConstraintTypes = {ConstraintType::Unconstrained, ConstraintType::Equality,
                                                           ConstraintType::Inequality, ConstraintType::LessEqual,
                                                           ConstraintType::GreaterEqual};

Result<PyRef> ctype_name(PyObject* self) {
    auto me = MV_TRY(borrow_ref<ConstraintType>(self, ClassId::ConstraintType));
    return call_guarded([&]() -> Result<PyRef> { return to_py(constraint_type_name(*me)); });
}

Result<PyRef> ctype_repr(PyObject* self) {
    auto me = MV_TRY(borrow_ref<ConstraintType>(self, ClassId::ConstraintType));
    return to_py("ConstraintType." + std::string(constraint_type_name(*me)));
}

ClassMembers constraint_type_members() {
    ClassMembers m = ClassMembers::of<ConstraintType>();
    // Both attributes read through ctype_name, so name and value are equal for a constraint type,
    // unlike Sense with its two sources of text.
    m.getsets = {getter<ctype_name>("name"), getter<ctype_name>("value")};
    m.slots = {
        slot<Py_tp_repr, ctype_repr>(),
        slot<Py_nb_int, enum_int<ConstraintType, ClassId::ConstraintType>>(),
        slot<Py_tp_richcompare, enum_compare<ConstraintType, ClassId::ConstraintType>>(),
    };
    // The attributes come from kConstraintTypes, so a further enumerator has to be added there
    // before Python can reach it by name. t is captured by value because the lambda is kept beyond
    // the loop iteration. data() passes no length, so each name has to be null-terminated.
    for (ConstraintType t : kConstraintTypes)
        m.class_attrs.push_back({constraint_type_name(t).data(), [t] { return create_constraint_type_object(t); }});
    return m;
}

ClassRegistration constraint_type_reg(ClassId::ConstraintType, ClassDoc{}, constraint_type_members);

}  // namespace

Result<PyRef> create_sense_object(Sense s) {
    return create_object(ClassId::Sense, s);
}

Result<Sense> extract_sense_value(PyObject* obj) { return extract_copy<Sense>(obj, ClassId::Sense); }

Result<std::optional<Sense>> extract_optional_sense_arg(PyObject* obj, const char* name) {
    if (!obj || obj == Py_None) return std::optional<Sense>{};
    return std::optional<Sense>(MV_TRY(label(extract_sense_value(obj), name)));
}

Result<PyRef> create_constraint_type_object(ConstraintType t) {
    return create_object(ClassId::ConstraintType, t);
}

Result<ConstraintType> extract_constraint_type_value(PyObject* obj) {
    return extract_copy<ConstraintType>(obj, ClassId::ConstraintType);
}

}  // namespace mv::py
