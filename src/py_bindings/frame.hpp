// The binding frame: class registry and type objects, instance layout with
// borrow flags, argument parsing, extraction of plain values, entry routines
// and the raising of errors.
//
// A class file reads like a table. See py_vtype.cpp for a complete example:
//
//   static Result<PyRef> env_get_variable(PyObject* self, Args args) {
//       static const ArgSpec spec{"Environment", "get_variable", {"name"}, 1};
//       PyObject* a[1];
//       MV_TRY(parse_args(spec, args, a));
//       auto me = MV_TRY(borrow_ref<EnvValue>(self, ClassId::Environment));
//       auto name = MV_TRY(label(extract_str(a[0]), "name"));
//       return call_guarded([&]() -> Result<PyRef> { ... });
//   }
//   ...
//   ClassMembers environment_members() {
//       ClassMembers m = ClassMembers::of<EnvValue>();
//       m.methods = {method<env_get_variable>("get_variable"), ...};
//       m.slots = {slot<Py_tp_new, env_new>(), ...};
//       return m;
//   }
//   ClassRegistration reg(ClassId::Environment, {.text_signature = "Environment()", .doc = "..."},
//                         environment_members);
//
// A new class is one MV_CLASS row in classes.def plus its own file.
#pragma once

#include "py_records/pyref.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/errors.hpp"
#include "utils/panic.hpp"
#include "utils/result.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Classes

// Where a class is exported from.
enum class Submodule : uint8_t { Core, Translator, Transformations, None };
enum ClassFlags : uint8_t { kPlain = 0, kSubclassable = 1, kThreadBound = 2 };

enum class ClassId : uint8_t {
#define MV_CLASS(id, ...) id,
#include "py_bindings/classes.def"
    Count
};
constexpr int kClassCount = static_cast<int>(ClassId::Count);

// Type-level facts of a class, from its row in classes.def.
struct ClassInfo {
    const char* name;
    Submodule exported_from;
    const char* module_path;  // nullptr: "builtins"
    uint8_t flags;
    const char* type_path;    // thread-bound classes: the text used in their messages
    bool subclassable() const { return flags & kSubclassable; }
    bool thread_bound() const { return flags & kThreadBound; }
};
inline constexpr ClassInfo kClassInfo[] = {
#define MV_CLASS(id, sub, path, flags, type_path) {#id, Submodule::sub, path, flags, type_path},
#include "py_bindings/classes.def"
};
static_assert(std::size(kClassInfo) == kClassCount);
constexpr const ClassInfo& class_info(ClassId id) { return kClassInfo[static_cast<int>(id)]; }


// Instance layout shared by every class.
struct CellBase {
    PyObject_HEAD
    std::atomic<intptr_t> borrow;  // 0 free, n shared borrows, -1 exclusive
    uint64_t owner;                // owning thread of thread-bound classes
};
template <class T>
struct Cell : CellBase {
    T value;
};
struct Empty {};

// Class attributes computed once when the type object is made.
using ClassAttr = std::pair<const char*, std::function<Result<PyRef>()>>;

struct ClassMembers {
    size_t basicsize = sizeof(Cell<Empty>);
    destructor dealloc = nullptr;  // set by of<T>()
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    std::vector<PyType_Slot> slots;
    std::vector<ClassAttr> class_attrs;
    // Calls of the class itself (not of a subclass) without an argument tuple;
    // must do what tp_new does.
    vectorcallfunc vectorcall = nullptr;

    template <class T>
    static ClassMembers of();
};

// The class's own texts. The text signature is the constructor's; a class
// without one cannot be instantiated from Python.
struct ArgSpec;
struct ClassDoc {
    const ArgSpec* constructor = nullptr;  // the text signature is built from its arguments
    const char* text_signature = nullptr;  // or given (a class not built yet)
    const char* doc = "";
};

// Every class registers its doc, and its members once built, from its own
// file at static-initialisation time: one registration per class, checked
// at module start-up. The members-only form is for a class whose doc is
// registered apart.
struct ClassRegistration {
    ClassRegistration(ClassId id, ClassDoc doc, ClassMembers (*make)() = nullptr);
    ClassRegistration(ClassId id, ClassMembers (*make)());
};
// Panics naming the first class without its doc or registered twice.
void check_class_registrations();

