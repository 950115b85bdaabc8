// Vtype: the enumeration of variable types.
#include "py_bindings/py_vtype.hpp"

#include <string>

namespace mv::py {

namespace {

// Panics for Ghost; the check and the conversion to a Python string both run inside call_guarded.
Result<PyRef> vtype_name_body(PyObject* self) {
    auto me = MV_TRY(borrow_ref<Vtype>(self, ClassId::Vtype));
    return call_guarded([&]() -> Result<PyRef> {
        if (*me == Vtype::Ghost) panic("you should not be able to interact with __Ghost variables in Python.");
        return to_py(vtype_name(*me));
    });
}

// Gives the same string as name, not a number, and goes through vtype_name_body, so Ghost panics
// here too.
Result<PyRef> vtype_value(PyObject* self) {
    return call_guarded([&] { return vtype_name_body(self); });
}

// Serves both repr and str. Without the Ghost check of name, a Ghost object can still be printed.
Result<PyRef> vtype_str(PyObject* self) {
    auto me = MV_TRY(borrow_ref<Vtype>(self, ClassId::Vtype));
    return call_guarded([&]() -> Result<PyRef> { return to_py(vtype_name(*me)); });
}

ClassMembers vtype_members() {
    ClassMembers m = ClassMembers::of<Vtype>();
    m.getsets = {getter<vtype_name_body>("name"), getter<vtype_value>("value")};
    m.slots = {
        slot<Py_tp_repr, vtype_str>(),
        slot<Py_tp_str, vtype_str>(),
        slot<Py_nb_int, enum_int<Vtype, ClassId::Vtype>>(),
        slot<Py_tp_richcompare, enum_compare<Vtype, ClassId::Vtype>>(),
    };
    // The attributes are given c_str() pointers, so the strings are static and outlive this call.
    // An enumerator's value is its index into names: a new one needs a larger array as well as a
    // place in this list.
    for (Vtype v : {Vtype::Binary, Vtype::Spin, Vtype::Integer, Vtype::Real, Vtype::Ghost}) {
        static std::string names[5];
        names[static_cast<int>(v)] = std::string(vtype_name(v));
        // Captured by value, as the loop variable may be gone when the lambda runs.
        m.class_attrs.push_back({names[static_cast<int>(v)].c_str(), [v] { return create_vtype_object(v); }});
    }
    return m;
}

ClassRegistration reg(ClassId::Vtype, {.doc = R"doc(Enumeration of variable types supported by the optimization system.

Each variable of an environment has one of the types ``Binary`` (0 or 1),
``Spin`` (-1 or +1), ``Integer`` or ``Real``.

Examples
--------
>>> from morvane import Vtype
>>> Vtype.Binary
Binary
>>> int(Vtype.Real)
3)doc"}, vtype_members);

}  // namespace

Result<PyRef> create_vtype_object(Vtype v) { return create_object(ClassId::Vtype, v); }

Result<Vtype> extract_vtype_value(PyObject* obj) { return extract_copy<Vtype>(obj, ClassId::Vtype); }

}  // namespace mv::py
