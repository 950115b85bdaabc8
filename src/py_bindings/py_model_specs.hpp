// ModelSpecs: the Python class over a model specs record.
#pragma once

#include "core/specs/specs.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

Result<PyRef> create_model_specs_object(ModelSpecs specs);
// A copy of a ModelSpecs argument's record; anything else is a TypeError naming "ModelSpecs".
Result<ModelSpecs> extract_model_specs_value(PyObject* obj);

}  // namespace mv::py
