// Variable, Bounds and Unbounded.
#include "py_bindings/py_var.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/environment/active.hpp"
#include "core/variable/hash.hpp"
#include "py_bindings/py_compare.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_var_ops.hpp"
#include "py_bindings/py_vtype.hpp"

namespace mv::py {

namespace {

// ---------------------------------------------------------------------------
// Variable

PyTypeObject* variable_type() {
    // Looked up on the first call and kept for the life of the process, so allocation and release
    // compare against the same pointer.
    static PyTypeObject* t = type_object_or_panic(ClassId::Variable);
    return t;
}

// Supplies and takes back the memory of objects whose type is exactly Variable.
ObjectPool<VariableBox> g_variable_pool;

// A subclass's objects go the general way.
PyObject* alloc_variable(PyTypeObject* type) {
    if (type != variable_type()) return alloc_instance(type);
    return g_variable_pool.alloc(type);
}

// Repeats the type test of alloc_variable. The two must agree, or the pool would be handed a block
// it never gave out, or a pooled block would be freed the general way.
void variable_dealloc(PyObject* self) {
    if (Py_TYPE(self) != variable_type()) return dealloc_cell<VariableBox>(self);
    g_variable_pool.release(self, variable_type());
}

// The order of names fixes the slots make_variable reads: 0 name, 1 vtype, 2 bounds, 3 env. Only
// name is required, so a[0] is used without a null test. The shortcut in variable_call fills the
// same slots by hand and must follow any change here.
const ArgSpec variable_new_spec{"Variable", "__new__", {"name", "vtype", "bounds", "env"}, 1};

// The name argument. An ASCII string is its own UTF-8: the view
// PyUnicode_AsUTF8AndSize would give, without the call.
Result<std::string_view> extract_name_arg(PyObject* o) {
    // The returned view points into the string object, so it is valid only while the caller's
    // argument is alive. Non-ASCII strings and str subclasses take the general route below, which
    // reports its errors under the argument's name.
    if (PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
    return label(extract_str_view(o), "name");
}

// Shared by both construction routes. Every argument is converted before the environment is
// changed, so a bad vtype or bounds adds nothing to it. An omitted vtype or bounds (null) and an
// explicit None both leave the optional empty, and that choice is passed on to add_variable_id.
Result<PyRef> make_variable(PyTypeObject* type, PyObject* const* a) {
    std::string_view name = MV_TRY(extract_name_arg(a[0]));
    std::optional<Vtype> vtype;
    if (a[1] && a[1] != Py_None) vtype = MV_TRY(label(extract_vtype_value(a[1]), "vtype"));
    std::optional<LazyBounds> bounds;
    if (a[2] && a[2] != Py_None) bounds = MV_TRY(label(extract_bounds_value(a[2]), "bounds"));
    auto env_arg = MV_TRY(extract_optional_environment_mut_arg(a[3], "env"));
    return call_guarded([&]() -> Result<PyRef> {
        // An environment given by the caller wins; the active one is looked up only when there is
        // none, and failure to find it ends the construction.
        SharedEnvironment env = env_arg ? **env_arg : MV_TRY(active_environment_for_variable());
        // The box and the object are made first: a failed allocation leaves
        // the environment as it was.
        PyRef obj = MV_TRY(create_variable_object_of_type(type, VariableBox(VariableRef{std::move(env), 0})));
        // env was moved into the box, so it is read back from there. The id is still the
        // placeholder 0 until add_variable_id succeeds. If that call refuses the variable, obj is
        // released on return and Python code never sees the half-made object.
        VariableBox& box = value_of<VariableBox>(obj.get());
        box.set_id(MV_TRY(add_variable_id(box->env, name, vtype, bounds)));
        return obj;
    });
}

// The tp_new route, which also serves subclasses; type is passed through so that the object made
// has the subclass's type.
Result<PyRef> variable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    MV_TRY(parse_tuple_args(variable_new_spec, args, kwargs, a));
    return make_variable(type, a);
}

// Whether a keyword name is "env" (an exact str; a str subclass goes the
// general way).
bool is_env_keyword(PyObject* k) {
    // The length is tested before memcmp, so the comparison never reads past a shorter string.
    return PyUnicode_CheckExact(k) && PyUnicode_IS_COMPACT_ASCII(k) && PyUnicode_GET_LENGTH(k) == 3 &&
           std::memcmp(PyUnicode_DATA(k), "env", 3) == 0;
}

// Variable(...) of the class itself, without the argument tuple and dict.
// Variable(name, env=e) fills the slots the parser would, without it: that
// shape has no parse error.
Result<PyRef> variable_call(PyObject* type, Args args) {
    PyObject* a[4];
    // In a vectorcall the keyword values follow the positional ones in the same array. For
    // Variable("x", env=e), args[0] is the name, kwnames is ("env",) and args[1] is e.
    // PyVectorcall_NARGS strips the flag bit that may be set in the raw count.
    if (PyVectorcall_NARGS(args.nargs) == 1 && args.kwnames && PyTuple_GET_SIZE(args.kwnames) == 1 &&
        is_env_keyword(PyTuple_GET_ITEM(args.kwnames, 0))) {
        a[0] = args.args[0];
        // Null marks an omitted argument, just as the parser would leave it.
        a[1] = a[2] = nullptr;
        a[3] = args.args[1];
    } else {
        MV_TRY(parse_args(variable_new_spec, args, a));
    }
    return make_variable(reinterpret_cast<PyTypeObject*>(type), a);
}

// self's ref, or VariableNotExistingError when its slot is gone.
Result<void> check_live(const VariableRef& var) {
    if (lock_check_variable_removed(var)) return err::variable_not_existing();
    return {};
}

Result<PyRef> variable_id(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    // Reads the number held in the object itself, without asking the environment, so the id stays
    // readable after the variable has been removed.
    return call_guarded([&]() -> Result<PyRef> { return to_py_uint((*me)->id); });
}

Result<PyRef> variable_name(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The lookup itself reports a missing variable as an empty result, so no separate
        // check_live is needed. The vtype, bounds and hash functions work the same way.
        std::optional<std::string> name = variable_name_by_ref(**me);
        if (!name) return err::variable_not_existing();
        return to_py(*name);
    });
}

