// Binary encoding of environments, expressions, constraint collections and
// models: encode/serialize, decode/deserialize, _decode, pickling through
// __reduce__, and hash(Model).
#include "py_bindings/py_encoding.hpp"

#include <string>

#include "core/model/model_view.hpp"
#include "hashing/model_hash.hpp"
#include "py_bindings/py_constr.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_model.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/constraint.hpp"
#include "serialization/versions/v0/environment.hpp"
#include "serialization/versions/v0/expression.hpp"
#include "serialization/versions/v0/model.hpp"

namespace mv::py {

// --- arguments (shared with the Solution codec)

// compress: absent is true, None is false; level: absent and None are 3.
Result<EncodeArgs> encode_args(const ArgSpec& spec, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(spec, args, a));
    EncodeArgs out;
    if (a[0]) out.compress = a[0] == Py_None ? false : MV_TRY(label(extract_bool(a[0]), "compress"));
    if (a[1] && a[1] != Py_None) out.level = MV_TRY(label(extract_i32(a[1]), "level"));
    return out;
}

std::span<const uint8_t> bytes_view(PyObject* b) {
    return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(b)), static_cast<size_t>(PyBytes_GET_SIZE(b))};
}

Result<PyRef> to_py_bytes(const std::string& s) {
    PyRef b = PyRef::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    if (!b) return fetch_pyerr();
    return b;
}

namespace {

// The class attribute name of cls's type (decode or _decode): the callable
// of __reduce__, found on the module's own type object.
Result<PyRef> class_callable(ClassId cls, const char* name) {
    PyTypeObject* type = MV_TRY(type_object(cls));
    return get_attr(reinterpret_cast<PyObject*>(type), name);
}

}  // namespace

// (callable, (args...))
Result<PyRef> reduce_value(ClassId cls, const char* name, std::initializer_list<PyObject*> args) {
    PyRef f = MV_TRY(class_callable(cls, name));
    PyRef tuple = MV_TRY(build_tuple(args));
    return build_tuple({f.get(), tuple.get()});
}

namespace {

// --- Environment

const ArgSpec env_encode_spec{"Environment", "encode", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec env_serialize_spec{"Environment", "serialize", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec env_decode_spec{"Environment", "decode", {"data"}, 1};
const ArgSpec env_deserialize_spec{"Environment", "deserialize", {"data"}, 1};
const ArgSpec env_reduce_spec{"Environment", "__reduce__", {}, 0};

Result<PyRef> env_encode_with(const ArgSpec& spec, PyObject* self, Args args) {
    EncodeArgs ea = MV_TRY(encode_args(spec, args));
    auto me = MV_TRY(extract_environment_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string out = MV_TRY(encode_environment(*me, ea.compress, ea.level));
        return to_py_bytes(out);
    });
}
Result<PyRef> env_encode(PyObject* self, Args args) { return env_encode_with(env_encode_spec, self, args); }
Result<PyRef> env_serialize(PyObject* self, Args args) { return env_encode_with(env_serialize_spec, self, args); }

Result<PyRef> env_decode_with(const ArgSpec& spec, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(spec, args, a));
    PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
    return call_guarded([&]() -> Result<PyRef> {
        SharedEnvironment env = MV_TRY(decode_environment_bytes(bytes_view(data.get())));
        return create_environment_object(std::move(env));
    });
}
Result<PyRef> env_decode(PyObject*, Args args) { return env_decode_with(env_decode_spec, args); }
Result<PyRef> env_deserialize(PyObject*, Args args) { return env_decode_with(env_deserialize_spec, args); }

Result<PyRef> env_reduce(PyObject* self, Args args) {
    MV_TRY(parse_args(env_reduce_spec, args, nullptr));
    auto me = MV_TRY(extract_environment_ref(self));
    PyRef data = MV_TRY(call_guarded([&]() -> Result<PyRef> {
        return to_py_bytes(MV_TRY(encode_environment(*me, true, kDefaultCompressionLevel)));
    }));
    return reduce_value(ClassId::Environment, "decode", {data.get()});
}

// --- Expression

const ArgSpec expr_encode_spec{"Expression", "encode", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec expr_serialize_spec{"Expression", "serialize", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec expr_decode_spec{"Expression", "decode", {"data", "env"}, 2};
const ArgSpec expr_deserialize_spec{"Expression", "deserialize", {"data", "env"}, 2};
const ArgSpec expr__decode_spec{"Expression", "_decode", {"data", "env_data"}, 2};
const ArgSpec expr_reduce_spec{"Expression", "__reduce__", {}, 0};

Result<PyRef> expr_encode_with(const ArgSpec& spec, PyObject* self, Args args) {
    EncodeArgs ea = MV_TRY(encode_args(spec, args));
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string out = MV_TRY(read_view(*me, [&](const Expression& e) { return encode_expression(e, ea.compress, ea.level); }));
        return to_py_bytes(out);
    });
}
Result<PyRef> expr_encode(PyObject* self, Args args) { return expr_encode_with(expr_encode_spec, self, args); }
Result<PyRef> expr_serialize(PyObject* self, Args args) { return expr_encode_with(expr_serialize_spec, self, args); }

Result<PyRef> expr_decode_with(const ArgSpec& spec, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(spec, args, a));
    PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
    SharedEnvironment env = MV_TRY(label(extract_environment_value(a[1]), "env"));
    return call_guarded([&]() -> Result<PyRef> {
        Expression e = MV_TRY(decode_expression_bytes(bytes_view(data.get()), env));
        return create_expression_object(std::move(e));
    });
}
Result<PyRef> expr_decode(PyObject*, Args args) { return expr_decode_with(expr_decode_spec, args); }
Result<PyRef> expr_deserialize(PyObject*, Args args) { return expr_decode_with(expr_deserialize_spec, args); }

