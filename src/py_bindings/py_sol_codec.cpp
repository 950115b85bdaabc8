// Solution as bytes: encode/serialize, decode/deserialize (both message
// versions) and pickling through __reduce__.
#include "py_bindings/py_encoding.hpp"
#include "py_bindings/py_sol.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v1/sol.hpp"

namespace mv::py {

namespace {

Result<Borrow<SharedSolution>> sol_ref(PyObject* self) { return extract_solution_ref(self); }

Result<PyRef> encoded_bytes(PyObject* self, const EncodeArgs& ea) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string out = MV_TRY(encode_solution(*me->lock_read(), ea.compress, ea.level));
        return to_py_bytes(out);
    });
}

const ArgSpec sol_encode_spec{"Solution", "encode", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec sol_serialize_spec{"Solution", "serialize", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec sol_decode_spec{"Solution", "decode", {"data"}, 1};
const ArgSpec sol_deserialize_spec{"Solution", "deserialize", {"data"}, 1};
const ArgSpec sol_reduce_spec{"Solution", "__reduce__", {}, 0};

Result<PyRef> sol_encode(PyObject* self, Args args) {
    return encoded_bytes(self, MV_TRY(encode_args(sol_encode_spec, args)));
}
Result<PyRef> sol_serialize(PyObject* self, Args args) {
    return encoded_bytes(self, MV_TRY(encode_args(sol_serialize_spec, args)));
}

Result<PyRef> decode_with(const ArgSpec& spec, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(spec, args, a));
    PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
    return call_guarded([&]() -> Result<PyRef> {
        return create_solution_object(MV_TRY(decode_solution_bytes(bytes_view(data.get()))));
    });
}
Result<PyRef> sol_decode(PyObject*, Args args) { return decode_with(sol_decode_spec, args); }
Result<PyRef> sol_deserialize(PyObject*, Args args) { return decode_with(sol_deserialize_spec, args); }

// (Solution.decode, (bytes,)): the callable is the class's own attribute.
Result<PyRef> sol_reduce(PyObject* self, Args args) {
    MV_TRY(parse_args(sol_reduce_spec, args, nullptr));
    PyRef data = MV_TRY(encoded_bytes(self, EncodeArgs{true, kDefaultCompressionLevel}));
    return reduce_value(ClassId::Solution, "decode", {data.get()});
}

constexpr const char* kEncodeDoc =
    "Serialize the solution into a compact binary format.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output. Default is True.\n"
    "level : int, optional\n    Compression level (0\u20139). Default is 3.\n\n"
    "Returns\n-------\nbytes\n    Encoded model representation.\n\n"
    "Raises\n------\nIOError\n    If serialization fails.";
constexpr const char* kSerializeDoc = "Alias for `encode()`.";
constexpr const char* kDecodeDoc =
    "Reconstruct a solution object from binary data.\n\n"
    "Parameters\n----------\ndata : bytes\n    Serialized model blob created by `encode()`.\n\n"
    "Returns\n-------\nSolution\n    The reconstructed solution.\n\n"
    "Raises\n------\nDecodeError\n    If decoding fails due to corruption or incompatibility.";
constexpr const char* kDeserializeDoc = "Alias for `decode()`.\n\nSee `decode()` for full documentation.";

}  // namespace

void add_solution_codec(ClassMembers& m) {
    m.methods.insert(m.methods.end(), {
        method<sol_encode>(sol_encode_spec, kEncodeDoc),
        method<sol_serialize>(sol_serialize_spec, kSerializeDoc),
        class_method_of<sol_decode>(sol_decode_spec, kDecodeDoc),
        class_method_of<sol_deserialize>(sol_deserialize_spec, kDeserializeDoc),
        method<sol_reduce>(sol_reduce_spec),
    });
}

}  // namespace mv::py
