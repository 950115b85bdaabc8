/*
 * Turns Python objects into C++ values. A refused or failed conversion comes back as an error in
 * the Result, either built here or taken from the interpreter's pending exception by fetch_pyerr,
 * so callers test the Result and not the error indicator. The integer readers differ in their
 * range checks and in whether the object first passes through PyNumber_Index. The text and dict
 * readers build on each other: extract_str copies what extract_str_view finds, and
 * extract_str_count_dict pairs extract_str with a count reader that the caller may choose.
 */
#include "py_bindings/frame_extract.hpp"

#include <climits>
#include <cstring>

namespace mv::py {

// ---------------------------------------------------------------------------
// Plain kinds

Result<bool> extract_bool(PyObject* o) {
    // The singletons are matched by identity, so an int such as 1 is refused and not read as true.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    PyTypeObject* tp = Py_TYPE(o);
    const char* name = tp->tp_name;  // "numpy.bool" / "numpy.bool_"
    // Matching the type's name recognises numpy's bool without including or importing numpy.
    if (name && (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0)) {
        if (tp->tp_as_number && tp->tp_as_number->nb_bool) {
            int r = tp->tp_as_number->nb_bool(o);
            if (r < 0) return fetch_pyerr();
            return r != 0;
        }
    }
    return type_check_failure(o, "PyBool");
}

Result<double> extract_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a legal value, so the error indicator decides: float subclasses or ints equal
    // to -1 pass.
    if (v == -1.0 && PyErr_Occurred()) return fetch_pyerr();
    return v;
}

Result<int64_t> extract_i64(PyObject* o) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<int64_t>(v);
}

Result<int32_t> extract_i32(PyObject* o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return fetch_pyerr();
    // Where long has 64 bits, 2147483648 gets this far, and the cast would turn it into
    // -2147483648.
    if (v < INT32_MIN || v > INT32_MAX) return err::plain(ExcClass::OverflowError, "out of range integral type conversion attempted");
    return static_cast<int32_t>(v);
}

Result<uint32_t> extract_u32(PyObject* o) {
    // PyLong_AsUnsignedLongLong takes int objects only, so other objects with __index__ are
    // converted first.
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    if (v > UINT32_MAX) return err::plain(ExcClass::OverflowError, "out of range integral type conversion attempted");
    return static_cast<uint32_t>(v);
}

Result<uint64_t> extract_non_negative_int(PyObject* o) {
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    int overflow = 0;
    // When the value does not fit, small is -1 with no exception set and overflow is -1 or 1, so
    // the error test below passes over it and the wide path runs.
    long long small = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (small == -1 && PyErr_Occurred()) return fetch_pyerr();
    if (overflow == 0) {
        if (small < 0) return err::value_error("Expected a non-negative number, received: " + std::to_string(small));
        return static_cast<uint64_t>(small);
    }
    // The value is read as a signed 128-bit integer first: it fits when
    // v (or ~v = -v - 1 for a negative v) needs at most 127 bits.
    PyRef magnitude = overflow < 0 ? PyRef::steal(PyNumber_Invert(idx.get())) : idx;
    if (!magnitude) return fetch_pyerr();
    // The bits of the absolute value are counted, hence the inversion: -2**127 becomes 2**127 - 1,
    // 127 bits, and is in range, while -2**127 - 1 becomes 2**127, 128 bits, and is refused.
    int64_t bits = static_cast<int64_t>(_PyLong_NumBits(magnitude.get()));
    if (bits < 0) return fetch_pyerr();
    if (bits > 127) return err::plain(ExcClass::OverflowError, "Python int larger than 128 bits");
    if (overflow < 0) {
        // The number is too wide for std::to_string, so Python prints its digits.
        PyRef s = PyRef::steal(PyObject_Str(idx.get()));
        const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
        if (!u) return fetch_pyerr();
        return err::value_error(std::string("Expected a non-negative number, received: ") + u);
    }
    // Counts are unsigned 64-bit: a larger value is refused, never cut to its low bits.
    if (bits > 64) return err::plain(ExcClass::OverflowError, "Python int too large to convert to a 64-bit count");
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // 2**64 - 1 equals the error marker and is a valid count, so the indicator must be asked too.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<uint64_t>(v);
}

Result<uint64_t> extract_u64(PyObject* o) {
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<uint64_t>(v);
}

Result<std::string_view> extract_str_view(PyObject* o) {
    if (!PyUnicode_Check(o)) return type_check_failure(o, "PyString");
    Py_ssize_t n;
    // Taking the length from Python keeps text with embedded NUL characters whole.
    const char* u = PyUnicode_AsUTF8AndSize(o, &n);
    if (!u) return fetch_pyerr();
    return std::string_view(u, static_cast<size_t>(n));
}

Result<std::string> extract_str(PyObject* o) {
    auto v = MV_TRY(extract_str_view(o));
    return std::string(v);
}

Result<PyRef> extract_bytes(PyObject* o) {
    if (!PyBytes_Check(o)) return type_check_failure(o, "PyBytes");
    return PyRef::borrow(o);
}

Result<std::string> extract_path_arg(PyObject* o) {
    PyRef p = PyRef::steal(PyOS_FSPath(o));
    if (!p) return fetch_pyerr();
    // PyOS_FSPath also lets bytes through, and these are refused here.
    if (!PyUnicode_Check(p.get())) return type_check_failure(p.get(), "PyString");
    PyRef enc = PyRef::steal(PyUnicode_EncodeFSDefault(p.get()));
    if (!enc) return fetch_pyerr();
    return std::string(PyBytes_AS_STRING(enc.get()), static_cast<size_t>(PyBytes_GET_SIZE(enc.get())));
}

Result<PyRef> extract_callable(PyObject* o, const char* msg) {
    if (!PyCallable_Check(o)) return err::type_error(msg);
    return PyRef::borrow(o);
}

Result<void> check_list_arg(PyObject* o) {
    // A str is itself a sequence and would otherwise be read as a list of its characters.
    if (PyUnicode_Check(o)) return err::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) return type_check_failure(o, "Sequence");
    return {};
}

Result<std::vector<std::pair<std::string, uint64_t>>> extract_str_count_dict(PyObject* o,
                                                                             Result<uint64_t> (*value)(PyObject*)) {
    return extract_dict_items<std::pair<std::string, uint64_t>>(
        o, [&](PyObject* k, PyObject* v) -> Result<std::pair<std::string, uint64_t>> {
            // The key is converted first, so a pair with both parts bad reports the key.
            auto key = MV_TRY(extract_str(k));
            return std::pair<std::string, uint64_t>(std::move(key), MV_TRY(value(v)));
        });
}

}  // namespace mv::py
