// Binary encoding of environments, expressions, constraint collections and
// models (the Solution's is in py_sol_codec.cpp), and the helpers every
// codec member shares.
#include "py_bindings/py_encoding.hpp"

#include <string>

#include "core/model/model_view.hpp"
#include "py_bindings/py_constr.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_model.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/constraint.hpp"
#include "serialization/versions/v0/environment.hpp"
#include "utils/errors.hpp"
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
    if (!b && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return err::allocation_error("the encoded data", static_cast<double>(s.size()));
    }
    if (!b) return fetch_pyerr();
    return b;
}

uint8_t* BytesRoom::room(size_t n) {
    bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!bytes) {
        PyErr_Clear();
        return nullptr;
    }
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get()));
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

Result<SharedEnvironment> decode_pickled_environment(std::span<const uint8_t> data) {
    return decode_environment_bytes(data);
}

// --- Environment

Result<std::string> EnvironmentCodec::encode(const SharedEnvironment& env, const EncodeArgs& ea) {
    return encode_environment(env, ea.compress, ea.level);
}

Result<PyRef> EnvironmentCodec::decode(std::span<const uint8_t> data) {
    SharedEnvironment env = MV_TRY(decode_environment_bytes(data));
    return create_environment_object(std::move(env));
}

// --- Expression

Result<std::string> ExpressionCodec::encode(const ExpressionHolder& h, const EncodeArgs& ea, ImageRoom* into) {
    return read_view(h, [&](const Expression& e) { return encode_expression(e, ea.compress, ea.level, into); });
}

Result<PyRef> ExpressionCodec::decode(std::span<const uint8_t> data, SharedEnvironment env) {
    Expression e = MV_TRY(decode_expression_bytes(data, std::move(env)));
    return create_expression_object(std::move(e));
}

Result<std::pair<std::string, std::string>> ExpressionCodec::pickle(const ExpressionHolder& h) {
    // the expression's own environment is written beside it; a view whose
    // objective lives elsewhere than its model's environment is refused
    SharedEnvironment env = expression_holder_environment(h);
    std::string data = MV_TRY(read_view(h, [&](const Expression& e) -> Result<std::string> {
        if (!e.env.same(env) && !same_env_id(e.env, env)) return err::variables_from_different_envs();
        return encode_expression(e, true, kDefaultCompressionLevel);
    }));
    std::string env_data = MV_TRY(encode_environment(env, true, kDefaultCompressionLevel));
    return std::pair<std::string, std::string>(std::move(data), std::move(env_data));
}

// --- ConstraintCollection

Result<std::string> ConstraintCollectionCodec::encode(const ConstraintCollectionHolder& h, const EncodeArgs& ea,
                                                      ImageRoom* into) {
    return read_view(h, [&](const ConstraintCollection& cs) {
        return encode_constraint_collection(cs, ea.compress, ea.level, into);
    });
}

Result<PyRef> ConstraintCollectionCodec::decode(std::span<const uint8_t> data, SharedEnvironment env) {
    ConstraintCollection cs = MV_TRY(decode_constraint_collection_bytes(data, env));
    return create_constraint_collection_object(ConstraintCollectionHolder(std::move(cs)));
}

Result<std::pair<std::string, std::string>> ConstraintCollectionCodec::pickle(const ConstraintCollectionHolder& h) {
    // The environment sent along: a view's model environment, else the first
    // left side's, else a new empty one. Every left side must be on it.
    std::optional<SharedEnvironment> env;
    if (const SharedModel* m = viewed_model(h)) env = m->lock_read()->environment;
    std::string data = MV_TRY(read_view(h, [&](const ConstraintCollection& cs) -> Result<std::string> {
        if (env)
            MV_TRY(check_constraints_environment(cs, *env));
        else
            env = MV_TRY(constraints_environment(cs));
        return encode_constraint_collection(cs, true, kDefaultCompressionLevel);
    }));
    if (!env) env = new_environment();
    std::string env_data = MV_TRY(encode_environment(*env, true, kDefaultCompressionLevel));
    return std::pair<std::string, std::string>(std::move(data), std::move(env_data));
}

// --- Model

Result<std::string> ModelCodec::encode(const ModelValue& m, const EncodeArgs& ea, ImageRoom* into) {
    auto g = m.model.lock_read();
    return encode_model(*g, ea.compress, ea.level, into);
}

Result<PyRef> ModelCodec::decode(std::span<const uint8_t> data) {
    Model m = MV_TRY(decode_model_bytes(data));
    return create_model_object(new_model_value(std::move(m)));
}

}  // namespace mv::py
