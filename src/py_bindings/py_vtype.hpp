#pragma once

#include "core/variable/vtype.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

Result<PyRef> create_vtype_object(Vtype v);
// A Vtype argument's value; anything else is a TypeError naming "Vtype".
Result<Vtype> extract_vtype_value(PyObject* obj);

}  // namespace mv::py
