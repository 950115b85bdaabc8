// Instances: borrow flags and thread binding, creation and release.
#pragma once

#include "py_records/pyref.hpp"

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "py_bindings/frame_classes.hpp"
#include "py_bindings/frame_errors.hpp"
#include "utils/errors.hpp"
#include "utils/result.hpp"

namespace mv::py {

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
            release_exclusive(c_);
        else
            release_shared(c_);
        c_ = nullptr;
    }
    Cell<T>* c_ = nullptr;
    bool exclusive_ = false;
};

#ifdef Py_GIL_DISABLED
Result<void> take_shared(CellBase* c);
Result<void> take_exclusive(CellBase* c);
inline void release_shared(CellBase* c) { c->borrow.fetch_sub(1); }
inline void release_exclusive(CellBase* c) { c->borrow.store(0); }
inline bool exclusively_borrowed(const CellBase* c) { return c->borrow.load() == -1; }
#else
Error already_mutably_borrowed();
Error already_borrowed();
inline Result<void> take_shared(CellBase* c) {
    if (c->borrow == -1) [[unlikely]]
        return already_mutably_borrowed();
    ++c->borrow;
    return {};
}
inline Result<void> take_exclusive(CellBase* c) {
    if (c->borrow != 0) [[unlikely]]
        return already_borrowed();
    c->borrow = -1;
    return {};
}
inline void release_shared(CellBase* c) { --c->borrow; }
inline void release_exclusive(CellBase* c) { c->borrow = 0; }
inline bool exclusively_borrowed(const CellBase* c) { return c->borrow == -1; }
#endif
// A fresh object's flag.
inline void init_borrow_flag(CellBase* c) { new (&c->borrow) BorrowFlag(0); }

// Whether obj, not of type tp itself, is of a subclass of it.
bool is_subclass_instance(PyObject* obj, PyTypeObject* tp);
inline bool is_instance(PyObject* obj, ClassId id) {
    PyTypeObject* tp = type_object_or_panic(id);
    if (Py_TYPE(obj) == tp) return true;
    // the usual other operands: no class of this module derives from them
    if (PyFloat_CheckExact(obj) || PyLong_CheckExact(obj)) return false;
    return is_subclass_instance(obj, tp);
}
// The TypeError of an object that is not of the class.
Error class_type_failure(PyObject* obj, ClassId id);
inline Result<void> check_type(PyObject* obj, ClassId id) {
    if (is_instance(obj, id)) [[likely]]
        return {};
    return class_type_failure(obj, id);
}
// Panics for a thread-bound object used from a thread that does not own it.
void check_thread_bound(PyObject* obj, ClassId id);
inline void check_thread(PyObject* obj, ClassId id) {
    if (class_info(id).thread_bound()) check_thread_bound(obj, id);
}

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
// A shared borrow for an operator's own operand, known to be of the class:
// none when its borrow is refused (the operator then answers NotImplemented).
template <class T>
[[gnu::always_inline]] inline std::optional<Borrow<T>> try_borrow_instance(PyObject* obj, ClassId id) {
    if (class_info(id).thread_bound()) check_thread(obj, id);
    auto* c = static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(obj));
    if (!take_shared(c).ok()) return std::nullopt;
    return Borrow<T>(c, false);
}
// The same for any object: none too when obj is not of the class.
template <class T>
std::optional<Borrow<T>> try_borrow_ref(PyObject* obj, ClassId id) {
    if (!is_instance(obj, id)) return std::nullopt;
    return try_borrow_instance<T>(obj, id);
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

// PyObject_Init for memory of a heap type's object, without the call where
// the interpreter exports the reference count's set-up.
inline void init_object_header(PyObject* o, PyTypeObject* heap_type) {
#if PY_VERSION_HEX < 0x030D0000
    Py_SET_TYPE(o, heap_type);
    Py_INCREF(heap_type);
    _Py_NewReference(o);
#else
    PyObject_Init(o, heap_type);
#endif
}

// Released objects of one exact class kept for reuse, as the interpreter
// keeps its floats. Only for classes that are neither thread-bound nor
// collected, whose objects are plain object memory of one size. Every call
// holds the interpreter lock; a build without one keeps none. Destroy ends
// the life of a released object's value.
template <class T>
inline void destroy_value(T& v) {
    v.~T();
}
template <class T, void (*Destroy)(T&) = &destroy_value<T>>
class ObjectPool {
#ifdef Py_GIL_DISABLED
    static constexpr size_t kCapacity = 0;
#else
    static constexpr size_t kCapacity = 256;
#endif
    PyObject* kept_[kCapacity ? kCapacity : 1];
    size_t count_ = 0;

public:
    // Memory for an object of type, kept or new; nullptr with the error set.
    PyObject* alloc(PyTypeObject* type) {
        if (count_ == 0) return alloc_instance(type);
        PyObject* o = kept_[--count_];
        init_object_header(o, type);
        auto* c = reinterpret_cast<CellBase*>(o);
        init_borrow_flag(c);
        c->owner = 0;
        return o;
    }
    // Destroys the value; the memory is kept when the object is of type
    // exact and there is room, and freed otherwise.
    void release(PyObject* self, PyTypeObject* exact) {
        PyTypeObject* tp = Py_TYPE(self);
        try {
            Destroy(static_cast<Cell<T>*>(reinterpret_cast<CellBase*>(self))->value);
        } catch (const std::exception& e) {
            report_dealloc_panic(e.what());
        }
        if (count_ < kCapacity && tp == exact) {
            kept_[count_++] = self;
        } else {
            tp->tp_free(self);
        }
        Py_DECREF(tp);
    }
};

template <class T>
ClassMembers ClassMembers::of() {
    ClassMembers m;
    m.basicsize = sizeof(Cell<T>);
    m.dealloc = &dealloc_cell<T>;
    return m;
}

}  // namespace mv::py
