// Solution: properties (NumPy arrays in and out), row access, equality and
// repr, the builders, filters and the best row.
#include "py_bindings/py_sol.hpp"

#include "core/solution/builders.hpp"
#include "py_bindings/py_encoding.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_model.hpp"
#include "py_bindings/py_res.hpp"
#include "py_bindings/py_sample.hpp"
#include "py_bindings/py_sense.hpp"
#include "py_bindings/py_sol_ops.hpp"
#include "py_bindings/py_timing.hpp"
#include "py_bindings/py_utilities.hpp"
#include "py_bindings/py_var.hpp"
#include "py_bindings/py_vtype.hpp"

#include <limits>

namespace mv::py {

namespace {

// Borrows the shared handle only. It takes no lock, so the contents of the Solution still have to
// be reached through lock_read or with_write_lock.
Result<Borrow<SharedSolution>> sol_ref(PyObject* self) { return borrow_ref<SharedSolution>(self, ClassId::Solution); }

// --- properties

Result<PyRef> sol_results(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    // The iterator gets the shared handle, so no lock is taken and no row is copied at this point.
    return call_guarded([&]() -> Result<PyRef> { return create_result_iterator_object(*me); });
}

Result<PyRef> sol_samples(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_samples_object(*me); });
}

// One getter serves each optional column of doubles: the member pointer given as template argument
// picks the field, so obj_values and raw_energies are two instances of the same code.
template <std::optional<std::vector<double>> Solution::*Field>
Result<PyRef> sol_get_floats(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // copied under the lock, the array made after it
        std::optional<std::vector<double>> v = (*me->lock_read()).*Field;
        // An unset column is None in Python, while a column that is set but has no entries is an
        // array of length zero. The two stay distinct.
        if (!v) return PyRef::none();
        return list_to_numpy_array(std::span<const double>(*v));
    });
}

// The setter that pairs with sol_get_floats. The input is checked and converted before the
// solution is borrowed for writing, and the field is assigned last, so a failing conversion leaves
// the old column in place. None clears the column.
template <std::optional<std::vector<double>> Solution::*Field>
Result<void> sol_set_floats(PyObject* self, PyObject* value) {
    std::optional<ArrayView<double>> arr;
    if (value != Py_None) arr = MV_TRY(label(extract_f64_array(value, 1), "input"));
    auto me = MV_TRY(borrow_mut<SharedSolution>(self, ClassId::Solution));
    std::optional<std::vector<double>> values;
    // The values are copied into a vector of our own, because the view refers to memory that
    // belongs to the caller's array and may change or go away later.
    if (arr) {
        auto flat = MV_TRY(arr->flat());
        values.emplace(flat.begin(), flat.end());
    }
    return call_guarded([&]() -> Result<void> {
        // The vector is complete by now, so the write lock covers just a move and no conversion
        // that could fail halfway.
        with_write_lock(*me, [&](Solution& s) { s.*Field = std::move(values); });
        return {};
    });
}

Result<PyRef> sol_counts(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The copy is a statement of its own so that the lock ends with it. Allocating Python
        // objects can start a garbage collection and so run other Python code, which may want to
        // lock this same solution.
        std::vector<uint64_t> counts = me->lock_read()->counts;
        return list_to_numpy_array(std::span<const uint64_t>(counts));
    });
}

Result<PyRef> sol_get_runtime(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // Copied out for the same reason as the counts: the lock is gone before the Timing object
        // is made.
        std::optional<Timing> t = me->lock_read()->timing;
        if (!t) return PyRef::none();
        return create_timing_object(*t);
    });
}

Result<void> sol_set_runtime(PyObject* self, PyObject* value) {
    // There is no None branch as in sol_set_floats: whatever is assigned goes straight to
    // extract_timing_value. The value is read before the lock is taken, so an error from it
    // changes nothing.
    Timing t = MV_TRY(label(extract_timing_value(value), "timing"));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<void> {
        with_write_lock(*me, [&](Solution& s) { s.timing = t; });
        return {};
    });
}