// The class's type object, made on first use. A failure is the RuntimeError
// "An error occurred while initializing class X" with its cause.
Result<PyTypeObject*> type_object(ClassId id);
// As type_object, but panics with "failed to create type object for `X`".
PyTypeObject* type_object_or_panic(ClassId id);

// Identifier of the calling thread, never reused within the process.
uint64_t current_thread_id();

// ---------------------------------------------------------------------------
// Errors

// The class object of a module exception, created on first use.
PyObject* exception_class(ExcClass cls);
// The class object of a built-in exception; nullptr for a module exception.
PyObject* builtin_class(ExcClass cls);
// Sets the Python error for e.
void raise_error(Error e);
// Fetches the pending Python exception into an Error (SystemError
// "attempted to fetch exception but none was set" when none is pending).
Error fetch_pyerr();
// The binding layer's own panic exception (a BaseException subclass).
PyObject* panic_exception_class();
void raise_panic_exception(const std::optional<std::string>& payload);
// Rendering of a Python exception: "QualName: str(exc)".
std::string render_python_error(PyObject* exc);

// A TypeError of a named argument gets the prefix "argument 'name': ".
Error label_argument_error(Error e, const char* name);
template <class T>
Result<T> label(Result<T> r, const char* name) {
    if (r.ok()) return r;
    return label_argument_error(std::move(r).error(), name);
}
// "'<qualname>' object cannot be converted to '<target>'"
Error type_check_failure(PyObject* obj, std::string_view target);
// Text of an error: "<class qualname>: <message>", then ", caused by " and the
// text of each cause along the chain.
std::string error_text(const Error& e);
// The TypeError of a failed choice among variants (Replacement, AnyPass):
// "failed to extract enum <choice> ('A | B')", then for each variant the line
// "- variant A (A): TypeError: failed to extract field <choice>::A.0, caused by <text>".
Error variant_choice_error(std::string_view choice,
                           const std::vector<std::pair<std::string_view, Error>>& failures);

// ---------------------------------------------------------------------------
// Argument parsing

struct ArgSpec {
    const char* cls;  // nullptr for module functions
    const char* op;
    std::vector<const char*> params;
    size_t required;
    std::vector<const char*> defaults;  // default texts of the optional parameters; "None" when not given
    ArgSpec(const char* c, const char* o, std::initializer_list<const char*> p, size_t req,
            std::initializer_list<const char*> dflt = {})
        : cls(c), op(o), params(p), required(req), defaults(dflt) {}
    std::string full_name() const;
    // "op(first, a, b=None)"; first may be nullptr, name replaces op.
    std::string text_signature(const char* first, const char* name = nullptr) const;
};

// A doc string: the text signature built from the argument description, then
// text (kept for the process).
const char* signature_doc(const ArgSpec& spec, const char* first, const char* text);

struct Args {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;
};

// Fills out[i] with the argument of parameter i (borrowed) or nullptr when absent.
Result<void> parse_args(const ArgSpec& spec, Args a, PyObject** out);
// Same for tp_new/tp_init style (args tuple, kwargs dict).
Result<void> parse_tuple_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

// ---------------------------------------------------------------------------
// Borrowing

template <class T>
class Borrow {
public:
    Borrow() = default;
    Borrow(Cell<T>* c, bool exclusive) : c_(c), exclusive_(exclusive) {}
    Borrow(Borrow&& o) noexcept : c_(std::exchange(o.c_, nullptr)), exclusive_(o.exclusive_) {}
    Borrow& operator=(Borrow&& o) noexcept {
        if (this != &o) {
            release();
            c_ = std::exchange(o.c_, nullptr);
            exclusive_ = o.exclusive_;
        }
        return *this;
    }
    Borrow(const Borrow&) = delete;
    ~Borrow() { release(); }

    T& operator*() const { return c_->value; }
    T* operator->() const { return &c_->value; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(c_); }

private:
    void release() {
        if (!c_) return;
        if (exclusive_)
            c_->borrow.store(0);
        else
            c_->borrow.fetch_sub(1);
        c_ = nullptr;
    }
    Cell<T>* c_ = nullptr;
    bool exclusive_ = false;
};

