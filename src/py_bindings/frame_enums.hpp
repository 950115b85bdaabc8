// Slots shared by the enumeration classes.
#pragma once

#include "py_records/pyref.hpp"

#include <cstdint>

#include "py_bindings/frame_cells.hpp"
#include "py_bindings/frame_extract.hpp"
#include "py_bindings/frame_to_py.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Enumerations

// Slots shared by the enumeration classes (one-byte values): int() gives the
// code; == and != compare with an object of the class or anything the
// interpreter reads as an integer; every other case is NotImplemented.
template <class E, ClassId Id>
Result<PyRef> enum_int(PyObject* self) {
    auto me = MV_TRY(borrow_ref<E>(self, Id));
    return to_py_int(static_cast<int64_t>(*me));
}
template <class E, ClassId Id>
Result<PyRef> enum_compare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return PyRef::not_implemented();
    auto me = borrow_ref<E>(self, Id);
    if (!me.ok()) return PyRef::not_implemented();
    int64_t theirs;
    if (is_instance(other, Id)) {
        auto o = borrow_ref<E>(other, Id);
        if (!o.ok()) return PyRef::not_implemented();
        theirs = static_cast<int64_t>(*o.value());
    } else {
        auto v = extract_i64(other);
        if (!v.ok()) return PyRef::not_implemented();
        theirs = v.value();
    }
    bool equal = static_cast<int64_t>(*me.value()) == theirs;
    return PyRef::boolean(op == Py_EQ ? equal : !equal);
}

}  // namespace mv::py