Result<PyRef> variable_vtype(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::optional<Vtype> vt = variable_vtype_by_ref(**me);
        if (!vt) return err::variable_not_existing();
        return create_vtype_object(*vt);
    });
}

Result<PyRef> variable_bounds(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::optional<Bounds> b = variable_bounds_by_ref(**me);
        if (!b) return err::variable_not_existing();
        // The sides found in the environment are repackaged as LazyBounds, the content type of the
        // Python Bounds class.
        return create_bounds_object(LazyBounds{b->lower, b->upper});
    });
}

Result<PyRef> variable_environment(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The ref still holds its environment after removal, so without this check the property
        // would go on answering for a variable that no longer exists.
        MV_TRY(check_live(**me));
        return create_environment_object((*me)->env);
    });
}

Result<PyRef> variable_str(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The display function writes into a string and its outcome is not examined here, so a
        // removed variable has to be turned away first.
        MV_TRY(check_live(**me));
        std::string out;
        display_variable_ref(**me, out);
        return to_py(out);
    });
}

Result<PyRef> variable_repr(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(check_live(**me));
        std::string record;
        fmt_variable_ref(**me, record);
        return to_py(dbg::kPretty.tuple("Share", {record}));
    });
}

// Only the name enters the hash, so variables of the same name in different environments collide,
// which hashing permits. The name is looked up on each call, so hashing a removed variable raises
// an error instead of returning an earlier value.
Result<int64_t> variable_hash(PyObject* self) {
    auto me = MV_TRY(extract_variable_ref(self));
    return call_guarded([&]() -> Result<int64_t> {
        std::optional<std::string> name = variable_name_by_ref(**me);
        if (!name) return err::variable_not_existing();
        return variable_name_hash(*name);
    });
}

ClassMembers variable_members() {
    ClassMembers m = ClassMembers::of<VariableBox>();
    // Must stay paired with alloc_variable, because the general deallocator knows nothing of the
    // pool.
    m.dealloc = &variable_dealloc;
    m.vectorcall = &vectorcall_entry<variable_call>;
    m.getsets = {
        getter<variable_id>("id"),
        getter<variable_name>("name", "Get the name of the variable."),
        getter<variable_vtype>("vtype"),
        getter<variable_bounds>("bounds", "Get the bounds of the variable."),
        getter<variable_environment>("_environment", "Get this variables's environment."),
    };
    // Hash and rich comparison are listed together on purpose: Python makes a class unhashable
    // when it defines comparison without a hash.
    m.slots = {
        slot<Py_tp_new, variable_new>(),
        slot<Py_tp_str, variable_str>(),
        slot<Py_tp_repr, variable_repr>(),
        slot<Py_tp_hash, variable_hash>(),
        slot<Py_tp_richcompare, variable_richcompare>(),
        slot<Py_nb_add, variable_add_slot>(),
        slot<Py_nb_subtract, variable_sub_slot>(),
        slot<Py_nb_multiply, variable_mul_slot>(),
        slot<Py_nb_power, variable_pow_slot>(),
        slot<Py_nb_negative, variable_neg>(),
    };
    return m;
}

