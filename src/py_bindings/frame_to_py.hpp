// Conversions to Python objects, attribute access and calls, and running
// Python text.
#pragma once

#include "py_records/pyref.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "py_bindings/frame_errors.hpp"
#include "utils/result.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Conversions to Python

PyRef to_py(double v);
PyRef to_py_int(int64_t v);
PyRef to_py_uint(uint64_t v);
PyRef to_py(std::string_view s);
PyRef to_py_bool(bool b);
// Checks a Python API result: a null result is std::bad_alloc when memory ran
// out (MemoryError at the entry); any other failure prints the error and panics.
PyRef checked(PyObject* o);

// A list of n items made by item(i) -> Result<PyRef>; a failed allocation is
// the pending MemoryError.
template <class F>
Result<PyRef> build_list(size_t n, F&& item) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return fetch_pyerr();
    for (size_t i = 0; i < n; ++i) {
        PyRef v = MV_TRY(item(i));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
    }
    return list;
}
// A tuple of the given objects (new references taken).
Result<PyRef> build_tuple(std::initializer_list<PyObject*> items);

// obj.name, looked up with the interned name: the interpreter's type attribute
// cache keeps the name object of every entry it fills, so a fresh string per
// lookup on short-lived classes stays alive there.
Result<PyRef> get_attr(PyObject* obj, const char* name);
// obj.name(a, b)
Result<PyRef> call_method(PyObject* obj, const char* name, PyObject* a, PyObject* b);

// Runs Python text in a fresh private namespace (with __builtins__); mode is
// Py_file_input or Py_eval_input. Returns the result or the raised exception.
// namespace_out, when given, receives the namespace the text ran in.
Result<PyRef> run_python_text(const char* code, int mode, PyObject* locals = nullptr, PyRef* namespace_out = nullptr);

}  // namespace mv::py
