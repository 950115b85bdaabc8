// Sample, Samples and their iterators.
#pragma once

#include "core/solution/sample/sample.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

Result<PyRef> create_sample_object(Sample s);
Result<PyRef> create_samples_object(SharedSolution sol);
Result<Borrow<Sample>> extract_sample_ref(PyObject* obj);

// A value as int (Binary, Spin, Integer) or float (Real); never a bool.
PyRef sample_value_to_py(const SampleValue& v);
// dict[name] = value.
Result<void> set_sample_value_item(PyObject* dict, std::string_view name, const SampleValue& v);

}  // namespace mv::py