Result<PyRef> sol_sense(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        const Sense sense = me->lock_read()->sense;
        return create_sense_object(sense);
    });
}

Result<PyRef> sol_best_sample_idx(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        auto idx = me->lock_read()->best_sample_idx;
        // The optional was copied out under the lock. Without a recorded best sample the result is
        // None, which keeps it apart from index 0.
        return idx ? to_py_uint(*idx) : PyRef::none();
    });
}

Result<PyRef> sol_variable_names(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<std::string> names = me->lock_read()->variable_names;
        return build_list(names.size(), [&](size_t i) -> Result<PyRef> { return to_py(names[i]); });
    });
}

// --- slots

Result<uint64_t> sol_len(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    // The length counts samples, not variables. Both length slots of the class use this function.
    return call_guarded([&]() -> Result<uint64_t> { return me->lock_read()->n_samples; });
}

Result<PyRef> sol_getitem(PyObject* self, PyObject* key) {
    auto me = MV_TRY(sol_ref(self));
    // A key that is no integer gets the indexing message below instead of the conversion error.
    // Errors that is_stop recognises are the exception and have to pass through unchanged, or a
    // request to stop would be turned into a TypeError.
    auto k = extract_i64(key);
    if (!k.ok()) {
        if (is_stop(k.error())) return std::move(k).error();
        return err::type_error("unsupported type for indexing");
    }
    const int64_t i = k.value();
    return call_guarded([&]() -> Result<PyRef> {
        // Negative indices are refused, not counted from the end. This test must precede the cast
        // below, since -1 as uint64_t is 18446744073709551615 and would be reported as out of
        // bounds instead. With three samples, 0 to 2 are accepted, 3 is out of bounds and -1 is a
        // negative number error.
        if (i < 0) return negative_number_error(i);
        if (static_cast<uint64_t>(i) >= me->lock_read()->n_samples) return index_out_of_bounds_error(std::to_string(i));
        // The view is made from the shared handle, so it refers to this solution and not to a
        // private copy as the view from sol_best does.
        return create_result_view_object(*me, static_cast<uint64_t>(i));
    });
}

Result<PyRef> sol_eq(PyObject* a, PyObject* b) {
    // NotImplemented, unlike False, lets Python try the other operand's comparison before it falls
    // back to identity.
    if (!is_instance(b, ClassId::Solution)) return PyRef::not_implemented();
    auto me = sol_ref(a);
    if (!me.ok()) return PyRef::not_implemented();
    auto other = sol_ref(b);
    if (!other.ok()) return PyRef::not_implemented();
    const SharedSolution& x = *me.value();
    const SharedSolution& y = *other.value();
    // Two handles to one record are equal without a look at the data. Returning here also keeps
    // the code below from taking the same lock twice.
    if (x.same(y)) return PyRef::boolean(true);
    return call_guarded([&]() -> Result<PyRef> {
        // Both locks are held until the comparison is done, so neither solution can be changed by
        // a writer halfway through it.
        auto lx = x.lock_read();
        auto ly = y.lock_read();
        return PyRef::boolean(solutions_equal(*lx, *ly));
    });
}

Result<PyRef> sol_compare(PyObject* a, PyObject* b, int op) { return dispatch_equality_compare(a, b, op, sol_eq); }

Result<PyRef> sol_repr(PyObject* self) {
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // Only reads: running out of memory leaves the solution usable.
        std::string text = MV_TRY(with_lock_unpoisoned(*me, [](const Solution& s) { return fmt_solution_repr(s); }));
        // The Python string is made from finished text, after the lock has been given back.
        return to_py(text);
    });
}

// Iterating over a solution is the same as iterating over its results property: both take this one
// path.
Result<PyRef> sol_iter(PyObject* self) { return sol_results(self); }

// --- builders

// env, model and timing of the dict and count builders.
Result<SolutionBuildArgs> build_args(PyObject* env, PyObject* model, PyObject* timing) {
    // Sense is left unset here because the builders have it at different argument positions; each
    // sets it on the returned value itself. A null pointer means the argument was left out, and it
    // is treated like an explicit None.
    SolutionBuildArgs a;
    if (env && env != Py_None) a.env = MV_TRY(label(extract_environment_value(env), "env"));
    if (model && model != Py_None) a.model = MV_TRY(label(extract_model_value(model), "model")).model;
    a.timing = MV_TRY(extract_optional_timing_arg(timing, "timing"));
    return a;
}

