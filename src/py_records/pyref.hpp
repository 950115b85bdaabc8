// PyRef: an owning reference to a Python object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace mv::py {

// Holds null or exactly one counted reference. Copying and destroying change the count, so they
// need the interpreter lock; moving does not.
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject* o) { return PyRef(o); }
    static PyRef borrow(PyObject* o) {
        Py_XINCREF(o);
        return PyRef(o);
    }
    static PyRef none() { return borrow(Py_None); }
    static PyRef not_implemented() { return borrow(Py_NotImplemented); }
    static PyRef boolean(bool b) { return borrow(b ? Py_True : Py_False); }

    PyRef(const PyRef& o) : o_(o.o_) { Py_XINCREF(o_); }
    PyRef(PyRef&& o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
    // Taking o by value serves copy and move alike. The old reference is dropped with the
    // parameter, after the new one is in place, so self-assignment works.
    PyRef& operator=(PyRef o) noexcept {
        std::swap(o_, o.o_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(o_); }

    PyObject* get() const { return o_; }
    PyObject* release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    explicit PyRef(PyObject* o) : o_(o) {}
    PyObject* o_ = nullptr;
};

}  // namespace mv::py
