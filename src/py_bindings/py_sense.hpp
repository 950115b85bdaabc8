// Sense and ConstraintType: the two small enumerations of models.
#pragma once

#include "core/model/sense.hpp"
#include "core/specs/specs.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

Result<PyRef> create_sense_object(Sense s);
// A Sense argument's value; anything else is a TypeError naming "Sense".
Result<Sense> extract_sense_value(PyObject* obj);
// Absent or None: none; else as extract_sense_value, labelled with name.
Result<std::optional<Sense>> extract_optional_sense_arg(PyObject* obj, const char* name);

Result<PyRef> create_constraint_type_object(ConstraintType t);
// A ConstraintType argument's value; anything else is a TypeError naming "ConstraintType".
Result<ConstraintType> extract_constraint_type_value(PyObject* obj);

}  // namespace mv::py
