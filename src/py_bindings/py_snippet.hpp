// Embedded Python snippets of the translators.
#pragma once

#include <initializer_list>

#include "py_bindings/frame.hpp"

namespace mv::py {

// Compiles and runs the snippet as module text in a fresh private namespace,
// fetches its function of the given name and calls it with the positional
// arguments. Returns the call's result; any Python exception on the way is
// returned unchanged. Nothing is cached.
Result<PyRef> run_extract_snippet(const char* source, const char* function, std::initializer_list<PyObject*> args);

}  // namespace mv::py
