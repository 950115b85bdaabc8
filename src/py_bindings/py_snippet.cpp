/*
 * Runs Python source text in a namespace of its own and calls one function from it.
 */
#include "py_bindings/py_snippet.hpp"

#include <string>
#include <vector>

namespace mv::py {

Result<PyRef> run_extract_snippet(const char* source, const char* function, std::initializer_list<PyObject*> args) {
    PyRef ns;
    MV_TRY(run_python_text(source, Py_file_input, nullptr, &ns));
    PyObject* f = PyDict_GetItemString(ns.get(), function);  // borrowed
    if (!f) return err::plain(ExcClass::AttributeError, std::string("snippet has no attribute '") + function + "'");
    // The dict owns f, so fn takes its own reference before ns is dropped; in the other order f
    // could dangle.
    PyRef fn = PyRef::borrow(f);
    ns = PyRef();
    std::vector<PyObject*> argv(args);
    PyRef r = PyRef::steal(PyObject_Vectorcall(fn.get(), argv.data(), argv.size(), nullptr));
    if (!r) return fetch_pyerr();
    return r;
}

}  // namespace mv::py
