// The arithmetic operators of Variable: slot bodies for the Variable class
// (Py_nb_add, Py_nb_subtract, Py_nb_multiply, Py_nb_power, Py_nb_negative).
#pragma once

#include "py_bindings/frame.hpp"

namespace mv::py {

// Each serves both directions: the forward method with the left operand as
// self, and only when that answers NotImplemented the reflected one. Ready
// slot functions (their own entry routine).
PyObject* variable_add_slot(PyObject* a, PyObject* b);
PyObject* variable_sub_slot(PyObject* a, PyObject* b);
PyObject* variable_mul_slot(PyObject* a, PyObject* b);
// No reflected form: a left operand that is not a Variable gives NotImplemented.
Result<PyRef> variable_pow_slot(PyObject* a, PyObject* b, PyObject* c);
Result<PyRef> variable_neg(PyObject* a);

}  // namespace mv::py
