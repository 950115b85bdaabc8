// Environment: make, enter and leave, query, compare and print environments.
#include "py_bindings/py_env.hpp"

#include <string>

#include "core/environment/active.hpp"
#include "py_bindings/py_encoding.hpp"
#include "py_bindings/py_var.hpp"

namespace mv::py {

namespace {

// Each method parses its arguments against a static ArgSpec, borrows the SharedEnvironment inside
// the Python object, then does the core work in call_guarded, where errors travel back as Result
// values. Entering and leaving share one piece of state outside the object, the active
// environment, which __enter__ sets and __exit__ clears. environment_members gathers the functions
// into the class table that reg registers, and the create and extract helpers at the end give
// other bindings the same access to the handle.
const ArgSpec env_new_spec{"Environment", "__new__", {}, 0};
Result<PyRef> env_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    MV_TRY(parse_tuple_args(env_new_spec, args, kwargs, nullptr));
    // The type Python passed in is used, so a subclass gets an instance of itself;
    // create_environment_object names the class by its id instead.
    return call_guarded([&]() -> Result<PyRef> { return create_object_of_type(type, new_environment()); });
}

const ArgSpec env_enter_spec{"Environment", "__enter__", {}, 0};
Result<PyRef> env_enter(PyObject* self, Args args) {
    MV_TRY(parse_args(env_enter_spec, args, nullptr));
    auto me = MV_TRY(extract_environment_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // This comes first so that a refusal leaves through MV_TRY before an object is made.
        // Python does not call __exit__ when __enter__ raises, so a refused entry does not clear
        // the environment that was already active.
        MV_TRY(set_active_environment(*me));
        // The name bound by `with env as e` is a second Python object on a copy of the same
        // handle, so `e is env` is false.
        return create_environment_object(*me);
    });
}

const ArgSpec env_exit_spec{"Environment", "__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3};
Result<PyRef> env_exit(PyObject* self, Args args) {
    PyObject* a[3];
    MV_TRY(parse_args(env_exit_spec, args, a));
    auto me = MV_TRY(extract_environment_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        clear_active_environment();
        // None is falsy, so an exception raised in the with block carries on after the exit.
        return PyRef::none();
    });
}

const ArgSpec env_get_variable_spec{"Environment", "get_variable", {"name"}, 1};
Result<PyRef> env_get_variable(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(env_get_variable_spec, args, a));
    auto me = MV_TRY(extract_environment_ref(self));
    auto name = MV_TRY(label(extract_str(a[0]), "name"));
    return call_guarded([&]() -> Result<PyRef> {
        // An unknown name comes back as an empty optional, which becomes an exception here;
        // env_contains answers the same question with a bool.
        std::optional<VariableRef> ref = get_variable(*me, name);
        if (!ref) return err::variable_not_existing();
        return create_variable_object(box_variable(std::move(*ref)));
    });
}

const ArgSpec env_equal_contents_spec{"Environment", "equal_contents", {"other"}, 1};
Result<PyRef> env_equal_contents(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(env_equal_contents_spec, args, a));
    auto me = MV_TRY(extract_environment_ref(self));
    // Anything but an Environment is an error here, labelled "other", whereas env_eq answers
    // NotImplemented for it.
    auto other = MV_TRY(label(extract_environment_ref(a[0]), "other"));
    return call_guarded([&]() -> Result<PyRef> { return PyRef::boolean(environments_equal_contents(*me, *other)); });
}

const ArgSpec env_variables_spec{"Environment", "variables", {}, 0};
Result<PyRef> env_variables(PyObject* self, Args args) {
    MV_TRY(parse_args(env_variables_spec, args, nullptr));
    auto me = MV_TRY(extract_environment_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return variables_to_list(box_variable_refs(variable_refs(*me))); });
}

Result<PyRef> env_num_variables(PyObject* self) {
    auto me = MV_TRY(extract_environment_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py_uint(num_variables(*me)); });
}

Result<PyRef> env_str(PyObject* self) {
    auto me = MV_TRY(extract_environment_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string out;
        {
            // The read lock lasts for this inner block only, so it is released before to_py calls
            // into Python; the text is declared outside to outlive it.
            auto st = me->lock_read();
            fmt_environment(*st, out);
        }
        return to_py(out);
    });
}

Result<PyRef> env_repr(PyObject* self) {
    auto me = MV_TRY(extract_environment_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string out;
        {
            auto st = me->lock_read();
            out = fmt_environment_debug(*st, dbg::kPretty);
        }
        return to_py(out);
    });
}

Result<bool> env_contains(PyObject* self, PyObject* item) {
    auto me = MV_TRY(extract_environment_ref(self));
    // A key that is not a str raises instead of answering False, so `3 in env` is an error.
    auto name = MV_TRY(label(extract_str(item), "varname"));
    return call_guarded([&]() -> Result<bool> { return environment_contains(*me, name); });
}

Result<PyRef> env_eq(PyObject* self, PyObject* other) {
    // Kept as a Result rather than unwrapped with MV_TRY, because a failure here must become
    // NotImplemented, not an exception. That value tells Python to try the other operand and then
    // fall back on identity.
    auto me = extract_environment_ref(self);
    if (!me.ok() || !is_instance(other, ClassId::Environment)) return PyRef::not_implemented();
    // The class of other is already known to be right, so a failure at this point is raised.
    auto them = MV_TRY(label(extract_environment_ref(other), "other"));
    return call_guarded([&]() -> Result<PyRef> { return PyRef::boolean(environments_equal(*me.value(), *them)); });
}

