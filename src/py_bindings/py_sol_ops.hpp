// Solution members defined in py_sol_ops.cpp: columns, statistics and
// printing. The Solution's member table names them.
#pragma once

#include "py_bindings/frame.hpp"

namespace mv::py {

extern const ArgSpec sol_add_var_spec;
extern const ArgSpec sol_add_vars_spec;
extern const ArgSpec sol_remove_var_spec;
extern const ArgSpec sol_remove_vars_spec;
extern const ArgSpec sol_expectation_spec;
extern const ArgSpec sol_temperature_spec;
extern const ArgSpec sol_cvar_spec;
extern const ArgSpec sol_feasibility_spec;
extern const ArgSpec sol_violations_spec;
extern const ArgSpec sol_print_spec;

Result<PyRef> sol_add_var(PyObject* self, Args args);
Result<PyRef> sol_add_vars(PyObject* self, Args args);
Result<PyRef> sol_remove_var(PyObject* self, Args args);
Result<PyRef> sol_remove_vars(PyObject* self, Args args);
Result<PyRef> sol_expectation_value(PyObject* self, Args args);
Result<PyRef> sol_temperature_weighted(PyObject* self, Args args);
Result<PyRef> sol_cvar(PyObject* self, Args args);
Result<PyRef> sol_feasibility_ratio(PyObject* self, Args args);
Result<PyRef> sol_highest_constraint_violations(PyObject* self, Args args);
Result<PyRef> sol_print(PyObject* self, Args args);
// tp_str: the table with the default print options.
Result<PyRef> sol_str(PyObject* self);

}  // namespace mv::py
