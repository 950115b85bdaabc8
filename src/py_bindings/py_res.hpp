// Result, ResultView and ResultIterator: one evaluated sample, a live view of
// a solution row, and the iterator over a solution's rows.
#pragma once

#include "core/solution/result/result.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

Result<PyRef> create_result_object(OwnedResult r);
Result<PyRef> create_result_view_object(SharedSolution sol, uint64_t idx);
Result<PyRef> create_result_iterator_object(SharedSolution sol);

}  // namespace mv::py
