/*
 * Turns what a binding body leaves behind, a Result or a C++ exception, into what the C API
 * expects: a value, or nullptr or -1 with a Python error set. The entry templates pass returned
 * Results to the finish routines and call the exception handler from their catch blocks, so both
 * ways of failing end in a pending Python exception.
 */
#include "py_bindings/frame_entry.hpp"

#include <climits>
#include <new>
#include <stdexcept>

#include "py_bindings/frame_errors.hpp"
#include "utils/panic.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Entry routines

PyObject* finish_entry_error(Result<PyRef>&& r) {
    raise_error(std::move(r).error());
    return nullptr;
}

// Must run inside a catch block: the bare throw rethrows the current exception and would end the
// process if there were none. The handlers for bad_alloc and length_error stand before their base
// std::exception, which would otherwise report them as panics.
void handle_entry_exception() {
    try {
        throw;
    } catch (const Panic& p) {
        raise_panic_exception(p.payload());
    } catch (StopUnwind& s) {
        raise_error(std::move(s.error));
    } catch (const std::bad_alloc&) {
        raise_error(err::out_of_memory());
    } catch (const std::length_error&) {
        raise_error(err::out_of_memory(true));  // a size beyond what a container can hold
    } catch (const std::exception& e) {
        raise_panic_exception(std::string(e.what()));
    } catch (...) {
        raise_panic_exception(std::nullopt);
    }
}

int finish_setter(Result<void>&& r) {
    if (r.ok()) return 0;
    raise_error(std::move(r).error());
    return -1;
}

Py_ssize_t finish_len(Result<uint64_t>&& r) {
    if (!r.ok()) {
        raise_error(std::move(r).error());
        return -1;
    }
    auto n = length_slot_result(r.value());
    if (!n.ok()) {
        raise_error(std::move(n).error());
        return -1;
    }
    return n.value();
}

Py_hash_t finish_hash(Result<int64_t>&& r) {
    if (!r.ok()) {
        raise_error(std::move(r).error());
        return -1;
    }
    Py_hash_t h = static_cast<Py_hash_t>(r.value());
    // Python reserves -1 for a failed hash, so a body's -1 becomes -2.
    return h == -1 ? -2 : h;
}

int finish_contains(Result<bool>&& r) {
    if (!r.ok()) {
        raise_error(std::move(r).error());
        return -1;
    }
    return r.value() ? 1 : 0;
}

Error cannot_delete_item() { return err::plain(ExcClass::NotImplementedError, "can't delete item"); }

Result<PyRef> dispatch_equality_compare(PyObject* a, PyObject* b, int op, Result<PyRef> (*eq)(PyObject*, PyObject*)) {
    switch (op) {
        case Py_EQ: return eq(a, b);
        case Py_NE: {
            // not RichCompareBool: it would take identity for equality
            PyRef eqr = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
            if (!eqr) return fetch_pyerr();
            int r = PyObject_IsTrue(eqr.get());
            if (r < 0) return fetch_pyerr();
            // A result of 1 from the == above gives False here, and 0 gives True.
            return PyRef::boolean(r == 0);
        }
        case Py_LT:
        case Py_LE:
        case Py_GT:
        case Py_GE: return PyRef::not_implemented();
        default: panic("invalid compareop");
    }
}

Result<Py_ssize_t> length_slot_result(uint64_t n) {
    // Tested before the cast, which could turn a larger count negative: with 64-bit sizes 2^63 - 1
    // passes and 2^63 is refused.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return err::overflow_error();
    return static_cast<Py_ssize_t>(n);
}

}  // namespace mv::py