ClassRegistration variable_reg(ClassId::Variable, {.constructor = &variable_new_spec, .doc = R"doc(Represents a symbolic variable within an optimization environment.

A variable has a name, a type and bounds, and lives in one environment.

Parameters
----------
name : str
    The variable's name, unique in its environment.
vtype : Vtype, optional
    The variable's type; binary by default.
bounds : Bounds, optional
    Bounds of an integer or real variable.
env : Environment, optional
    The environment; the active one by default.

Arithmetic Overloads
--------------------
``+``, ``-``, ``*`` and ``**`` with numbers, variables and expressions give an
``Expression``; ``==``, ``<=`` and ``>=`` give a ``Constraint``.

Examples
--------
>>> import morvane as mv
>>> with mv.Environment():
...     x = mv.Variable("x", vtype=mv.Vtype.Integer, bounds=mv.Bounds(0, 10)))doc"}, variable_members);

// ---------------------------------------------------------------------------
// Bounds

const ArgSpec bounds_new_spec{"Bounds", "__new__", {"lower", "upper"}, 0, {"...", "..."}};
Result<PyRef> bounds_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    MV_TRY(parse_tuple_args(bounds_new_spec, args, kwargs, a));
    // A side stays empty when its argument is omitted and also when it is None. Bounds(0,
    // Unbounded) gives a lower value of 0.0 and an unbounded upper side, while Bounds(1) leaves
    // the upper side empty.
    std::optional<Bound> lower, upper;
    if (a[0]) lower = MV_TRY(label(extract_bound_input(a[0]), "lower"));
    if (a[1]) upper = MV_TRY(label(extract_bound_input(a[1]), "upper"));
    return call_guarded([&]() -> Result<PyRef> { return create_object_of_type(type, LazyBounds{lower, upper}); });
}

Result<Borrow<LazyBounds>> extract_bounds_ref(PyObject* obj) { return borrow_ref<LazyBounds>(obj, ClassId::Bounds); }

// The reverse of extract_bound_input, with three outcomes: None for a left-out side, an Unbounded
// instance for no limit, a float otherwise. extract_bound_input also accepts instances, so a side
// read from one Bounds can be passed to another.
Result<PyRef> side_to_py(const std::optional<Bound>& side) {
    if (!side) return PyRef::none();
    if (side->unbounded) return create_object(ClassId::Unbounded, Empty{});
    return to_py(side->value);
}

Result<PyRef> bounds_lower(PyObject* self) {
    auto me = MV_TRY(extract_bounds_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return side_to_py(me->lower); });
}

Result<PyRef> bounds_upper(PyObject* self) {
    auto me = MV_TRY(extract_bounds_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return side_to_py(me->upper); });
}

Result<PyRef> bounds_str(PyObject* self) {
    auto me = MV_TRY(extract_bounds_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(lazy_bounds_display(*me)); });
}

Result<PyRef> bounds_repr(PyObject* self) {
    auto me = MV_TRY(extract_bounds_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(lazy_bounds_debug(*me)); });
}

ClassMembers bounds_members() {
    ClassMembers m = ClassMembers::of<LazyBounds>();
    m.getsets = {getter<bounds_lower>("lower"), getter<bounds_upper>("upper")};
    m.slots = {
        slot<Py_tp_new, bounds_new>(),
        slot<Py_tp_str, bounds_str>(),
        slot<Py_tp_repr, bounds_repr>(),
    };
    return m;
}

ClassRegistration bounds_reg(ClassId::Bounds, {.constructor = &bounds_new_spec, .doc = R"doc(Represents bounds for a variable (only supported for real and integer variables).

Each side is a number, ``None`` (the default for its type) or ``Unbounded``.

Examples
--------
>>> import morvane as mv
>>> b = mv.Bounds(lower=-1.0, upper=mv.Unbounded))doc"}, bounds_members);

// ---------------------------------------------------------------------------
// Unbounded

const ArgSpec unbounded_new_spec{"Unbounded", "__new__", {}, 0};
// Arguments are parsed first, so Unbounded(1) reports a bad argument while Unbounded() reaches the
// RuntimeError. Instances do exist: side_to_py makes them with create_object, which does not come
// through here.
Result<PyRef> unbounded_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    MV_TRY(parse_tuple_args(unbounded_new_spec, args, kwargs, nullptr));
    return call_guarded([&]() -> Result<PyRef> {
        return err::runtime_error("Unbounded cannot be instantiated directly. Use the `Unbounded` type.");
    });
}

