// Solution: adding and removing columns, statistics and table printing (the
// members are named in the Solution's table in py_sol.cpp).
#include <new>

#include "core/solution/modification.hpp"
#include "core/solution/print.hpp"
#include "core/solution/statistics.hpp"
#include "py_bindings/py_sol.hpp"
#include "py_bindings/py_sol_ops.hpp"
#include "py_bindings/py_utilities.hpp"
#include "py_bindings/py_value_source.hpp"
#include "py_bindings/py_vtype.hpp"

namespace mv::py {

namespace {

Result<Borrow<SharedSolution>> sol_ref(PyObject* self) { return extract_solution_ref(self); }

// --- columns

Result<std::vector<double>> extract_floats(PyObject* o) { return extract_list<double>(o, extract_f64); }

// A null slot (argument left out) and None both give an empty optional, so callers treat the two
// alike. Any other object has to convert to a Vtype, or the conversion error goes back to the
// caller.
Result<std::optional<Vtype>> extract_optional_vtype(PyObject* o) {
    if (!o || o == Py_None) return std::optional<Vtype>{};
    return std::optional<Vtype>(MV_TRY(extract_vtype_value(o)));
}

// "index out of range" inside the sample-column error of add_vars.
Error missing_position_error(size_t len, size_t index) {
    // With 2 keys and 3 data columns the third step asks for key 2, and the text reads "the len is
    // 2 but the index is 2".
    return err::sample_col_creation("index out of range: the len is " + std::to_string(len) + " but the index is " +
                                    std::to_string(index));
}

}  // namespace

const ArgSpec sol_add_var_spec{"Solution", "add_var", {"var", "data", "vtype"}, 2};
// All arguments become C++ values before the solution is borrowed and locked. A bad argument
// therefore leaves the solution untouched, and no conversion of Python objects runs under the
// write lock.
Result<PyRef> sol_add_var(PyObject* self, Args args) {
    PyObject* a[3];
    MV_TRY(parse_args(sol_add_var_spec, args, a));
    VariableKey key = MV_TRY(label(extract_variable_key(a[0]), "var"));
    std::vector<double> data = MV_TRY(label(extract_floats(a[1]), "data"));
    std::optional<Vtype> vtype = MV_TRY(label(extract_optional_vtype(a[2]), "vtype"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        const Vtype kind = column_type_for_key(key, vtype);
        MV_TRY(with_write_lock(*me, [&](Solution& s) { return add_column(s, key, data, kind); }));
        return PyRef::none();
    });
}

const ArgSpec sol_add_vars_spec{"Solution", "add_vars", {"variables", "data", "vtypes"}, 2};
// The data list sets how many columns are added. With 3 keys and 2 data columns, two columns are
// added and the third key is left over without an error, while a data column that lacks a key or a
// type is an error.
Result<PyRef> sol_add_vars(PyObject* self, Args args) {
    PyObject* a[3];
    MV_TRY(parse_args(sol_add_vars_spec, args, a));
    auto keys = MV_TRY(label(extract_list<VariableKey>(a[0], extract_variable_key), "variables"));
    auto data = MV_TRY(label(extract_list<std::vector<double>>(a[1], extract_floats), "data"));
    // The outer optional tells whether a list was given at all, the inner one whether an entry was
    // None. No list means that every key gets a kind from an empty vtype; a list that is too short
    // does not fill up that way.
    std::optional<std::vector<std::optional<Vtype>>> vtypes;
    if (a[2] && a[2] != Py_None)
        vtypes = MV_TRY(label(extract_list<std::optional<Vtype>>(a[2], extract_optional_vtype), "vtypes"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The shorter length keeps both keys[i] and (*vtypes)[i] in range below. With 3 keys and 2
        // vtypes only 2 kinds are made, and a third data column then fails on the kinds check with
        // len 2 and index 2.
        const size_t n_types = vtypes ? std::min(keys.size(), vtypes->size()) : keys.size();
        std::vector<Vtype> kinds;
        kinds.reserve(n_types);
        for (size_t i = 0; i < n_types; ++i)
            kinds.push_back(column_type_for_key(keys[i], vtypes ? (*vtypes)[i] : std::nullopt));
        // one column after another; running out of memory takes back those added
        return with_write_lock(*me, [&](Solution& s) -> Result<PyRef> {
            size_t added = 0;
            try {
                for (size_t i = 0; i < data.size(); ++i) {
                    // The kinds are never more than the keys, so when both run out at the same
                    // index it is the number of keys that gets reported.
                    if (i >= keys.size()) return missing_position_error(keys.size(), i);
                    if (i >= kinds.size()) return missing_position_error(kinds.size(), i);
                    // A failed add_column leaves here before the counter moves, so added counts
                    // finished columns only. Such a returned error does not pass through the
                    // handler below, which is for bad_alloc alone.
                    MV_TRY(add_column(s, keys[i], data[i], kinds[i]));
                    ++added;
                }
            } catch (const std::bad_alloc&) {
                // The new columns are the last ones, so dropping the counted number from the end
                // removes just what this call added. This happens inside the locked callback,
                // before the exception travels on; a column whose own add_column threw is not in
                // the count.
                drop_last_columns(s, added);
                throw;
            }
            return PyRef::none();
        });
    });
}

const ArgSpec sol_remove_var_spec{"Solution", "remove_var", {"var"}, 1};
Result<PyRef> sol_remove_var(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(sol_remove_var_spec, args, a));
    VariableKey key = MV_TRY(label(extract_variable_key(a[0]), "var"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The key is looked up and its column removed within one write lock, so the column cannot
        // move between the two steps.
        MV_TRY(with_write_lock(*me, [&](Solution& s) { return remove_column_by_key(s, key); }));
        return PyRef::none();
    });
}

