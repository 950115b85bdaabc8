// ValueSource: which value column the solution statistics read.
#pragma once

#include "py_bindings/frame.hpp"
#include "core/solution/value_source.hpp"

namespace mv::py {

Result<PyRef> create_value_source_object(ValueSource v);
// Absent: Obj; else a ValueSource object (None is refused), labelled with name.
Result<ValueSource> extract_value_source_arg(PyObject* obj, const char* name);

}  // namespace mv::py
