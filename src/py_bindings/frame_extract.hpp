// Extraction of plain values from Python objects.
#pragma once

#include "py_records/pyref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py_bindings/frame_errors.hpp"
#include "utils/errors.hpp"
#include "utils/result.hpp"

namespace mv::py {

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
        if (stop_pending()) return fetch_pyerr();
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

}  // namespace mv::py
