// Solution: the Python class over a shared solution record.
#pragma once

#include "core/solution/builders.hpp"
#include "core/solution/sol.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

// A new Solution object over a new cell holding the record.
Result<PyRef> create_solution_object(Solution s);
// A further handle on the cell of a Solution argument.
Result<SharedSolution> extract_solution_value(PyObject* obj);
Result<Borrow<SharedSolution>> extract_solution_ref(PyObject* obj);

// A str (the name) or a Variable; anything else is the TypeError
// "keys have to be 'str' or 'Variable'".
Result<VariableKey> extract_variable_key(PyObject* obj);
// A dict of variable keys to floats, in the dict's order (the builders merge
// keys that name the same variable).
Result<SampleDict> extract_sample_dict(PyObject* obj);

}  // namespace mv::py
