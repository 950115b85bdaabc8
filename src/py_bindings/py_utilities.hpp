// Conversions shared by several class families: NumPy arrays, dates and
// durations, text options.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/solution/print.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

// Loads the NumPy and datetime C APIs; called once at module start-up.
Result<void> init_utilities();

// A new one-dimensional bool array of n elements; fill with 0/1 bytes through data.
PyRef new_numpy_bool_array(size_t n, uint8_t** data);
PyRef list_to_numpy_array(std::span<const uint64_t> values);
PyRef list_to_numpy_array(std::span<const double> values);
PyRef list_to_numpy_array(std::span<const int32_t> values);
// A new C-ordered rows x cols float64 array holding the row-major values.
PyRef new_numpy_f64_matrix(size_t rows, size_t cols, std::span<const double> values);
// A new (rows, cols) float64 array of zeros from a zeroed allocation (pages stay
// untouched until written), and its data through *data.
PyRef new_numpy_f64_zeros(size_t rows, size_t cols, double** data);
// The truth value of a NumPy bool scalar; none for any other object.
std::optional<bool> numpy_bool_value(PyObject* o);

// A read-only view of a NumPy array argument, kept alive by `array`.
template <class T>
struct ArrayView {
    PyRef array;
    std::vector<size_t> shape;
    bool fortran = false;  // column-major data
    size_t size() const {
        size_t n = 1;
        for (size_t d : shape) n *= d;
        return n;
    }
    // The data as one flat buffer: only for C- or Fortran-contiguous arrays,
    // otherwise the TypeError "The given array is not contiguous".
    Result<std::span<const T>> flat() const {
        if (!contiguous_data) return err::type_error("The given array is not contiguous");
        return std::span<const T>(contiguous_data, size());
    }

    const T* contiguous_data = nullptr;  // null when not contiguous
    std::shared_ptr<std::vector<T>> aligned_copy;  // the data of an unaligned array
};

// Arrays of exactly `ndim` dimensions with a dtype equivalent to the element
// type; otherwise a TypeError naming the NumPy array kind. Contiguity is
// checked only when the data is read (flat()).
Result<ArrayView<double>> extract_f64_array(PyObject* o, int ndim);
Result<ArrayView<uint64_t>> extract_u64_array(PyObject* o, int ndim);
Result<ArrayView<int64_t>> extract_i64_array(PyObject* o, int ndim);

// (seconds, nanoseconds) since the epoch -> aware datetime in UTC.
Result<PyRef> point_in_time_to_datetime(int64_t seconds, uint32_t nanos);
// (seconds, nanoseconds) -> timedelta.
Result<PyRef> duration_to_timedelta(uint64_t seconds, uint32_t nanos);

// Solution.print options.
Result<PrintLayout> extract_layout_spec(PyObject* o);
Result<MetadataPlacement> extract_show_metadata_spec(PyObject* o);

// An errno value as the OSError subclass of its kind with the given text.
Error io_error_from_errno(int errnum, std::string msg);

}  // namespace mv::py