bool is_instance(PyObject* obj, ClassId id);
Result<void> check_type(PyObject* obj, ClassId id);
// Panics for a thread-bound object used from a thread that does not own it.
void check_thread(PyObject* obj, ClassId id);
Result<void> take_shared(CellBase* c);
Result<void> take_exclusive(CellBase* c);

template <class T>
Result<Borrow<T>> borrow_ref(PyObject* obj, ClassId id) {
    MV_TRY(check_type(obj, id));
    check_thread(obj, id);
    auto* c = static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(obj));
    MV_TRY(take_shared(c));
    return Borrow<T>(c, false);
}
template <class T>
Result<Borrow<T>> borrow_mut(PyObject* obj, ClassId id) {
    MV_TRY(check_type(obj, id));
    check_thread(obj, id);
    auto* c = static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(obj));
    MV_TRY(take_exclusive(c));
    return Borrow<T>(c, true);
}
// A shared borrow for an operator's own operand: none when obj is not of the
// class or its borrow is refused (the operator then answers NotImplemented).
template <class T>
std::optional<Borrow<T>> try_borrow_ref(PyObject* obj, ClassId id) {
    if (!is_instance(obj, id)) return std::nullopt;
    if (class_info(id).thread_bound()) check_thread(obj, id);
    auto* c = static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(obj));
    if (!take_shared(c).ok()) return std::nullopt;
    return Borrow<T>(c, false);
}
// A copy of the value made under a short shared borrow.
template <class T, class Copy = T>
Result<Copy> extract_copy(PyObject* obj, ClassId id) {
    auto b = MV_TRY(borrow_ref<T>(obj, id));
    return Copy(*b);
}
// The value of an object whose type is already known (no borrow).
template <class T>
T& value_of(PyObject* obj) {
    return static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(obj))->value;
}

// ---------------------------------------------------------------------------
// Object creation

PyObject* alloc_instance(PyTypeObject* type);
template <class T>
Result<PyRef> create_object_of_type(PyTypeObject* type, T value) {
    PyObject* o = alloc_instance(type);
    if (!o) {
        if (PyErr_Occurred()) return fetch_pyerr();
        return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    }
    auto* c = static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(o));
    new (&c->value) T(std::move(value));
    return PyRef::steal(o);
}
template <class T>
Result<PyRef> create_object(ClassId id, T value) {
    return create_object_of_type<T>(type_object_or_panic(id), std::move(value));
}

// False (after reporting to the unraisable hook) when a thread-bound object
// is released on a thread that does not own it: its value is then leaked.
bool dealloc_allowed(PyObject* self);
// Whether type is one of the thread-bound classes (which record their owner).
bool thread_bound_type(PyTypeObject* type);
void report_dealloc_panic(const char* what);

template <class T>
void dealloc_cell(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* c = static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(self));
    if (dealloc_allowed(self)) {
        try {
            c->value.~T();
        } catch (const std::exception& e) {
            report_dealloc_panic(e.what());
        }
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

template <class T>
ClassMembers ClassMembers::of() {
    ClassMembers m;
    m.basicsize = sizeof(Cell<T>);
    m.dealloc = &dealloc_cell<T>;
    return m;
}

// ---------------------------------------------------------------------------
// Entry routines

using Body = Result<PyRef> (*)(PyObject* self, Args args);

PyObject* finish_entry(Result<PyRef>&& r);
void handle_entry_exception();

template <class F>
PyObject* run_entry(F&& f) {
    try {
        return finish_entry(f());
    } catch (...) {
        handle_entry_exception();
        return nullptr;
    }
}

template <Body F>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_entry([&] { return F(self, Args{args, nargs, kwnames}); });
}
template <Body F>
PyMethodDef method(const char* name, const char* doc = nullptr) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}
template <Body F>
PyMethodDef static_method(const char* name, const char* doc = nullptr) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>)),
                       METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}
template <Body F>
PyMethodDef class_method(const char* name, const char* doc = nullptr) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>)),
                       METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc};
}
// The same, named by the description of F's arguments, with the text signature
// built from it.
template <Body F>
PyMethodDef method(const ArgSpec& spec, const char* text = "") {
    return method<F>(spec.op, signature_doc(spec, "$self", text));
}
template <Body F>
PyMethodDef static_method(const ArgSpec& spec, const char* text = "") {
    return static_method<F>(spec.op, signature_doc(spec, nullptr, text));
}
// A module function.
template <Body F>
PyMethodDef function(const ArgSpec& spec, const char* text = "") {
    return method<F>(spec.op, signature_doc(spec, nullptr, text));
}

