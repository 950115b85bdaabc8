// The encoding members of Environment, Expression, ConstraintCollection and
// Model (encode, serialize, decode, deserialize, _decode, __reduce__) and the
// model hash; each class file adds them to its members.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "py_bindings/frame.hpp"

namespace mv::py {

std::vector<PyMethodDef> environment_encoding_methods();
std::vector<PyMethodDef> expression_encoding_methods();
std::vector<PyMethodDef> constraint_collection_encoding_methods();
std::vector<PyMethodDef> model_encoding_methods();
// tp_hash of Model: the model hash as a signed number, -1 given as -2.
Result<int64_t> model_hash(PyObject* self);

// What the encoding members of every class share, the Solution's included.
struct EncodeArgs {
    bool compress = true;
    std::optional<int32_t> level;
};
// compress: absent is true, None is false; level: absent and None are 3.
Result<EncodeArgs> encode_args(const ArgSpec& spec, Args args);
// The bytes of a bytes object.
std::span<const uint8_t> bytes_view(PyObject* b);
Result<PyRef> to_py_bytes(const std::string& s);
// (callable, (args...)) for __reduce__: callable is the attribute name of
// cls's type object.
Result<PyRef> reduce_value(ClassId cls, const char* name, std::initializer_list<PyObject*> args);

template <Body F>
PyMethodDef class_method_of(const ArgSpec& spec, const char* text) {
    return class_method<F>(spec.op, signature_doc(spec, "$cls", text));
}

}  // namespace mv::py
