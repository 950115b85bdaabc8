// What passes written in Python hold: strong references to Python objects,
// taken and released with the interpreter lock held.
#pragma once

#include <memory>

#include "py_records/pyref.hpp"

namespace mv::py {

// Holds the interpreter lock for a scope, re-entrantly: a thread that holds it
// already keeps it afterwards.
class GilGuard {
public:
    GilGuard() : state_(PyGILState_Ensure()) {}
    ~GilGuard() { PyGILState_Release(state_); }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    PyGILState_STATE state_;
};

// A new reference in an opaque handle; every copy shares it, and the last
// one gives it back.
inline std::shared_ptr<void> hold_py(PyObject* o) {
    Py_INCREF(o);
    return std::shared_ptr<void>(o, [](void* p) { Py_XDECREF(static_cast<PyObject*>(p)); });
}

// A strong reference whose copies take a new reference under the lock.
class HeldObject {
public:
    explicit HeldObject(PyObject* o) {
        GilGuard g;
        ref_ = PyRef::borrow(o);
    }
    HeldObject(const HeldObject& o) {
        GilGuard g;
        ref_ = o.ref_;
    }
    HeldObject& operator=(const HeldObject&) = delete;
    ~HeldObject() {
        GilGuard g;
        ref_ = PyRef();
    }
    PyObject* get() const { return ref_.get(); }

private:
    PyRef ref_;
};

}  // namespace mv::py