Result<PyRef> expr__decode(PyObject*, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(expr__decode_spec, args, a));
    PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
    PyRef env_data = MV_TRY(label(extract_bytes(a[1]), "env_data"));
    return call_guarded([&]() -> Result<PyRef> {
        SharedEnvironment env = MV_TRY(decode_environment_bytes(bytes_view(env_data.get())));
        Expression e = MV_TRY(decode_expression_bytes(bytes_view(data.get()), std::move(env)));
        return create_expression_object(std::move(e));
    });
}

Result<PyRef> expr_reduce(PyObject* self, Args args) {
    MV_TRY(parse_args(expr_reduce_spec, args, nullptr));
    auto me = MV_TRY(extract_expression_ref(self));
    std::pair<PyRef, PyRef> parts = MV_TRY(call_guarded([&]() -> Result<std::pair<PyRef, PyRef>> {
        // the expression's own environment is written beside it; a view whose
        // objective lives elsewhere than its model's environment is refused
        SharedEnvironment env = expression_holder_environment(*me);
        std::string data = MV_TRY(read_view(*me, [&](const Expression& e) -> Result<std::string> {
            if (!e.env.same(env) && !same_env_id(e.env, env)) return err::variables_from_different_envs();
            return encode_expression(e, true, kDefaultCompressionLevel);
        }));
        std::string env_data = MV_TRY(encode_environment(env, true, kDefaultCompressionLevel));
        return std::pair<PyRef, PyRef>(MV_TRY(to_py_bytes(data)), MV_TRY(to_py_bytes(env_data)));
    }));
    return reduce_value(ClassId::Expression, "_decode", {parts.first.get(), parts.second.get()});
}

// --- ConstraintCollection

const ArgSpec cc_encode_spec{"ConstraintCollection", "encode", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec cc_serialize_spec{"ConstraintCollection", "serialize", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec cc_decode_spec{"ConstraintCollection", "decode", {"data", "env"}, 2};
const ArgSpec cc_deserialize_spec{"ConstraintCollection", "deserialize", {"data", "env"}, 2};
const ArgSpec cc__decode_spec{"ConstraintCollection", "_decode", {"data", "env_data"}, 2};
const ArgSpec cc_reduce_spec{"ConstraintCollection", "__reduce__", {}, 0};

Result<PyRef> cc_encode_with(const ArgSpec& spec, PyObject* self, Args args) {
    EncodeArgs ea = MV_TRY(encode_args(spec, args));
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string out = MV_TRY(read_view(
            *me, [&](const ConstraintCollection& cs) { return encode_constraint_collection(cs, ea.compress, ea.level); }));
        return to_py_bytes(out);
    });
}
Result<PyRef> cc_encode(PyObject* self, Args args) { return cc_encode_with(cc_encode_spec, self, args); }
Result<PyRef> cc_serialize(PyObject* self, Args args) { return cc_encode_with(cc_serialize_spec, self, args); }

Result<PyRef> cc_decode_with(const ArgSpec& spec, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(spec, args, a));
    PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
    SharedEnvironment env = MV_TRY(label(extract_environment_value(a[1]), "env"));
    return call_guarded([&]() -> Result<PyRef> {
        ConstraintCollection cs = MV_TRY(decode_constraint_collection_bytes(bytes_view(data.get()), env));
        return create_constraint_collection_object(ConstraintCollectionHolder(std::move(cs)));
    });
}
Result<PyRef> cc_decode(PyObject*, Args args) { return cc_decode_with(cc_decode_spec, args); }
Result<PyRef> cc_deserialize(PyObject*, Args args) { return cc_decode_with(cc_deserialize_spec, args); }