// Reads an optional list argument. Left out or None gives an empty optional, whereas an empty
// Python list gives a vector with no items, so the builders can tell the two apart. An error in an
// item is labelled with the name of the whole argument.
template <class T, class F>
Result<std::optional<std::vector<T>>> optional_list(PyObject* o, const char* name, F&& item) {
    if (!o || o == Py_None) return std::optional<std::vector<T>>{};
    return std::optional<std::vector<T>>(MV_TRY(label(extract_list<T>(o, item), name)));
}

const ArgSpec sol_from_dict_spec{"Solution", "from_dict", {"data", "env", "model", "timing", "counts", "sense", "energy"}, 1};
Result<PyRef> sol_from_dict(PyObject*, Args args) {
    // The array needs one entry for each name in the spec, in the same order, and the indices
    // below depend on that order. An argument that was left out is a null pointer, which is why
    // the optional ones are tested before use.
    PyObject* a[7];
    MV_TRY(parse_args(sol_from_dict_spec, args, a));
    // All arguments are converted before the solution is built. The order of these statements
    // decides which error is reported when several are wrong: data comes first, then env, model
    // and timing, then the rest.
    auto data = MV_TRY(label(extract_sample_dict(a[0]), "data"));
    auto common = MV_TRY(build_args(a[1], a[2], a[3]));
    std::optional<uint64_t> count;
    if (a[4] && a[4] != Py_None) count = MV_TRY(label(extract_u64(a[4]), "counts"));
    common.sense = MV_TRY(extract_optional_sense_arg(a[5], "sense"));
    std::optional<double> energy;
    if (a[6] && a[6] != Py_None) energy = MV_TRY(label(extract_f64(a[6]), "energy"));
    return call_guarded([&]() -> Result<PyRef> {
        return create_solution_object(MV_TRY(solution_from_dict(data, common, count, energy)));
    });
}

const ArgSpec sol_from_dicts_spec{"Solution", "from_dicts", {"data", "env", "model", "timing", "counts", "sense", "energies"}, 1};
Result<PyRef> sol_from_dicts(PyObject*, Args args) {
    PyObject* a[7];
    MV_TRY(parse_args(sol_from_dicts_spec, args, a));
    auto data = MV_TRY(label(extract_list<SampleDict>(a[0], extract_sample_dict), "data"));
    auto common = MV_TRY(build_args(a[1], a[2], a[3]));
    // Here counts and energies are lists, where from_dict takes a single number for each. Whether
    // their lengths fit the data is not checked at this level; the lists go to solution_from_dicts
    // as they are.
    auto counts = MV_TRY(optional_list<uint64_t>(a[4], "counts", extract_u64));
    common.sense = MV_TRY(extract_optional_sense_arg(a[5], "sense"));
    auto energies = MV_TRY(optional_list<double>(a[6], "energies", extract_f64));
    return call_guarded([&]() -> Result<PyRef> {
        return create_solution_object(MV_TRY(solution_from_dicts(data, common, counts, energies)));
    });
}

// There is no counts argument, because data already maps each bitstring to its count, so sense
// moves up to index 4. The last list holds the defaults of the seven names after data; its RTL has
// to agree with the value bit_order starts from in the function below.
const ArgSpec sol_from_counts_spec{"Solution",
                                   "from_counts",
                                   {"data", "env", "model", "timing", "sense", "bit_order", "energies", "var_order"},
                                   1,
                                   {"None", "None", "None", "None", "\"RTL\"", "None", "None"}};
