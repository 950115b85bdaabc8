// Variable, Bounds and Unbounded: the Python classes over variable refs and
// bound values.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/environment/environment.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

// The content of a Python Variable: its ref, held inline and never changed
// once the object is made. Reads through * and ->, as through a pointer.
class VariableBox {
public:
    VariableBox() = default;
    explicit VariableBox(VariableRef ref) noexcept : ref_(std::move(ref)) {}
    const VariableRef& operator*() const noexcept { return ref_; }
    const VariableRef* operator->() const noexcept { return &ref_; }
    explicit operator bool() const noexcept { return static_cast<bool>(ref_.env); }
    // The id of an object being made, set once its variable exists.
    void set_id(VarId id) noexcept { ref_.id = id; }

private:
    VariableRef ref_;
};

Result<PyRef> create_variable_object(VariableBox var);
Result<PyRef> create_variable_object_of_type(PyTypeObject* type, VariableBox var);
Result<Borrow<VariableBox>> extract_variable_ref(PyObject* obj);
// A copy of the ref.
Result<VariableBox> extract_variable_value(PyObject* obj);
// The box of one ref.
VariableBox box_variable(VariableRef ref);
// One box per ref, in order.
std::vector<VariableBox> box_variable_refs(std::vector<VariableRef> refs);
// A Python list of new Variable objects.
Result<PyRef> variables_to_list(std::vector<VariableBox> vars);

Result<PyRef> create_bounds_object(LazyBounds bounds);
Result<LazyBounds> extract_bounds_value(PyObject* obj);
// One bound argument: the class Unbounded or an instance of it gives an
// unbounded side, None a left-out side (nullopt), a number a value.
Result<std::optional<Bound>> extract_bound_input(PyObject* obj);

}  // namespace mv::py
