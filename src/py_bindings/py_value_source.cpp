// ValueSource: two class attributes, int() and repr; objects compare by identity.
#include "py_bindings/py_value_source.hpp"

namespace mv::py {

namespace {

// The inner call passes the enum value, not a PyObject pointer, so overload resolution picks the
// text function rather than calling this one again.
Result<PyRef> value_source_repr(PyObject* self) {
    auto me = MV_TRY(borrow_ref<ValueSource>(self, ClassId::ValueSource));
    return to_py(value_source_repr(*me));
}

ClassMembers value_source_members() {
    ClassMembers m = ClassMembers::of<ValueSource>();
    m.slots = {
        slot<Py_tp_repr, value_source_repr>(),
        slot<Py_nb_int, enum_int<ValueSource, ClassId::ValueSource>>(),
    };
    // The values are given as callbacks, so building this table creates no Python objects.
    m.class_attrs = {
        {"Raw", [] { return create_value_source_object(ValueSource::Raw); }},
        {"Obj", [] { return create_value_source_object(ValueSource::Obj); }},
    };
    return m;
}

ClassRegistration value_source_reg(ClassId::ValueSource, ClassDoc{}, value_source_members);

}  // namespace

Result<PyRef> create_value_source_object(ValueSource v) { return create_object(ClassId::ValueSource, v); }

Result<ValueSource> extract_value_source_arg(PyObject* obj, const char* name) {
    // Null means the caller left the argument out. None is a real object and goes on to
    // extract_copy.
    if (!obj) return ValueSource::Obj;
    return label(extract_copy<ValueSource>(obj, ClassId::ValueSource), name);
}

}  // namespace mv::py
