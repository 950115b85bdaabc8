// Adapters that let the pass engine run Python objects: a Pipeline object
// as pipeline operations and a callable as an if-else condition (passes
// written in Python go through py_pass_entry).
#pragma once

#include <memory>

#include "py_bindings/py_transformations.hpp"

namespace mv::py {

// The pipeline operations over a Python Pipeline object: each reads a
// snapshot of the object's current value.
std::unique_ptr<PipelineOps> make_py_pipeline_adapter(PyObject* o);
// The Pipeline object behind operations made by make_py_pipeline_adapter;
// nullptr for any other operations.
PyObject* py_pipeline_object(const PipelineOps& ops);
// A Python callable called with a copy of the cache; it must return a Python
// or NumPy bool.
std::shared_ptr<const IfElseCondition> make_py_condition(PyObject* f);

}  // namespace mv::py