Result<PyRef> unbounded_text(PyObject* self) {
    // The borrow is made only to verify the type of self; its result is dropped because the class
    // has no content.
    MV_TRY(borrow_ref<Empty>(self, ClassId::Unbounded));
    return call_guarded([&]() -> Result<PyRef> { return to_py("Unbounded"); });
}

ClassMembers unbounded_members() {
    ClassMembers m = ClassMembers::of<Empty>();
    m.slots = {
        slot<Py_tp_new, unbounded_new>(),
        slot<Py_tp_str, unbounded_text>(),
        slot<Py_tp_repr, unbounded_text>(),
    };
    return m;
}

ClassRegistration unbounded_reg(ClassId::Unbounded, {.constructor = &unbounded_new_spec}, unbounded_members);

}  // namespace

// ---------------------------------------------------------------------------
// Creators and extractors

Result<PyRef> create_variable_object(VariableBox var) { return create_variable_object_of_type(variable_type(), std::move(var)); }

// Every Variable object is made here, whether it comes from a constructor call or from C++ code
// returning a variable. The type decides between the pool and the general allocator.
Result<PyRef> create_variable_object_of_type(PyTypeObject* type, VariableBox var) {
    PyObject* o = alloc_variable(type);
    if (!o) {
        // An allocator normally leaves an exception set. The fallback covers a null result without
        // one, so the caller still receives a real error.
        if (PyErr_Occurred()) return fetch_pyerr();
        return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    }
    // The allocator returns an object whose content is raw memory. The box must be constructed
    // before a PyRef owns the object, since releasing it would destroy a box that was never built.
    new (&value_of<VariableBox>(o)) VariableBox(std::move(var));
    return PyRef::steal(o);
}

// Borrows the box inside the Python object, whereas extract_variable_value copies it and so gives
// a result independent of the object.
Result<Borrow<VariableBox>> extract_variable_ref(PyObject* obj) { return borrow_ref<VariableBox>(obj, ClassId::Variable); }

Result<VariableBox> extract_variable_value(PyObject* obj) { return extract_copy<VariableBox>(obj, ClassId::Variable); }

VariableBox box_variable(VariableRef ref) { return VariableBox(std::move(ref)); }

std::vector<VariableBox> box_variable_refs(std::vector<VariableRef> refs) {
    std::vector<VariableBox> out;
    out.reserve(refs.size());
    for (auto& r : refs) out.push_back(box_variable(std::move(r)));
    return out;
}

Result<PyRef> variables_to_list(std::vector<VariableBox> vars) {
    // Each box is moved out of the vector, so an index can be used only once.
    return build_list(vars.size(), [&](size_t i) { return create_variable_object(std::move(vars[i])); });
}

Result<PyRef> create_bounds_object(LazyBounds bounds) {
    return create_object(ClassId::Bounds, std::move(bounds));
}

Result<LazyBounds> extract_bounds_value(PyObject* obj) { return extract_copy<LazyBounds>(obj, ClassId::Bounds); }

// Success with an empty optional means the side was left out, which differs from an error. The
// tests run from exact identity to conversion: the class itself, None, a number, and last an
// Unbounded instance.
Result<std::optional<Bound>> extract_bound_input(PyObject* obj) {
    PyTypeObject* unbounded = MV_TRY(type_object(ClassId::Unbounded));
    // Users normally pass the class, not an instance, so the argument is compared with the type
    // object by address.
    if (obj == reinterpret_cast<PyObject*>(unbounded)) return std::optional<Bound>(Bound::none());
    if (obj == Py_None) return std::optional<Bound>{};
    auto v = extract_f64(obj);
    if (v.ok()) return std::optional<Bound>(Bound::of(v.value()));
    // Errors that is_stop picks out are returned unchanged. Any other failed conversion only means
    // this is not a number, and its message is replaced by the broader TypeError below.
    if (is_stop(v.error())) return std::move(v).error();
    if (is_instance(obj, ClassId::Unbounded) && borrow_ref<Empty>(obj, ClassId::Unbounded).ok())
        return std::optional<Bound>(Bound::none());
    return err::type_error("Expected float, None, or 'Unbounded'");
}

}  // namespace mv::py