Result<PyRef> sol_from_counts(PyObject*, Args args) {
    PyObject* a[8];
    MV_TRY(parse_args(sol_from_counts_spec, args, a));
    auto data = MV_TRY(label(extract_str_count_dict(a[0], extract_u64), "data"));
    auto common = MV_TRY(build_args(a[1], a[2], a[3]));
    common.sense = MV_TRY(extract_optional_sense_arg(a[4], "sense"));
    std::string bit_order = "RTL";
    // Only a missing argument keeps RTL. An explicit None is not taken as missing, as it is for
    // the other options, but goes to extract_str like any other value.
    if (a[5]) bit_order = MV_TRY(label(extract_str(a[5]), "bit_order"));
    auto energies = MV_TRY(optional_list<double>(a[6], "energies", extract_f64));
    auto var_order = MV_TRY(optional_list<std::string>(a[7], "var_order", extract_str));
    return call_guarded([&]() -> Result<PyRef> {
        return create_solution_object(MV_TRY(solution_from_counts(data, common, bit_order, energies, var_order)));
    });
}

// Reads an integer into a narrower type and fails instead of wrapping. The range is that of the
// storage type, not of the variable: for uint8_t it is 0 to 255, so 2 passes even for a binary
// column.
template <class T>
Result<T> extract_small_int(PyObject* o) {
    long long v = MV_TRY(extract_i64(o));
    // Without this test the cast would keep just the low bits: 300 would become 44 as uint8_t, and
    // 200 would become -56 as int8_t. T has to be narrower than long long, since against a
    // uint64_t limit the comparison would turn unsigned and let -1 through.
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        return err::plain(ExcClass::OverflowError, "out of range integral type conversion attempted");
    return static_cast<T>(v);
}

// Reads a list of lists, passing each inner item to the given reader. Unlike optional_list it
// returns an empty outer vector when the argument is missing or None, so the caller cannot tell
// that from an empty list. An error at either level carries the argument's name.
template <class T, class F>
Result<std::vector<std::vector<T>>> extract_nested(PyObject* o, const char* name, F&& item) {
    if (!o || o == Py_None) return std::vector<std::vector<T>>{};
    return label(extract_list<std::vector<T>>(o, [&](PyObject* row) { return extract_list<T>(row, item); }), name);
}

const ArgSpec sol_build_spec{"Solution", "_build",
                              {"component_types", "variable_names", "binary_cols", "spin_cols", "int_cols", "real_cols",
                               "raw_energies", "timing", "counts", "sense", "obj_values", "constraints",
                               "variable_bounds", "feasible"},
                              1};
Result<PyRef> sol_build(PyObject*, Args args) {
    // Fourteen entries for the fourteen names in sol_build_spec. A new argument means changing the
    // spec, this size and the indices after it together.
    PyObject* a[14];
    MV_TRY(parse_args(sol_build_spec, args, a));
    ColumnarBuildArgs b;
    b.component_types = MV_TRY(label(extract_list<Vtype>(a[0], extract_vtype_value), "component_types"));
    b.variable_names = MV_TRY(optional_list<std::string>(a[1], "variable_names", extract_str));
    // The two small integer types go through extract_small_int, so a value that does not fit is an
    // OverflowError and never a silently altered entry. The int64_t and double columns below need
    // no narrowing and use the plain readers.
    b.binary_cols = MV_TRY(extract_nested<uint8_t>(a[2], "binary_cols", extract_small_int<uint8_t>));
    b.spin_cols = MV_TRY(extract_nested<int8_t>(a[3], "spin_cols", extract_small_int<int8_t>));
    b.int_cols = MV_TRY(extract_nested<int64_t>(a[4], "int_cols", extract_i64));
    b.real_cols = MV_TRY(extract_nested<double>(a[5], "real_cols", extract_f64));
    b.raw_energies = MV_TRY(optional_list<double>(a[6], "raw_energies", extract_f64));
    b.timing = MV_TRY(extract_optional_timing_arg(a[7], "timing"));
    b.counts = MV_TRY(optional_list<uint64_t>(a[8], "counts", extract_non_negative_int));
    b.sense = MV_TRY(extract_optional_sense_arg(a[9], "sense"));
    b.obj_values = MV_TRY(optional_list<double>(a[10], "obj_values", extract_f64));
    // The test cannot be left to extract_nested, which would turn a missing argument into an empty
    // list. Here the field is assigned only if something was passed, and otherwise keeps its
    // initial state. The same holds for variable_bounds.
    if (a[11] && a[11] != Py_None) b.constraints = MV_TRY(extract_nested<bool>(a[11], "constraints", extract_bool));
    if (a[12] && a[12] != Py_None)
        b.variable_bounds = MV_TRY(extract_nested<bool>(a[12], "variable_bounds", extract_bool));
    b.feasible = MV_TRY(optional_list<bool>(a[13], "feasible", extract_bool));
    return call_guarded([&]() -> Result<PyRef> {
        // The columns can be large, so they are moved and not copied; b must not be read after
        // this.
        return create_solution_object(MV_TRY(build_solution_from_columns(std::move(b))));
    });
}

