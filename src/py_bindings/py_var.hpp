// Variable, Bounds and Unbounded: the Python classes over variable refs and
// bound values.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/environment/environment.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

// The content of a Python Variable: a shared holder of an immutable ref.
using VariableBox = std::shared_ptr<const VariableRef>;

Result<PyRef> create_variable_object(VariableBox var);
Result<PyRef> create_variable_object_of_type(PyTypeObject* type, VariableBox var);
Result<Borrow<VariableBox>> extract_variable_ref(PyObject* obj);
// Shares the holder.
Result<VariableBox> extract_variable_value(PyObject* obj);
// A new holder of one ref.
VariableBox box_variable(VariableRef ref);
// One holder per ref, in order.
std::vector<VariableBox> box_variable_refs(std::vector<VariableRef> refs);
// A Python list of new Variable objects.
Result<PyRef> variables_to_list(std::vector<VariableBox> vars);

Result<PyRef> create_bounds_object(LazyBounds bounds);
Result<LazyBounds> extract_bounds_value(PyObject* obj);
// One bound argument: the class Unbounded or an instance of it gives an
// unbounded side, None a left-out side (nullopt), a number a value.
Result<std::optional<Bound>> extract_bound_input(PyObject* obj);

}  // namespace mv::py