Result<PyRef> env_compare(PyObject* self, PyObject* other, int op) {
    return dispatch_equality_compare(self, other, op, &env_eq);
}

// --- docs

constexpr const char* kEnvironmentClassDoc = R"doc(Execution context for variable creation and expression scoping.

An environment owns the variables created in it. Entering it with ``with`` makes
it the active environment of the current thread.

Examples
--------
>>> import morvane as mv
>>> with mv.Environment():
...     x = mv.Variable("x"))doc";
constexpr const char* kEnterDoc =
    "Activate this environment for variable creation.\n\n"
    "Returns\n-------\nEnvironment\n    The environment entered.\n\n"
    "Raises\n------\nMultipleActiveEnvironmentsError\n    If another environment is already active.";
constexpr const char* kExitDoc =
    "Deactivate this environment.\n\n"
    "Called automatically at the end of a `with` block.";
constexpr const char* kGetVariableDoc =
    "Get a variable by its label (name).\n\n"
    "Parameters\n----------\nname : str\n    The name of the variable.\n\n"
    "Returns\n-------\nVariable\n    The variable with the specified label/name.\n\n"
    "Raises\n------\nVariableNotExistingError\n    If no variable with the specified name is registered.";

// The defaults in this text, True and 3, repeat those of CodecMethods::encode_spec and have to be
// changed together with them.
constexpr const char* kEncodeDoc =
    "Serialize the environment into a compact binary format.\n\n"
    "This is the preferred method for persisting an environment's state.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output, by default True.\n"
    "level : int, optional\n    The zstd compression level, by default 3.\n\n"
    "Returns\n-------\nbytes\n    The encoded environment.";
constexpr const char* kDecodeDoc =
    "Reconstruct an environment from bytes made by `Environment.encode()`.\n\n"
    "The result is a new environment with the same variables and a new id.\n\n"
    "Parameters\n----------\ndata : bytes\n    The encoded environment.\n\n"
    "Returns\n-------\nEnvironment\n    The decoded environment.";

using Codec = CodecMethods<EnvironmentCodec>;

ClassMembers environment_members() {
    ClassMembers m = ClassMembers::of<SharedEnvironment>();
    // The decode row also serves pickling: __reduce__ looks up the attribute "decode" on the type,
    // so renaming or dropping it breaks pickling. There is no _decode row because EnvironmentCodec
    // has kOnEnvironment false, which pickle_decode_method rejects at compile time.
    m.methods = {
        method<env_enter>(env_enter_spec, kEnterDoc),
        method<env_exit>(env_exit_spec, kExitDoc),
        method<env_get_variable>(env_get_variable_spec, kGetVariableDoc),
        method<env_equal_contents>(env_equal_contents_spec),
        method<env_variables>(env_variables_spec),
        Codec::encode_method(kEncodeDoc), Codec::serialize_method(kSerializeAliasDoc),
        Codec::decode_method(kDecodeDoc), Codec::deserialize_method(kDeserializeAliasDoc),
        Codec::reduce_method(),
    };
    m.getsets = {getter<env_num_variables>("num_variables")};
    m.slots = {
        slot<Py_tp_new, env_new>(),
        slot<Py_tp_str, env_str>(),
        slot<Py_tp_repr, env_repr>(),
        slot<Py_sq_contains, env_contains>(),
        slot<Py_tp_richcompare, env_compare>(),
    };
    return m;
}

// Constructed during static initialization, after env_new_spec, since objects in one source file
// are initialized in the order they are defined. The member function is handed over uncalled.
ClassRegistration reg(ClassId::Environment, {.constructor = &env_new_spec, .doc = kEnvironmentClassDoc},
                      environment_members);

}  // namespace

Result<PyRef> create_environment_object(SharedEnvironment env) {
    return create_object(ClassId::Environment, std::move(env));
}

// The borrow lasts as long as the returned value, which is why callers keep it in a local outside
// the guarded lambda that uses it.
Result<Borrow<SharedEnvironment>> extract_environment_ref(PyObject* obj) {
    return borrow_ref<SharedEnvironment>(obj, ClassId::Environment);
}

// For callers that hand the environment on, such as decode with an env argument: they own a handle
// and hold no borrow of the Python object.
Result<SharedEnvironment> extract_environment_value(PyObject* obj) {
    return extract_copy<SharedEnvironment>(obj, ClassId::Environment);
}

// The two layers differ: a failed Result is a bad argument, while a successful one with an empty
// optional means that no environment was given.
Result<std::optional<Borrow<SharedEnvironment>>> extract_optional_environment_mut_arg(PyObject* obj, const char* name) {
    if (!obj || obj == Py_None) return std::optional<Borrow<SharedEnvironment>>{};
    auto b = borrow_mut<SharedEnvironment>(obj, ClassId::Environment);
    // Checked by hand so that the argument's name can be put on the error before it is returned.
    if (!b.ok()) return label_argument_error(std::move(b).error(), name);
    return std::optional<Borrow<SharedEnvironment>>(std::move(b).value());
}

}  // namespace mv::py