// tp_new: body gets the type as self and the tuple/dict converted to Args.
using NewBody = Result<PyRef> (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
template <NewBody F>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run_entry([&] { return F(type, args, kwargs); });
}
// The same for a class's vectorcall: self is the class.
template <Body F>
PyObject* vectorcall_entry(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return run_entry([&] { return F(type, Args{args, static_cast<Py_ssize_t>(nargsf), kwnames}); });
}

// Getters and setters.
using GetBody = Result<PyRef> (*)(PyObject* self);
using SetBody = Result<void> (*)(PyObject* self, PyObject* value);
template <GetBody F>
PyObject* getter_entry(PyObject* self, void*) {
    return run_entry([&] { return F(self); });
}
PyObject* finish_set(Result<void>&& r);
int finish_setter(Result<void>&& r);
template <SetBody F>
int setter_entry(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    try {
        return finish_setter(F(self, value));
    } catch (...) {
        handle_entry_exception();
        return -1;
    }
}
template <GetBody G>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, &getter_entry<G>, nullptr, doc, nullptr};
}
template <GetBody G, SetBody S>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, &getter_entry<G>, &setter_entry<S>, doc, nullptr};
}

// Unary slots (tp_repr, tp_str, nb_negative, tp_iter, tp_iternext, ...).
using UnaryBody = Result<PyRef> (*)(PyObject* self);
template <UnaryBody F>
PyObject* unary_entry(PyObject* self) {
    return run_entry([&] { return F(self); });
}
// Binary slots (nb_add, mp_subscript, ...).
using BinaryBody = Result<PyRef> (*)(PyObject* a, PyObject* b);
template <BinaryBody F>
PyObject* binary_entry(PyObject* a, PyObject* b) {
    return run_entry([&] { return F(a, b); });
}
// Ternary slot (nb_power).
using TernaryBody = Result<PyRef> (*)(PyObject* a, PyObject* b, PyObject* c);
template <TernaryBody F>
PyObject* ternary_entry(PyObject* a, PyObject* b, PyObject* c) {
    return run_entry([&] { return F(a, b, c); });
}
// tp_richcompare.
using CompareBody = Result<PyRef> (*)(PyObject* a, PyObject* b, int op);
template <CompareBody F>
PyObject* compare_entry(PyObject* a, PyObject* b, int op) {
    return run_entry([&] { return F(a, b, op); });
}
// sq_length / mp_length.
using LenBody = Result<uint64_t> (*)(PyObject* self);
Py_ssize_t finish_len(Result<uint64_t>&& r);
template <LenBody F>
Py_ssize_t len_entry(PyObject* self) {
    try {
        return finish_len(F(self));
    } catch (...) {
        handle_entry_exception();
        return -1;
    }
}
// tp_hash.
using HashBody = Result<int64_t> (*)(PyObject* self);
Py_hash_t finish_hash(Result<int64_t>&& r);
template <HashBody F>
Py_hash_t hash_entry(PyObject* self) {
    try {
        return finish_hash(F(self));
    } catch (...) {
        handle_entry_exception();
        return -1;
    }
}
// sq_contains.
using ContainsBody = Result<bool> (*)(PyObject* self, PyObject* item);
int finish_contains(Result<bool>&& r);
template <ContainsBody F>
int contains_entry(PyObject* self, PyObject* item) {
    try {
        return finish_contains(F(self, item));
    } catch (...) {
        handle_entry_exception();
        return -1;
    }
}
// mp_ass_subscript: value nullptr is deletion.
using AssignBody = Result<void> (*)(PyObject* self, PyObject* key, PyObject* value);
template <AssignBody F>
int assign_entry(PyObject* self, PyObject* key, PyObject* value) {
    try {
        return finish_setter(F(self, key, value));
    } catch (...) {
        handle_entry_exception();
        return -1;
    }
}
// Item assignment without a deletion operation.
Error cannot_delete_item();

