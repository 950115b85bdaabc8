// The arithmetic operators of Variable: number slots for the Variable class
// (Py_nb_add, Py_nb_subtract, Py_nb_multiply, Py_nb_power, Py_nb_negative).
#pragma once

#include "py_bindings/frame.hpp"

namespace mv::py {

// Each slot serves both directions: the forward method with the left operand
// as self, and only when that answers NotImplemented the reflected one.
PyObject* variable_nb_add(PyObject* a, PyObject* b);
PyObject* variable_nb_subtract(PyObject* a, PyObject* b);
PyObject* variable_nb_multiply(PyObject* a, PyObject* b);
// No reflected form: a left operand that is not a Variable gives NotImplemented.
PyObject* variable_nb_power(PyObject* a, PyObject* b, PyObject* c);
PyObject* variable_nb_negative(PyObject* a);

}  // namespace mv::py