Result<PyRef> cc__decode(PyObject*, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(cc__decode_spec, args, a));
    PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
    PyRef env_data = MV_TRY(label(extract_bytes(a[1]), "env_data"));
    return call_guarded([&]() -> Result<PyRef> {
        SharedEnvironment env = MV_TRY(decode_environment_bytes(bytes_view(env_data.get())));
        ConstraintCollection cs = MV_TRY(decode_constraint_collection_bytes(bytes_view(data.get()), env));
        return create_constraint_collection_object(ConstraintCollectionHolder(std::move(cs)));
    });
}

Result<PyRef> cc_reduce(PyObject* self, Args args) {
    MV_TRY(parse_args(cc_reduce_spec, args, nullptr));
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    std::pair<PyRef, PyRef> parts = MV_TRY(call_guarded([&]() -> Result<std::pair<PyRef, PyRef>> {
        // The environment sent along: a view's model environment, else the first
        // left side's, else a new empty one. Every left side must be on it.
        std::optional<SharedEnvironment> env;
        if (const SharedModel* m = viewed_model(*me)) env = m->lock_read()->environment;
        std::string data = MV_TRY(read_view(*me, [&](const ConstraintCollection& cs) -> Result<std::string> {
            if (env)
                MV_TRY(check_constraints_environment(cs, *env));
            else
                env = MV_TRY(constraints_environment(cs));
            return encode_constraint_collection(cs, true, kDefaultCompressionLevel);
        }));
        if (!env) env = new_environment();
        std::string env_data = MV_TRY(encode_environment(*env, true, kDefaultCompressionLevel));
        return std::pair<PyRef, PyRef>(MV_TRY(to_py_bytes(data)), MV_TRY(to_py_bytes(env_data)));
    }));
    return reduce_value(ClassId::ConstraintCollection, "_decode", {parts.first.get(), parts.second.get()});
}

// --- Model

const ArgSpec model_encode_spec{"Model", "encode", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec model_serialize_spec{"Model", "serialize", {"compress", "level"}, 0, {"True", "3"}};
const ArgSpec model_decode_spec{"Model", "decode", {"data"}, 1};
const ArgSpec model_deserialize_spec{"Model", "deserialize", {"data"}, 1};
const ArgSpec model_reduce_spec{"Model", "__reduce__", {}, 0};

Result<PyRef> model_encode_with(const ArgSpec& spec, PyObject* self, Args args) {
    EncodeArgs ea = MV_TRY(encode_args(spec, args));
    auto me = MV_TRY(extract_model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string out;
        {
            auto g = me->model.lock_read();
            out = MV_TRY(encode_model(*g, ea.compress, ea.level));
        }
        return to_py_bytes(out);
    });
}
Result<PyRef> model_encode(PyObject* self, Args args) { return model_encode_with(model_encode_spec, self, args); }
Result<PyRef> model_serialize(PyObject* self, Args args) { return model_encode_with(model_serialize_spec, self, args); }

Result<PyRef> model_decode_with(const ArgSpec& spec, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(spec, args, a));
    PyRef data = MV_TRY(label(extract_bytes(a[0]), "data"));
    return call_guarded([&]() -> Result<PyRef> {
        Model m = MV_TRY(decode_model_bytes(bytes_view(data.get())));
        return create_model_object(new_model_value(std::move(m)));
    });
}
Result<PyRef> model_decode(PyObject*, Args args) { return model_decode_with(model_decode_spec, args); }
Result<PyRef> model_deserialize(PyObject*, Args args) { return model_decode_with(model_deserialize_spec, args); }

Result<PyRef> model_reduce(PyObject* self, Args args) {
    MV_TRY(parse_args(model_reduce_spec, args, nullptr));
    auto me = MV_TRY(extract_model_ref(self));
    PyRef data = MV_TRY(call_guarded([&]() -> Result<PyRef> {
        std::string out;
        {
            auto g = me->model.lock_read();
            out = MV_TRY(encode_model(*g, true, kDefaultCompressionLevel));
        }
        return to_py_bytes(out);
    }));
    return reduce_value(ClassId::Model, "decode", {data.get()});
}

// --- docs

constexpr const char* kEnvEncodeDoc =
    "Serialize the environment into a compact binary format.\n\n"
    "This is the preferred method for persisting an environment's state.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output, by default True.\n"
    "level : int, optional\n    The zstd compression level, by default 3.\n\n"
    "Returns\n-------\nbytes\n    The encoded environment.";