// One type slot: F's entry routine, picked by F's signature (a body of one of
// the kinds above, or a ready C function).
//   m.slots = {slot<Py_tp_repr, vtype_str>(), slot<Py_tp_new, env_new>()};
template <class>
inline constexpr bool kNoSlotEntry = false;
template <int Id, auto F>
PyType_Slot slot() {
    using T = decltype(F);
    void* p;
    if constexpr (std::is_same_v<T, UnaryBody>) p = reinterpret_cast<void*>(&unary_entry<F>);
    else if constexpr (std::is_same_v<T, BinaryBody>) p = reinterpret_cast<void*>(&binary_entry<F>);
    else if constexpr (std::is_same_v<T, TernaryBody>) p = reinterpret_cast<void*>(&ternary_entry<F>);
    else if constexpr (std::is_same_v<T, CompareBody>) p = reinterpret_cast<void*>(&compare_entry<F>);
    else if constexpr (std::is_same_v<T, LenBody>) p = reinterpret_cast<void*>(&len_entry<F>);
    else if constexpr (std::is_same_v<T, HashBody>) p = reinterpret_cast<void*>(&hash_entry<F>);
    else if constexpr (std::is_same_v<T, ContainsBody>) p = reinterpret_cast<void*>(&contains_entry<F>);
    else if constexpr (std::is_same_v<T, AssignBody>) p = reinterpret_cast<void*>(&assign_entry<F>);
    else if constexpr (std::is_same_v<T, NewBody>) p = reinterpret_cast<void*>(&new_entry<F>);
    else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) p = reinterpret_cast<void*>(F);
    else static_assert(kNoSlotEntry<T>, "no entry routine for this slot function");
    return PyType_Slot{Id, p};
}

// Rich comparison for classes with only equality: == calls eq, != negates
// the interpreter's ==, the orderings give NotImplemented.
Result<PyRef> dispatch_equality_compare(PyObject* a, PyObject* b, int op, Result<PyRef> (*eq)(PyObject*, PyObject*));
// A length above the signed range raises OverflowError.
Result<Py_ssize_t> length_slot_result(uint64_t n);

// ---------------------------------------------------------------------------
// Plain kinds

Result<bool> extract_bool(PyObject* o);
Result<double> extract_f64(PyObject* o);
Result<int64_t> extract_i64(PyObject* o);
Result<int32_t> extract_i32(PyObject* o);
Result<uint32_t> extract_u32(PyObject* o);
// Non-negative count: ValueError for negative, OverflowError past 64 bits
// ("Python int larger than 128 bits" past the signed 128-bit range).
Result<uint64_t> extract_non_negative_int(PyObject* o);
// Unsigned 64-bit through the index protocol: a float is the interpreter's
// TypeError, a negative or too large value its OverflowError.
Result<uint64_t> extract_u64(PyObject* o);
Result<std::string> extract_str(PyObject* o);
Result<std::string_view> extract_str_view(PyObject* o);  // valid while o lives
Result<PyRef> extract_bytes(PyObject* o);
// A file-system path through os.fspath, as a str in the file-system encoding.
Result<std::string> extract_path_arg(PyObject* o);
// A callable kept with a new reference; msg is the refusal text.
Result<PyRef> extract_callable(PyObject* o, const char* msg);

// Room to reserve for a length that Python code reports (__len__,
// __length_hint__), which may lie: never more than a small cap, the rest
// grows as the items arrive.
inline size_t claimed_room(Py_ssize_t n) {
    constexpr Py_ssize_t kCap = 4096;
    return n <= 0 ? 0 : static_cast<size_t>(n < kCap ? n : kCap);
}

// List parameters: a str is refused, any other sequence is read item by item.
Result<void> check_list_arg(PyObject* o);
template <class T, class F>
Result<std::vector<T>> extract_list(PyObject* o, F&& item) {
    MV_TRY(check_list_arg(o));
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        n = 0;
    }
    std::vector<T> out;
    out.reserve(claimed_room(n));
    PyRef it = PyRef::steal(PyObject_GetIter(o));
    if (!it) return fetch_pyerr();
    while (PyObject* raw = PyIter_Next(it.get())) {
        PyRef el = PyRef::steal(raw);
        out.push_back(MV_TRY(item(el.get())));
    }
    if (PyErr_Occurred()) return fetch_pyerr();
    return out;
}
// Optional arguments: absent -> dflt, None -> nullopt, else the rule.
template <class T, class F>
Result<std::optional<T>> extract_optional(PyObject* o, F&& rule) {
    if (!o || o == Py_None) return std::optional<T>{};
    return std::optional<T>(MV_TRY(rule(o)));
}