// --- filters and the best row

// The predicate's answer for one row: f called with a view of the row in rows,
// a copy of the record that no one else writes.
Result<bool> call_python_predicate(PyObject* f, const SharedSolution& rows, uint64_t row) {
    PyRef view = MV_TRY(create_result_view_object(rows, row));
    // The call returns a new reference, or null when the predicate raised an exception, which is
    // then still pending and is picked up by fetch_pyerr.
    PyRef out = PyRef::steal(PyObject_CallOneArg(f, view.get()));
    if (!out) {
        Error e = fetch_pyerr();
        // A stop must end the filter as itself. Other exceptions become a computation error that
        // carries their rendered text, or the plain message when the error holds no Python
        // exception object.
        if (is_stop(e)) return e;
        std::string text = e.py ? render_python_error(static_cast<PyObject*>(e.py.get())) : e.msg;
        return err::computation(text);
    }
    // Truthiness is not accepted: a real bool or a NumPy bool is needed. A predicate that returns
    // 1 fails with the text "the filter returned 'int'", and one that forgets its return statement
    // fails with 'NoneType' instead of dropping the row.
    if (PyBool_Check(out.get())) return out.get() == Py_True;
    if (auto b = numpy_bool_value(out.get())) return *b;
    PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(out.get())));
    // q points into the string held by qual, so qual has to live until the message has been put
    // together.
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    // Failing to get the type's name leaves a Python exception pending. It is cleared because the
    // error returned below replaces it, and the message then shows a question mark for the name.
    if (!q) PyErr_Clear();
    return err::computation(std::string("TypeError: the filter returned '") + (q ? q : "?") +
                            "', expected 'bool' or a NumPy bool");
}

const ArgSpec sol_filter_spec{"Solution", "filter", {"f"}, 1};
Result<PyRef> sol_filter(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(sol_filter_spec, args, a));
    auto me = MV_TRY(sol_ref(self));
    // Checked before the solution is copied, so an argument that cannot be called costs no clone.
    PyRef f = MV_TRY(label(extract_callable(a[0], "Filter must be callable"), "f"));
    return call_guarded([&]() -> Result<PyRef> {
        // the predicate runs on a copy, with the solution unlocked: it may read
        // the solution itself
        const Solution copy = clone_solution(*me->lock_read());
        // its views all read one further copy, made on the first call
        SharedSolution rows;
        Solution out = MV_TRY(filter_solution_with_predicate(copy, [&](const Solution& rec, uint64_t row) {
            // A view needs a shared handle, while rec is just a reference. Cloning on the first
            // call and reusing the handle means that 1000 rows cost one clone, not 1000. This
            // relies on rec being the same record in each call, since later rows are looked up in
            // the first clone.
            if (!rows) rows = new_shared_solution(clone_solution(rec));
            return call_python_predicate(f.get(), rows, row);
        }));
        return create_solution_object(std::move(out));
    });
}

const ArgSpec sol_filter_feasible_spec{"Solution", "filter_feasible", {}, 0};
Result<PyRef> sol_filter_feasible(PyObject* self, Args args) {
    MV_TRY(parse_args(sol_filter_feasible_spec, args, nullptr));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // No Python predicate is passed here, so the filter works directly on the locked solution,
        // without the copy that sol_filter needs. The lock lasts until the call returns.
        Solution out = MV_TRY(filter_feasible_solution(*me->lock_read()));
        return create_solution_object(std::move(out));
    });
}

