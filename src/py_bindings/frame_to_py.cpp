/*
 * Builds Python objects from C++ values and wraps interpreter calls, with owned results held in
 * PyRef so that early returns release them. Failure takes two routes: the simple value conversions
 * pass through checked, which throws or panics, while attribute access, calls, tuples and running
 * text return the pending exception in their Result.
 */
#include "py_bindings/frame_to_py.hpp"

#include <new>

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Conversions to Python

PyRef checked(PyObject* o) {
    if (!o) {
        // Running out of memory unwinds to the entry, which raises MemoryError.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            // From here the failure travels as a C++ exception, so the Python one must not stay
            // pending.
            PyErr_Clear();
            throw std::bad_alloc();
        }
        PyErr_Print();
        panic("Python API call failed");
    }
    return PyRef::steal(o);
}

Result<PyRef> get_attr(PyObject* obj, const char* name) {
    PyRef n = PyRef::steal(PyUnicode_InternFromString(name));
    if (!n) return fetch_pyerr();
    PyRef v = PyRef::steal(PyObject_GetAttr(obj, n.get()));
    if (!v) return fetch_pyerr();
    return v;
}

Result<PyRef> call_method(PyObject* obj, const char* name, PyObject* a, PyObject* b) {
    PyRef n = PyRef::steal(PyUnicode_InternFromString(name));
    if (!n) return fetch_pyerr();
    // The argument list ends at the first null, so a null b calls the method with a alone.
    PyRef r = PyRef::steal(PyObject_CallMethodObjArgs(obj, n.get(), a, b, nullptr));
    if (!r) return fetch_pyerr();
    return r;
}

Result<PyRef> build_tuple(std::initializer_list<PyObject*> items) {
    PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return fetch_pyerr();
    Py_ssize_t i = 0;
    for (PyObject* o : items) {
        // PyTuple_SET_ITEM takes over a reference, so one is added to leave the caller's own
        // intact. The items must not be null.
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

PyRef to_py(double v) { return checked(PyFloat_FromDouble(v)); }
PyRef to_py_int(int64_t v) { return checked(PyLong_FromLongLong(v)); }
PyRef to_py_uint(uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
PyRef to_py(std::string_view s) {
    PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    // the size a MemoryError names: at least the text and its header
    if (!o) err::note_refused_allocation(sizeof(PyASCIIObject) + s.size() + 1);
    return checked(o);
}
PyRef to_py_bool(bool b) { return PyRef::boolean(b); }

Result<PyRef> run_python_text(const char* code, int mode, PyObject* locals, PyRef* namespace_out) {
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals) return fetch_pyerr();
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return fetch_pyerr();
    PyRef compiled = PyRef::steal(Py_CompileString(code, "<string>", mode));
    if (!compiled) return fetch_pyerr();
    // With separate locals, names assigned at the top level of the text land there and not in
    // globals.
    PyRef r = PyRef::steal(PyEval_EvalCode(compiled.get(), globals.get(), locals ? locals : globals.get()));
    if (!r) return fetch_pyerr();
    // Written on success only; after an error the caller's PyRef is unchanged.
    if (namespace_out) *namespace_out = std::move(globals);
    return r;
}

}  // namespace mv::py
