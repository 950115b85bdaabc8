// The encoding members (encode, serialize, decode, deserialize, _decode,
// __reduce__) of the classes stored as bytes: one set of bodies over a small
// codec description per class. Each class file names the members in its own
// table:
//
//   using Codec = CodecMethods<EnvironmentCodec>;
//   m.methods = {..., Codec::encode_method(kEncodeDoc), Codec::reduce_method()};
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "py_bindings/frame.hpp"
#include "py_bindings/py_constr.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_model.hpp"
#include "py_bindings/py_sol.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versionizable.hpp"

namespace mv::py {

struct EncodeArgs {
    bool compress = true;
    std::optional<int32_t> level;
};
// compress: absent is true, None is false; level: absent and None are 3.
Result<EncodeArgs> encode_args(const ArgSpec& spec, Args args);
// The bytes of a bytes object.
std::span<const uint8_t> bytes_view(PyObject* b);
Result<PyRef> to_py_bytes(const std::string& s);
// A bytes object of the size an encoder asks for, which it writes in place.
class BytesRoom final : public ImageRoom {
public:
    uint8_t* room(size_t n) override;
    PyRef bytes;  // null until room() has given one
};
// (callable, (args...)) for __reduce__: callable is the attribute name of
// cls's type object.
Result<PyRef> reduce_value(ClassId cls, const char* name, std::initializer_list<PyObject*> args);
// The environment written beside a pickled object.
Result<SharedEnvironment> decode_pickled_environment(std::span<const uint8_t> data);

template <Body F>
PyMethodDef class_method_of(const ArgSpec& spec, const char* text) {
    return class_method<F>(spec.op, signature_doc(spec, "$cls", text));
}

// What a class's codec members need from it. A class decoded on a given
// environment (kOnEnvironment) takes `env` in decode, and is pickled beside
// its environment through _decode; the others are pickled through decode.
//   kId                                the class
//   self(obj) -> borrow of its value
//   encode(value, EncodeArgs[, ImageRoom*]) -> bytes (or written into the room)
//   decode(bytes[, env]) -> new object
//   pickle(value) -> (bytes, environment bytes)   (kOnEnvironment only)
struct EnvironmentCodec {
    static constexpr ClassId kId = ClassId::Environment;
    static constexpr bool kOnEnvironment = false;
    static Result<Borrow<SharedEnvironment>> self(PyObject* obj) { return extract_environment_ref(obj); }
    static Result<std::string> encode(const SharedEnvironment& env, const EncodeArgs& ea);
    static Result<PyRef> decode(std::span<const uint8_t> data);
};

struct ExpressionCodec {
    static constexpr ClassId kId = ClassId::Expression;
    static constexpr bool kOnEnvironment = true;
    static Result<Borrow<ExpressionHolder>> self(PyObject* obj) { return extract_expression_ref(obj); }
    static Result<std::string> encode(const ExpressionHolder& h, const EncodeArgs& ea, ImageRoom* into = nullptr);
    static Result<PyRef> decode(std::span<const uint8_t> data, SharedEnvironment env);
    static Result<std::pair<std::string, std::string>> pickle(const ExpressionHolder& h);
};

struct ConstraintCollectionCodec {
    static constexpr ClassId kId = ClassId::ConstraintCollection;
    static constexpr bool kOnEnvironment = true;
    static Result<Borrow<ConstraintCollectionHolder>> self(PyObject* obj) {
        return extract_constraint_collection_ref(obj);
    }
    static Result<std::string> encode(const ConstraintCollectionHolder& h, const EncodeArgs& ea,
                                      ImageRoom* into = nullptr);
    static Result<PyRef> decode(std::span<const uint8_t> data, SharedEnvironment env);
    static Result<std::pair<std::string, std::string>> pickle(const ConstraintCollectionHolder& h);
};

struct ModelCodec {
    static constexpr ClassId kId = ClassId::Model;
    static constexpr bool kOnEnvironment = false;
    static Result<Borrow<ModelValue>> self(PyObject* obj) { return extract_model_ref(obj); }
    static Result<std::string> encode(const ModelValue& m, const EncodeArgs& ea, ImageRoom* into = nullptr);
    static Result<PyRef> decode(std::span<const uint8_t> data);
};

// Defined in py_sol_codec.cpp.
struct SolutionCodec {
    static constexpr ClassId kId = ClassId::Solution;
    static constexpr bool kOnEnvironment = false;
    static Result<Borrow<SharedSolution>> self(PyObject* obj) { return extract_solution_ref(obj); }
    static Result<std::string> encode(const SharedSolution& s, const EncodeArgs& ea);
    static Result<PyRef> decode(std::span<const uint8_t> data);
};

template <class T>
struct CodecMethods {
    static constexpr const char* kName = class_info(T::kId).name;

    static const ArgSpec& encode_spec() {
        static const ArgSpec s{kName, "encode", {"compress", "level"}, 0, {"True", "3"}};
        return s;
    }
    static const ArgSpec& serialize_spec() {
        static const ArgSpec s{kName, "serialize", {"compress", "level"}, 0, {"True", "3"}};
        return s;
    }
    static const ArgSpec& decode_spec() {
        static const ArgSpec s = data_spec("decode");
        return s;
    }
    static const ArgSpec& deserialize_spec() {
        static const ArgSpec s = data_spec("deserialize");
        return s;
    }
    static const ArgSpec& pickle_decode_spec() {
        static const ArgSpec s{kName, "_decode", {"data", "env_data"}, 2};
        return s;
    }
    static const ArgSpec& reduce_spec() {
        static const ArgSpec s{kName, "__reduce__", {}, 0};
        return s;
    }