const ArgSpec sol_best_spec{"Solution", "best", {}, 0};
Result<PyRef> sol_best(PyObject* self, Args args) {
    MV_TRY(parse_args(sol_best_spec, args, nullptr));
    auto me = MV_TRY(sol_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The inner block ends the read lock before Python objects are made. The test and the
        // clone happen under one lock, so the index and the rows belong to the same state, and
        // nothing is cloned when there is no best sample.
        std::optional<Solution> copy;
        {
            auto s = me->lock_read();
            if (s->best_sample_idx) copy = clone_solution(*s);
        }
        if (!copy) return PyRef::none();
        // Read before copy is moved from. Written as an argument in the call below, it could be
        // evaluated after the move, since C++ leaves the order of arguments open.
        const uint64_t idx = *copy->best_sample_idx;
        // The view refers to the private clone, so later changes to the solution, such as
        // assigning obj_values, do not show in a result taken earlier.
        return create_result_view_object(new_shared_solution(std::move(*copy)), idx);
    });
}

// --- docs

constexpr const char* kSolutionClassDoc = R"doc(The solution object that is obtained by running an algorihtm.

A solution holds the samples an algorithm found, each with its count, its objective
value, its raw energy and its feasibility, together with the runtime of the
algorithm and the optimization sense.

A solution is built from samples with ``Solution.from_dict`` or
``Solution.from_dicts``, returned by algorithms, or made from the results of other
solvers by the translators of ``morvane.translator``.

Attributes
----------
samples : Samples
    The samples of the solution.
results : ResultIterator
    The samples with their evaluation results.
obj_values : numpy.ndarray | None
    The objective value of each sample.
raw_energies : numpy.ndarray | None
    The raw energy of each sample as the algorithm gave it.
counts : numpy.ndarray
    How often each sample occurred.
best_sample_idx : int | None
    The index of the best feasible sample.
runtime : Timing | None
    The runtime of the algorithm.
sense : Sense
    The optimization sense.
variable_names : list[str]
    The names of the variables, in column order.

Examples
--------
>>> import morvane as mv
>>> solution = mv.Solution.from_dict({"x": 1.0}, model=model)
>>> solution.best().obj_value

Notes
-----
A solution is evaluated against a model with ``model.evaluate(solution)``. It can
be stored with ``encode()`` and read back with ``decode()``.)doc";
constexpr const char* kResultsDoc = "Get an iterator over the single results of the solution.";
constexpr const char* kSamplesDoc = "Get a view into the samples of the solution.";
constexpr const char* kObjValuesDoc = "Get the objective values of the single samples as a ndarray.";
constexpr const char* kRawEnergiesDoc =
    "Get the raw energy values of the single samples as returned by the solver /\n"
    "algorithm. Will be None if the solver / algorithm did not provide a value.";
constexpr const char* kCountsDoc = "Return how often each sample occurred in the solution.";
constexpr const char* kRuntimeDoc = "Get the solver / algorithm runtime.\n\nSet the solver / algorithm runtime.";
constexpr const char* kSenseDoc = "Get the optimization sense.";
constexpr const char* kBestSampleIdxDoc = "Get the index of the sample with the best objective value.";
constexpr const char* kVariableNamesDoc = "Get the names of all variables in the solution.";
constexpr const char* kFromDictDoc =
    "Create a solution of one sample from a dict of variables or their names to values.\n\n"
    "With a model the solution is evaluated against it at once.\n\n"
    "Returns\n-------\nSolution\n    The new solution.";
constexpr const char* kFromDictsDoc =
    "Create a solution from a list of dicts of variables or their names to values. A\n"
    "dict equal to an earlier one adds its count to that sample.\n\n"
    "Returns\n-------\nSolution\n    The new solution.";
constexpr const char* kFromCountsDoc =
    "Create a solution from bitstrings and their counts, for binary and spin variables.\n\n"
    "Returns\n-------\nSolution\n    The new solution.";
