/*
 * Converts between C++ values and Python objects: numeric spans to and from NumPy arrays, second
 * and nanosecond pairs to datetime objects, option strings to enums, and errno values to Python
 * exceptions. init_utilities has to succeed first, because it fills the NumPy and datetime API
 * tables the other functions call through; the NumPy functions test a shared flag for this and
 * panic when it is unset. Builders copy the caller's values into a newly allocated array or hand
 * out a pointer for filling it. Extractors check rank and dtype, then return a view that keeps the
 * source array referenced and copies only misaligned data.
 */
#include "py_bindings/py_utilities.hpp"

#include <cerrno>
#include <cstring>

// Has to be defined before the NumPy headers are included: it names the global pointer to the
// NumPy API table, and a source file that sees another name would use a different, unfilled
// pointer.
#define PY_ARRAY_UNIQUE_SYMBOL MORVANE_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
#include <datetime.h>

namespace mv::py {

namespace {

// import_array1 is a macro that returns its argument from the enclosing function when the import
// fails, leaving a Python exception set. It therefore needs a function of its own that returns
// int.
int load_numpy() {
    import_array1(-1);
    return 0;
}

bool g_numpy_loaded = false;

// Until the import has run, the API table pointer is null and every PyArray_ call would go through
// it, so this stops with a message instead.
void require_numpy() {
    if (!g_numpy_loaded) panic("Failed to access NumPy array API capsule");
}

template <class T>
Result<ArrayView<T>> extract_array(PyObject* o, int ndim, int typenum) {
    require_numpy();
    if (!PyArray_Check(o)) return type_check_failure(o, "PyArray");
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    // DescrFromType gives a new reference, released right after the comparison so that neither
    // return path leaks it.
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    // Equivalence is looser than equal type numbers: two C integer types of the same width and
    // signedness match. A byte-swapped dtype does not, so elements can be read directly as T.
    bool same = PyArray_NDIM(arr) == ndim && PyArray_EquivTypes(PyArray_DESCR(arr), want);
    Py_DECREF(want);
    if (!same) return type_check_failure(o, "PyArray");
    bool c = PyArray_IS_C_CONTIGUOUS(arr), f = PyArray_IS_F_CONTIGUOUS(arr);
    ArrayView<T> v;
    v.array = PyRef::borrow(o);
    for (int i = 0; i < ndim; ++i) v.shape.push_back(static_cast<size_t>(PyArray_DIM(arr, i)));
    // A strided slice is neither C- nor Fortran-contiguous, so contiguous_data stays null.
    // Extraction still succeeds and the error appears only when flat() is called.
    if ((c || f) && PyArray_DATA(arr)) {
        // An array with no elements is never read, so its alignment does not matter. size()
        // depends on the shape filled in just above.
        if (PyArray_ISALIGNED(arr) || v.size() == 0) {
            v.contiguous_data = static_cast<const T*>(PyArray_DATA(arr));
        } else {
            // elements of a misaligned buffer are copied out, never read in place
            v.aligned_copy = std::make_shared<std::vector<T>>(v.size());
            if (!v.aligned_copy->empty())
                std::memcpy(v.aligned_copy->data(), PyArray_DATA(arr), v.aligned_copy->size() * sizeof(T));
            // The pointer leads into the shared vector, so copies of the view stay valid: they
            // share the same buffer.
            v.contiguous_data = v.aligned_copy->data();
        }
    }
    // One-dimensional contiguous arrays carry both flags and count as C order. Only an array such
    // as a 2 x 3 one stored by columns, with c false and f true, is marked fortran.
    v.fortran = !c && f;
    return v;
}

// The bytes are copied without conversion, so typenum must describe exactly the layout of T; the
// list_to_numpy_array overloads fix the matching pairs.
template <class T>
PyRef new_array(std::span<const T> values, int typenum) {
    require_numpy();
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyRef a = checked(PyArray_SimpleNew(1, dims, typenum));
    // An empty span may have a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), values.data(), values.size() * sizeof(T));
    return a;
}

}  // namespace

Result<void> init_utilities() {
    if (load_numpy() < 0) return fetch_pyerr();
    g_numpy_loaded = true;
    // datetime.h declares PyDateTimeAPI as a static pointer in each source file, so this import
    // serves only the date functions here. On failure it leaves the pointer null with an exception
    // set.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) return fetch_pyerr();
    return {};
}

// PyArray_SimpleNew does not clear the memory, so the caller must write all n bytes. The pointer
// is valid only while the returned array lives.
PyRef new_numpy_bool_array(size_t n, uint8_t** data) {
    require_numpy();
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    PyRef a = checked(PyArray_SimpleNew(1, dims, NPY_BOOL));
    *data = static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
    return a;
}

std::optional<bool> numpy_bool_value(PyObject* o) {
    require_numpy();
    if (!PyArray_IsScalar(o, Bool)) return std::nullopt;
    return PyArrayScalar_VAL(o, Bool) != 0;
}

PyRef list_to_numpy_array(std::span<const uint64_t> values) { return new_array(values, NPY_UINT64); }
PyRef list_to_numpy_array(std::span<const double> values) { return new_array(values, NPY_FLOAT64); }
PyRef list_to_numpy_array(std::span<const int32_t> values) { return new_array(values, NPY_INT32); }

PyRef new_numpy_f64_matrix(size_t rows, size_t cols, std::span<const double> values) {
    require_numpy();
    // Checked before allocating, since the copy below takes its length from values: a 2 x 3 matrix
    // needs exactly 6, more would run past the array and fewer would leave elements unset.
    if (values.size() != rows * cols) panic("matrix values do not match the shape");
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyRef a = checked(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), values.data(), values.size() * sizeof(double));
    return a;
}