    static Result<PyRef> encode(PyObject* self, Args args) { return encode_with(encode_spec(), self, args); }
    static Result<PyRef> serialize(PyObject* self, Args args) { return encode_with(serialize_spec(), self, args); }
    static Result<PyRef> decode(PyObject*, Args args) { return decode_with(decode_spec(), args); }
    static Result<PyRef> deserialize(PyObject*, Args args) { return decode_with(deserialize_spec(), args); }

    // _decode(data, env_data): the environment is decoded first.
    static Result<PyRef> pickle_decode(PyObject*, Args args) {
        PyObject* a[2];
        MV_TRY(parse_args(pickle_decode_spec(), args, a));
        PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
        PyRef env_data = MV_TRY(label(extract_bytes(a[1]), "env_data"));
        return call_guarded([&]() -> Result<PyRef> {
            SharedEnvironment env = MV_TRY(decode_pickled_environment(bytes_view(env_data.get())));
            return T::decode(bytes_view(data.get()), std::move(env));
        });
    }

    static Result<PyRef> reduce(PyObject* self, Args args) {
        MV_TRY(parse_args(reduce_spec(), args, nullptr));
        auto me = MV_TRY(T::self(self));
        if constexpr (T::kOnEnvironment) {
            std::pair<PyRef, PyRef> parts = MV_TRY(call_guarded([&]() -> Result<std::pair<PyRef, PyRef>> {
                std::pair<std::string, std::string> bytes = MV_TRY(T::pickle(*me));
                return std::pair<PyRef, PyRef>(MV_TRY(to_py_bytes(bytes.first)), MV_TRY(to_py_bytes(bytes.second)));
            }));
            return reduce_value(T::kId, "_decode", {parts.first.get(), parts.second.get()});
        } else {
            PyRef data = MV_TRY(call_guarded(
                [&]() -> Result<PyRef> { return encode_bytes(*me, EncodeArgs{true, kDefaultCompressionLevel}); }));
            return reduce_value(T::kId, "decode", {data.get()});
        }
    }

    // The rows of a member table.
    static PyMethodDef encode_method(const char* doc) { return method<encode>(encode_spec(), doc); }
    static PyMethodDef serialize_method(const char* doc) { return method<serialize>(serialize_spec(), doc); }
    static PyMethodDef decode_method(const char* doc) { return class_method_of<decode>(decode_spec(), doc); }
    static PyMethodDef deserialize_method(const char* doc) {
        return class_method_of<deserialize>(deserialize_spec(), doc);
    }
    static PyMethodDef pickle_decode_method(const char* doc) {
        static_assert(T::kOnEnvironment);
        return class_method_of<pickle_decode>(pickle_decode_spec(), doc);
    }
    static PyMethodDef reduce_method() { return method<reduce>(reduce_spec()); }

private:
    static ArgSpec data_spec(const char* op) {
        if constexpr (T::kOnEnvironment) return ArgSpec{kName, op, {"data", "env"}, 2};
        else return ArgSpec{kName, op, {"data"}, 1};
    }

    static Result<PyRef> encode_with(const ArgSpec& spec, PyObject* self, Args args) {
        EncodeArgs ea = MV_TRY(encode_args(spec, args));
        auto me = MV_TRY(T::self(self));
        return call_guarded([&]() -> Result<PyRef> { return encode_bytes(*me, ea); });
    }

    template <class V>
    static Result<PyRef> encode_bytes(const V& me, const EncodeArgs& ea) {
        if constexpr (requires(BytesRoom& r) { T::encode(me, ea, &r); }) {
            // the encoding is written into the bytes object itself
            BytesRoom r;
            std::string s = MV_TRY(T::encode(me, ea, &r));
            if (r.bytes) return std::move(r.bytes);
            return to_py_bytes(s);
        } else {
            return to_py_bytes(MV_TRY(T::encode(me, ea)));
        }
    }

    static Result<PyRef> decode_with(const ArgSpec& spec, Args args) {
        if constexpr (T::kOnEnvironment) {
            PyObject* a[2];
            MV_TRY(parse_args(spec, args, a));
            PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
            SharedEnvironment env = MV_TRY(label(extract_environment_value(a[1]), "env"));
            return call_guarded([&]() -> Result<PyRef> { return T::decode(bytes_view(data.get()), env); });
        } else {
            PyObject* a[1];
            MV_TRY(parse_args(spec, args, a));
            PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
            return call_guarded([&]() -> Result<PyRef> { return T::decode(bytes_view(data.get())); });
        }
    }
};

// The docs shared by the codec members.
inline constexpr const char* kSerializeAliasDoc = "Alias for `encode()`.\n\nSee `encode()` for full usage details.";
inline constexpr const char* kDeserializeAliasDoc = "Alias for `decode()`.\n\nSee `decode()` for full usage details.";
inline constexpr const char* kPickleDecodeDoc =
    "Rebuild an object pickled with `__reduce__` from its bytes and its environment's.";

}  // namespace mv::py
