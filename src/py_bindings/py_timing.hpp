// Timer and Timing: runtimes of algorithms.
#pragma once

#include "core/solution/timing.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

Result<PyRef> create_timing_object(Timing t);
// A copy of a Timing argument's value.
Result<Timing> extract_timing_value(PyObject* obj);
// Absent or None: none; else a copy, labelled with name.
Result<std::optional<Timing>> extract_optional_timing_arg(PyObject* obj, const char* name);

}  // namespace mv::py