constexpr const char* kBuildDoc =
    "Create a solution from typed columns.";
constexpr const char* kFilterFeasibleDoc =
    "Get a new solution with all infeasible samples removed.\n\n"
    "Returns\n-------\nSolution\n    The new solution with only feasible samples.\n\n"
    "Raises\n------\nComputationError\n    If the computation fails for any reason.";
constexpr const char* kBestDoc = "Get the best result.";
// Starts with a blank line because it is appended to the end of other texts.
constexpr const char* kRaisesComputation =
    "\n\nRaises\n------\nComputationError\n    If the computation fails for any reason.";

// This and the following joined texts are std::string objects at namespace scope because
// solution_members passes on their c_str() pointers, which would dangle for a local string. They
// are defined above solution_reg so that they are initialised before it.
const std::string kExpectationDoc = std::string("Compute the expectation value of the solution.\n\n") +
                                    "Returns\n-------\nfloat\n    The expectation value." + kRaisesComputation;
const std::string kTemperatureDoc =
    std::string("Compute the temperature weighted expectation value of the solution.\n\n") +
    "Returns\n-------\nfloat\n    The expectation value." + kRaisesComputation;
const std::string kCvarDoc = std::string("Compute the Conditional Value at Rist (CVaR) of the solution.\n\n") +
                             "Returns\n-------\nfloat\n    The CVaR." + kRaisesComputation;
const std::string kFeasibilityDoc =
    std::string("Returns\n-------\nfloat\n    The feasibility ratio.") + kRaisesComputation;
const std::string kViolationsDoc =
    std::string("Get the index of the constraint with the highest number of violations.\n\n") +
    "Returns\n-------\nint | None\n    The index of the constraint with the most violations. None, if the solution\n"
    "    was created for an unconstrained model." +
    kRaisesComputation;
constexpr const char* kPrintDoc = "Render the solution as a table.";
constexpr const char* kEncodeDoc =
    "Serialize the solution into a compact binary format.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output. Default is True.\n"
    "level : int, optional\n    Compression level (0\u20139). Default is 3.\n\n"
    "Returns\n-------\nbytes\n    Encoded model representation.\n\n"
    "Raises\n------\nIOError\n    If serialization fails.";
constexpr const char* kSerializeDoc = "Alias for `encode()`.";
constexpr const char* kDecodeDoc =
    "Reconstruct a solution object from binary data.\n\n"
    "Parameters\n----------\ndata : bytes\n    Serialized model blob created by `encode()`.\n\n"
    "Returns\n-------\nSolution\n    The reconstructed solution.\n\n"
    "Raises\n------\nDecodeError\n    If decoding fails due to corruption or incompatibility.";
constexpr const char* kDeserializeDoc = "Alias for `decode()`.\n\nSee `decode()` for full documentation.";

using Codec = CodecMethods<SolutionCodec>;