PyRef new_numpy_f64_zeros(size_t rows, size_t cols, double** data) {
    require_numpy();
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    // PyArray_Zeros takes over the descriptor reference, so it is not released here, unlike in
    // extract_array. The last argument 0 asks for C order.
    PyRef a = checked(PyArray_Zeros(2, dims, PyArray_DescrFromType(NPY_FLOAT64), 0));
    *data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
    return a;
}

Result<ArrayView<double>> extract_f64_array(PyObject* o, int ndim) { return extract_array<double>(o, ndim, NPY_FLOAT64); }
Result<ArrayView<uint64_t>> extract_u64_array(PyObject* o, int ndim) { return extract_array<uint64_t>(o, ndim, NPY_UINT64); }
Result<ArrayView<int64_t>> extract_i64_array(PyObject* o, int ndim) { return extract_array<int64_t>(o, ndim, NPY_INT64); }

Result<PyRef> point_in_time_to_datetime(int64_t seconds, uint32_t nanos) {
    // The seconds are cast to unsigned below, where a negative value would turn into a huge
    // duration.
    if (seconds < 0) panic("point in time before the Unix epoch");
    PyRef epoch = PyRef::steal(PyDateTimeAPI->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, PyDateTime_TimeZone_UTC,
                                                                        PyDateTimeAPI->DateTimeType));
    if (!epoch) return fetch_pyerr();
    PyRef delta = MV_TRY(duration_to_timedelta(static_cast<uint64_t>(seconds), nanos));
    // Python's own datetime addition does the calendar work; a result beyond the largest year it
    // supports raises an exception, which is passed on.
    PyRef sum = PyRef::steal(PyNumber_Add(epoch.get(), delta.get()));
    if (!sum) return fetch_pyerr();
    return sum;
}

Result<PyRef> duration_to_timedelta(uint64_t seconds, uint32_t nanos) {
    // Splits off whole days because timedelta takes int parts: 90061 seconds become 1 day and 3661
    // seconds. Nanoseconds are cut to microseconds, so 1999 gives 1.
    uint64_t days = seconds / 86400;
    // Keeps the cast to int in range. Day counts that pass here but exceed timedelta's own limit
    // fail in PyDelta_FromDSU and return its exception.
    if (days >= (uint64_t(1) << 31)) return err::value_error("out of range integral type conversion attempted");
    PyRef d = PyRef::steal(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds % 86400),
                                           static_cast<int>(nanos / 1000)));
    if (!d) return fetch_pyerr();
    return d;
}

Result<PrintLayout> extract_layout_spec(PyObject* o) {
    auto s = MV_TRY(extract_str_view(o));
    if (s == "row") return PrintLayout::Row;
    if (s == "column") return PrintLayout::Column;
    return err::value_error("Invalid spec '" + std::string(s) + "'. Expected one of 'row', 'column'.");
}

Result<MetadataPlacement> extract_show_metadata_spec(PyObject* o) {
    auto s = MV_TRY(extract_str_view(o));
    if (s == "before") return MetadataPlacement::Before;
    if (s == "after") return MetadataPlacement::After;
    if (s == "hide") return MetadataPlacement::Hide;
    return err::value_error("Invalid spec '" + std::string(s) + "'. Expected one of 'before', 'after', 'hide'.");
}

// Errno values not listed stay plain OSError. ENOMEM is the exception to the family, since
// Python's MemoryError is not a subclass of OSError.
Error io_error_from_errno(int errnum, std::string msg) {
    ExcClass cls = ExcClass::OSError;
    switch (errnum) {
        case ENOENT: cls = ExcClass::FileNotFoundError; break;
        case EACCES:
        case EPERM: cls = ExcClass::PermissionError; break;
        case ECONNREFUSED: cls = ExcClass::ConnectionRefusedError; break;
        case ECONNRESET: cls = ExcClass::ConnectionResetError; break;
        case ECONNABORTED: cls = ExcClass::ConnectionAbortedError; break;
        case EPIPE: cls = ExcClass::BrokenPipeError; break;
        case EEXIST: cls = ExcClass::FileExistsError; break;
        case EAGAIN: cls = ExcClass::BlockingIOError; break;
        case ETIMEDOUT: cls = ExcClass::TimeoutError; break;
        case EINTR: cls = ExcClass::InterruptedError; break;
        case EISDIR: cls = ExcClass::IsADirectoryError; break;
        case ENOTDIR: cls = ExcClass::NotADirectoryError; break;
        case ENOMEM: cls = ExcClass::MemoryError; break;
        default: break;
    }
    return err::io(cls, std::move(msg));
}

}  // namespace mv::py
