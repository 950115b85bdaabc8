// Entry routines: methods, getters, setters and type slots around bodies
// that return Result.
#pragma once

#include "py_records/pyref.hpp"

#include <cstdint>
#include <type_traits>

#include "py_bindings/frame_args.hpp"
#include "utils/errors.hpp"
#include "utils/result.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Entry routines

using Body = Result<PyRef> (*)(PyObject* self, Args args);

// Raises r's error; nullptr.
PyObject* finish_entry_error(Result<PyRef>&& r);
inline PyObject* finish_entry(Result<PyRef>&& r) {
    if (r.ok()) [[likely]]
        return std::move(r).value().release();
    return finish_entry_error(std::move(r));
}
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

}  // namespace mv::py