ClassMembers solution_members() {
    ClassMembers m = ClassMembers::of<SharedSolution>();
    // Entries made with property can be assigned from Python: obj_values, raw_energies and
    // runtime. Those made with getter have no setter.
    m.getsets = {
        getter<sol_results>("results", kResultsDoc),
        getter<sol_samples>("samples", kSamplesDoc),
        property<sol_get_floats<&Solution::obj_values>, sol_set_floats<&Solution::obj_values>>("obj_values", kObjValuesDoc),
        property<sol_get_floats<&Solution::raw_energies>, sol_set_floats<&Solution::raw_energies>>("raw_energies",
                                                                                                   kRawEnergiesDoc),
        getter<sol_counts>("counts", kCountsDoc),
        property<sol_get_runtime, sol_set_runtime>("runtime", kRuntimeDoc),
        getter<sol_sense>("sense", kSenseDoc),
        getter<sol_best_sample_idx>("best_sample_idx", kBestSampleIdxDoc),
        getter<sol_variable_names>("variable_names", kVariableNamesDoc),
    };
    // The builders are static methods: they make a new solution and ignore the self parameter,
    // which their definitions leave unnamed. The others are called on an existing solution.
    m.methods = {
        static_method<sol_from_dict>(sol_from_dict_spec, kFromDictDoc),
        static_method<sol_from_dicts>(sol_from_dicts_spec, kFromDictsDoc),
        static_method<sol_from_counts>(sol_from_counts_spec, kFromCountsDoc),
        static_method<sol_build>(sol_build_spec, kBuildDoc),
        method<sol_filter>(sol_filter_spec),
        method<sol_filter_feasible>(sol_filter_feasible_spec, kFilterFeasibleDoc),
        method<sol_best>(sol_best_spec, kBestDoc),
        method<sol_add_var>(sol_add_var_spec),
        method<sol_add_vars>(sol_add_vars_spec),
        method<sol_remove_var>(sol_remove_var_spec),
        method<sol_remove_vars>(sol_remove_vars_spec),
        method<sol_expectation_value>(sol_expectation_spec, kExpectationDoc.c_str()),
        method<sol_temperature_weighted>(sol_temperature_spec, kTemperatureDoc.c_str()),
        method<sol_cvar>(sol_cvar_spec, kCvarDoc.c_str()),
        method<sol_feasibility_ratio>(sol_feasibility_spec, kFeasibilityDoc.c_str()),
        method<sol_highest_constraint_violations>(sol_violations_spec, kViolationsDoc.c_str()),
        method<sol_print>(sol_print_spec, kPrintDoc),
        Codec::encode_method(kEncodeDoc), Codec::serialize_method(kSerializeDoc),
        Codec::decode_method(kDecodeDoc), Codec::deserialize_method(kDeserializeDoc),
        Codec::reduce_method(),
    };
    // Length is registered for both the mapping and the sequence protocol, but subscripts only for
    // the mapping one, so that sol_getitem receives the key as the caller wrote it and can refuse
    // negative numbers itself. Python adds the length to a negative index before it calls a
    // sequence item slot.
    m.slots = {
        slot<Py_mp_length, sol_len>(),
        slot<Py_sq_length, sol_len>(),
        slot<Py_mp_subscript, sol_getitem>(),
        slot<Py_tp_iter, sol_iter>(),
        slot<Py_tp_richcompare, sol_compare>(),
        slot<Py_tp_repr, sol_repr>(),
        slot<Py_tp_str, sol_str>(),
    };
    return m;
}

ClassRegistration solution_reg(ClassId::Solution, {.doc = kSolutionClassDoc}, solution_members);

}  // namespace

Result<PyRef> create_solution_object(Solution s) {
    // The record is moved into a new shared handle, so the Python object shares it with no earlier
    // solution.
    return create_object(ClassId::Solution, new_shared_solution(std::move(s)));
}

Result<SharedSolution> extract_solution_value(PyObject* obj) {
    // What is copied is the handle, not the record: the caller works on the same solution as the
    // Python object and has to lock it.
    return extract_copy<SharedSolution>(obj, ClassId::Solution);
}

Result<Borrow<SharedSolution>> extract_solution_ref(PyObject* obj) { return sol_ref(obj); }

Result<VariableKey> extract_variable_key(PyObject* obj) {
    // Strings are tried first. If the object is no Variable either, the error from that attempt is
    // dropped in favour of one message that names both accepted types.
    if (PyUnicode_Check(obj)) return VariableKey(MV_TRY(extract_str(obj)));
    auto var = extract_variable_value(obj);
    if (var.ok()) return VariableKey(*var.value());
    return err::type_error("keys have to be 'str' or 'Variable'");
}

Result<SampleDict> extract_sample_dict(PyObject* obj) {
    return extract_dict_items<std::pair<VariableKey, double>>(
        obj, [](PyObject* k, PyObject* v) -> Result<std::pair<VariableKey, double>> {
            // The key is converted before the value, so for an item with both wrong the key is
            // reported. Keys are not compared with each other here: a Python dict can hold the
            // string x next to a Variable named x, and each gives its own pair.
            VariableKey key = MV_TRY(extract_variable_key(k));
            return std::pair<VariableKey, double>(std::move(key), MV_TRY(extract_f64(v)));
        });
}

}  // namespace mv::py
