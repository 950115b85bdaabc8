// Environment: the Python class over a shared environment holder.
#pragma once

#include <optional>

#include "core/environment/environment.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

Result<PyRef> create_environment_object(SharedEnvironment env);
Result<Borrow<SharedEnvironment>> extract_environment_ref(PyObject* obj);
// A copy of the handle.
Result<SharedEnvironment> extract_environment_value(PyObject* obj);
// Absent or None: none; else an exclusive view (TypeError labelled with name).
Result<std::optional<Borrow<SharedEnvironment>>> extract_optional_environment_mut_arg(PyObject* obj, const char* name);

}  // namespace mv::py