// Every (key, value) of a dict in the dict's order, converted by
// convert(key, value) -> Result<T>. The conversions may run Python code: a
// dict that changes while it is walked is a RuntimeError.
template <class T, class F>
Result<std::vector<T>> extract_dict_items(PyObject* o, F&& convert) {
    if (!PyDict_Check(o)) return type_check_failure(o, "PyDict");
    const Py_ssize_t size = PyDict_Size(o);
    std::vector<T> out;
    out.reserve(static_cast<size_t>(size));
    PyObject *k, *v;
    Py_ssize_t pos = 0, walked = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
        if (++walked > size) return err::runtime_error("dictionary keys changed during iteration");
        PyRef kk = PyRef::borrow(k), vv = PyRef::borrow(v);
        T item = MV_TRY(convert(kk.get(), vv.get()));
        if (PyDict_Size(o) != size) return err::runtime_error("dictionary changed size during iteration");
        out.push_back(std::move(item));
    }
    return out;
}

// A str -> count dict, each value read by `value` (a non-negative count by default).
Result<std::vector<std::pair<std::string, uint64_t>>> extract_str_count_dict(
    PyObject* o, Result<uint64_t> (*value)(PyObject*) = extract_non_negative_int);

// ---------------------------------------------------------------------------
// Conversions to Python

PyRef to_py(double v);
PyRef to_py_int(int64_t v);
PyRef to_py_uint(uint64_t v);
PyRef to_py(std::string_view s);
PyRef to_py_bool(bool b);
// Checks a Python API result: a null result is std::bad_alloc when memory ran
// out (MemoryError at the entry); any other failure prints the error and panics.
PyRef checked(PyObject* o);

// A list of n items made by item(i) -> Result<PyRef>; a failed allocation is
// the pending MemoryError.
template <class F>
Result<PyRef> build_list(size_t n, F&& item) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return fetch_pyerr();
    for (size_t i = 0; i < n; ++i) {
        PyRef v = MV_TRY(item(i));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
    }
    return list;
}
// A tuple of the given objects (new references taken).
Result<PyRef> build_tuple(std::initializer_list<PyObject*> items);

// obj.name, looked up with the interned name: the interpreter's type attribute
// cache keeps the name object of every entry it fills, so a fresh string per
// lookup on short-lived classes stays alive there.
Result<PyRef> get_attr(PyObject* obj, const char* name);
// obj.name(a, b)
Result<PyRef> call_method(PyObject* obj, const char* name, PyObject* a, PyObject* b);

// Runs Python text in a fresh private namespace (with __builtins__); mode is
// Py_file_input or Py_eval_input. Returns the result or the raised exception.
// namespace_out, when given, receives the namespace the text ran in.
Result<PyRef> run_python_text(const char* code, int mode, PyObject* locals = nullptr, PyRef* namespace_out = nullptr);

// ---------------------------------------------------------------------------
// Enumerations

// Slots shared by the enumeration classes (one-byte values): int() gives the
// code; == and != compare with an object of the class or anything the
// interpreter reads as an integer; every other case is NotImplemented.
template <class E, ClassId Id>
Result<PyRef> enum_int(PyObject* self) {
    auto me = MV_TRY(borrow_ref<E>(self, Id));
    return to_py_int(static_cast<int64_t>(*me));
}
template <class E, ClassId Id>
Result<PyRef> enum_compare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return PyRef::not_implemented();
    auto me = borrow_ref<E>(self, Id);
    if (!me.ok()) return PyRef::not_implemented();
    int64_t theirs;
    if (is_instance(other, Id)) {
        auto o = borrow_ref<E>(other, Id);
        if (!o.ok()) return PyRef::not_implemented();
        theirs = static_cast<int64_t>(*o.value());
    } else {
        auto v = extract_i64(other);
        if (!v.ok()) return PyRef::not_implemented();
        theirs = v.value();
    }
    bool equal = static_cast<int64_t>(*me.value()) == theirs;
    return PyRef::boolean(op == Py_EQ ? equal : !equal);
}

}  // namespace mv::py