constexpr const char* kEnvDecodeDoc =
    "Reconstruct an environment from bytes made by `Environment.encode()`.\n\n"
    "The result is a new environment with the same variables and a new id.\n\n"
    "Parameters\n----------\ndata : bytes\n    The encoded environment.\n\n"
    "Returns\n-------\nEnvironment\n    The decoded environment.";
constexpr const char* kExprEncodeDoc =
    "Serialize the expression into a compact binary format.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output, by default True.\n"
    "level : int, optional\n    The zstd compression level, by default 3.\n\n"
    "Returns\n-------\nbytes\n    The encoded expression.";
constexpr const char* kExprDecodeDoc =
    "Reconstruct an expression from bytes made by `Expression.encode()`, on the given environment.\n\n"
    "Parameters\n----------\ndata : bytes\n    The encoded expression.\nenv : Environment\n"
    "    The environment whose variables the expression's ids name.\n\n"
    "Returns\n-------\nExpression\n    The decoded expression.";
constexpr const char* kCcEncodeDoc = "Serialize the constraint collection to a binary blob.";
constexpr const char* kCcDecodeDoc =
    "Reconstruct a constraint collection from bytes made by `ConstraintCollection.encode()`, on the given "
    "environment.";
constexpr const char* kModelEncodeDoc =
    "Serialize the model into a compact binary format.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output, by default True.\n"
    "level : int, optional\n    The zstd compression level, by default 3.\n\n"
    "Returns\n-------\nbytes\n    The encoded model (metadata is not encoded).";
constexpr const char* kModelDecodeDoc =
    "Reconstruct a model from bytes made by `Model.encode()`.\n\n"
    "Parameters\n----------\ndata : bytes\n    The encoded model.\n\n"
    "Returns\n-------\nModel\n    The decoded model, on a new environment, with empty metadata.";
constexpr const char* kSerializeDoc = "Alias for `encode()`.\n\nSee `encode()` for full usage details.";
constexpr const char* kDeserializeDoc = "Alias for `decode()`.\n\nSee `decode()` for full usage details.";
constexpr const char* kPickleDecodeDoc = "Rebuild an object pickled with `__reduce__` from its bytes and its environment's.";

}  // namespace

std::vector<PyMethodDef> environment_encoding_methods() {
    return {
        method<env_encode>(env_encode_spec, kEnvEncodeDoc),
        method<env_serialize>(env_serialize_spec, kSerializeDoc),
        class_method_of<env_decode>(env_decode_spec, kEnvDecodeDoc),
        class_method_of<env_deserialize>(env_deserialize_spec, kDeserializeDoc),
        method<env_reduce>(env_reduce_spec),
    };
}

std::vector<PyMethodDef> expression_encoding_methods() {
    return {
        method<expr_encode>(expr_encode_spec, kExprEncodeDoc),
        method<expr_serialize>(expr_serialize_spec, kSerializeDoc),
        class_method_of<expr_decode>(expr_decode_spec, kExprDecodeDoc),
        class_method_of<expr_deserialize>(expr_deserialize_spec, kDeserializeDoc),
        class_method_of<expr__decode>(expr__decode_spec, kPickleDecodeDoc),
        method<expr_reduce>(expr_reduce_spec),
    };
}

std::vector<PyMethodDef> constraint_collection_encoding_methods() {
    return {
        method<cc_encode>(cc_encode_spec, kCcEncodeDoc),
        method<cc_serialize>(cc_serialize_spec, kSerializeDoc),
        class_method_of<cc_decode>(cc_decode_spec, kCcDecodeDoc),
        class_method_of<cc_deserialize>(cc_deserialize_spec, kDeserializeDoc),
        class_method_of<cc__decode>(cc__decode_spec, kPickleDecodeDoc),
        method<cc_reduce>(cc_reduce_spec),
    };
}

std::vector<PyMethodDef> model_encoding_methods() {
    return {
        method<model_encode>(model_encode_spec, kModelEncodeDoc),
        method<model_serialize>(model_serialize_spec, kSerializeDoc),
        class_method_of<model_decode>(model_decode_spec, kModelDecodeDoc),
        class_method_of<model_deserialize>(model_deserialize_spec, kDeserializeDoc),
        method<model_reduce>(model_reduce_spec),
    };
}

Result<int64_t> model_hash(PyObject* self) {
    auto me = MV_TRY(extract_model_ref(self));
    return call_guarded([&]() -> Result<int64_t> { return python_hash_of(hash_model(me->model)); });
}

}  // namespace mv::py