const ArgSpec sol_remove_vars_spec{"Solution", "remove_vars", {"variables"}, 1};
Result<PyRef> sol_remove_vars(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(sol_remove_vars_spec, args, a));
    auto keys = MV_TRY(label(extract_list<VariableKey>(a[0], extract_variable_key), "variables"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        if (keys.empty()) return PyRef::none();  // takes no lock
        auto g = me->lock_write();
        // Planning and applying share one write guard, so the plan still fits the solution when it
        // is applied. An exception during planning leaves before changing() is called and before a
        // column has been removed.
        ColumnRemoval plan = plan_column_removal(*g, keys);
        g.changing();
        MV_TRY(apply_column_removal(*g, std::move(plan)));
        return PyRef::none();
    });
}

// --- statistics

const ArgSpec sol_expectation_spec{"Solution", "expectation_value", {"value_toggle"}, 0, {"..."}};
Result<PyRef> sol_expectation_value(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(sol_expectation_spec, args, a));
    // The slot is null when the argument was left out. It is handed on as it is, together with the
    // name, because the helper deals with the missing case itself.
    const ValueSource src = MV_TRY(extract_value_source_arg(a[0], "value_toggle"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The read guard is a temporary that lives until the call using it has returned, so the
        // solution stays locked for the whole computation.
        return to_py(MV_TRY(solution_expectation_value(*me->lock_read(), src)));
    });
}

const ArgSpec sol_temperature_spec{"Solution", "temperature_weighted", {"beta", "value_toggle"}, 1, {"..."}};
Result<PyRef> sol_temperature_weighted(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(sol_temperature_spec, args, a));
    const double beta = MV_TRY(label(extract_f64(a[0]), "beta"));
    const ValueSource src = MV_TRY(extract_value_source_arg(a[1], "value_toggle"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        return to_py(MV_TRY(solution_temperature_weighted(*me->lock_read(), beta, src)));
    });
}

const ArgSpec sol_cvar_spec{"Solution", "cvar", {"alpha", "value_toggle"}, 1, {"..."}};
Result<PyRef> sol_cvar(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(sol_cvar_spec, args, a));
    // Only the conversion to a double is checked here. A limit on alpha has to come from
    // solution_cvar, whose error is passed on unchanged.
    const double alpha = MV_TRY(label(extract_f64(a[0]), "alpha"));
    const ValueSource src = MV_TRY(extract_value_source_arg(a[1], "value_toggle"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(MV_TRY(solution_cvar(*me->lock_read(), alpha, src))); });
}

const ArgSpec sol_feasibility_spec{"Solution", "feasibility_ratio", {}, 0};
Result<PyRef> sol_feasibility_ratio(PyObject* self, Args args) {
    // There are no parameters and so no slots to fill, which is why the output array may be null.
    MV_TRY(parse_args(sol_feasibility_spec, args, nullptr));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(MV_TRY(solution_feasibility_ratio(*me->lock_read()))); });
}

const ArgSpec sol_violations_spec{"Solution", "highest_constraint_violations", {}, 0};
Result<PyRef> sol_highest_constraint_violations(PyObject* self, Args args) {
    MV_TRY(parse_args(sol_violations_spec, args, nullptr));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        auto idx = MV_TRY(solution_highest_constraint_violations(*me->lock_read()));
        // The test is on the presence of an index, not on its value: index 0 is returned as 0, and
        // None means that there is no index.
        return idx ? to_py_uint(*idx) : PyRef::none();
    });
}

// --- printing

namespace {

// Shared by print and str, so both give the same text for the same options. The read lock ends
// with the statement that makes the text, and the Python string is built without it.
Result<PyRef> render(PyObject* self, const PrintOptions& o) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string text = MV_TRY(print_solution(*me->lock_read(), o));
        return to_py(text);
    });
}

}  // namespace

// The last list holds the defaults as text only. The values used for missing arguments are those
// PrintOptions starts with, so a change to one has to be made in the other too.
const ArgSpec sol_print_spec{"Solution",
                             "print",
                             {"layout", "max_line_length", "max_column_length", "max_lines", "max_var_name_length",
                              "show_metadata"},
                             0,
                             {"\"column\"", "80", "5", "10", "10", "\"after\""}};
Result<PyRef> sol_print(PyObject* self, Args args) {
    PyObject* a[6];
    MV_TRY(parse_args(sol_print_spec, args, a));
    PrintOptions o;
    // A null slot keeps the option's initial value, so print(max_lines=3) changes that one field.
    // An explicit None is not a missing argument here: it goes to the converter like any other
    // object.
    if (a[0]) o.layout = MV_TRY(label(extract_layout_spec(a[0]), "layout"));
    if (a[1]) o.max_line_length = MV_TRY(label(extract_non_negative_int(a[1]), "max_line_length"));
    if (a[2]) o.max_column_length = MV_TRY(label(extract_non_negative_int(a[2]), "max_column_length"));
    if (a[3]) o.max_lines = MV_TRY(label(extract_non_negative_int(a[3]), "max_lines"));
    if (a[4]) o.max_var_name_length = MV_TRY(label(extract_non_negative_int(a[4]), "max_var_name_length"));
    if (a[5]) o.show_metadata = MV_TRY(label(extract_show_metadata_spec(a[5]), "show_metadata"));
    return render(self, o);
}

Result<PyRef> sol_str(PyObject* self) { return render(self, PrintOptions{}); }

}  // namespace mv::py
