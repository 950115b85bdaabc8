// The encoding members of Environment, Expression, ConstraintCollection and
// Model (encode, serialize, decode, deserialize, _decode, __reduce__) and the
// model hash; each class file adds them to its members.
#pragma once

#include <vector>

#include "py_bindings/frame.hpp"

namespace mv::py {

std::vector<PyMethodDef> environment_encoding_methods();
std::vector<PyMethodDef> expression_encoding_methods();
std::vector<PyMethodDef> constraint_collection_encoding_methods();
std::vector<PyMethodDef> model_encoding_methods();
// tp_hash of Model: the model hash as a signed number, -1 given as -2.
Result<int64_t> model_hash(PyObject* self);

}  // namespace mv::py
