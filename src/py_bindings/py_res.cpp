// Result, ResultView and ResultIterator.
#include "py_bindings/py_res.hpp"

#include "py_bindings/py_sample.hpp"
#include "py_bindings/py_utilities.hpp"

namespace mv::py {

namespace {

// Backs three Python classes with C++ values: an evaluated result that owns its data, a view that
// is just a shared solution handle plus a row index, and an iterator that hands out such views. An
// accessor first borrows the C++ value from the Python object, then does its work inside
// call_guarded. The owned result answers from stored fields, while a view goes back to the
// solution on each access and takes its read lock. What is read under that lock is copied out, and
// Python objects are made once it is released. Optional fields become None when absent.
constexpr const char* kSampleDoc = "Get the sample of the result.";
constexpr const char* kObjValueDoc = "Get the objective value of the result.";
constexpr const char* kConstraintsDoc =
    "Get this result's feasibility values of all constraints. Note that\n"
    "`results.constraints[i]` iff. `model.constraints[i]` is feasible for\n"
    "this result.";
constexpr const char* kVariableBoundsDoc = "Get this result's feasibility values of all variable bounds.";
constexpr const char* kFeasibleDoc = "Return whether all constraint results are feasible for this result.";
constexpr const char* kCountsDoc = "Return how often this result appears in the solution.";
constexpr const char* kViewObjValueDoc =
    "Get the objective value of this sample if present. This is the value computed\n"
    "by the corresponding ZeltikModel.";
constexpr const char* kRawEnergyDoc =
    "Get the raw energy returned by the algorithm if present. This value is not\n"
    "guaranteed to be accurate under consideration of the corresponding ZeltikModel.";

// Holds no row data, only where to find it. idx is not checked when the view is made, so each
// reader has to cope with a row the solution does not have.
struct ResultViewValue {
    SharedSolution sol;
    uint64_t idx = 0;
};
// next is the row the following step will try. It may run past the last row, which is how the end
// is noticed.
struct ResultIterValue {
    SharedSolution sol;
    uint64_t next = 0;
};

// std::vector<bool> packs its flags into bits and has no byte buffer to copy from, so they are
// written one at a time: {true, false, true} becomes the bytes 1, 0, 1. An empty vector gives an
// array of length zero.
PyRef flags_array(const std::vector<bool>& flags) {
    uint8_t* data = nullptr;
    PyRef a = new_numpy_bool_array(flags.size(), &data);
    for (size_t i = 0; i < flags.size(); ++i) data[i] = flags[i] ? 1 : 0;
    return a;
}

// None means that no flags were stored, which differs from an empty array, where the check had
// nothing to cover.
PyRef optional_flags(const std::optional<std::vector<bool>>& flags) {
    return flags ? flags_array(*flags) : PyRef::none();
}
// Tests presence, not truth: a stored 0.0 comes out as 0.0 and only a missing value as None.
PyRef optional_float(std::optional<double> v) { return v ? to_py(*v) : PyRef::none(); }
// Three outcomes reach Python: True, False, and None when no verdict is stored. Callers that test
// plain truth will treat None like False.
PyRef optional_bool(std::optional<bool> v) { return v ? to_py_bool(*v) : PyRef::none(); }

// --- Result

Result<Borrow<OwnedResult>> result_ref(PyObject* self) { return borrow_ref<OwnedResult>(self, ClassId::Result); }

Result<PyRef> result_sample(PyObject* self) {
    auto me = MV_TRY(result_ref(self));
    // The sample is copied into the new object, so it stays usable after the result itself is
    // gone.
    return call_guarded([&]() -> Result<PyRef> { return create_sample_object(Sample(me->sample)); });
}
Result<PyRef> result_obj_value(PyObject* self) {
    auto me = MV_TRY(result_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return optional_float(me->obj_value); });
}
Result<PyRef> result_constraints(PyObject* self) {
    auto me = MV_TRY(result_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return optional_flags(me->constraint_satisfaction); });
}
Result<PyRef> result_variable_bounds(PyObject* self) {
    auto me = MV_TRY(result_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return optional_flags(me->variable_bounds_satisfaction); });
}
Result<PyRef> result_feasible(PyObject* self) {
    auto me = MV_TRY(result_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return optional_bool(me->feasible); });
}
Result<PyRef> result_str(PyObject* self) {
    auto me = MV_TRY(result_ref(self));
    // str shows only the assigned values; repr below formats the whole result.
    return call_guarded([&]() -> Result<PyRef> { return to_py(sample_list_text(me->sample.actual)); });
}
Result<PyRef> result_repr(PyObject* self) {
    auto me = MV_TRY(result_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(fmt_owned_result_debug(*me, dbg::kPretty)); });
}

ClassMembers result_members() {
    ClassMembers m = ClassMembers::of<OwnedResult>();
    m.getsets = {getter<result_sample>("sample", kSampleDoc), getter<result_obj_value>("obj_value", kObjValueDoc),
                 getter<result_constraints>("constraints", kConstraintsDoc),
                 getter<result_variable_bounds>("variable_bounds", kVariableBoundsDoc),
                 getter<result_feasible>("feasible", kFeasibleDoc)};
    m.slots = {
        slot<Py_tp_str, result_str>(),
        slot<Py_tp_repr, result_repr>(),
    };
    return m;
}

// --- ResultView

Result<Borrow<ResultViewValue>> view_ref(PyObject* self) {
    return borrow_ref<ResultViewValue>(self, ClassId::ResultView);
}

// Reads a copy of a row's entry under the solution's lock, then converts it.
template <class R, class Conv>
Result<PyRef> view_read(PyObject* self, Result<R> (*read)(const Solution&, uint64_t), Conv&& conv) {
    auto me = MV_TRY(view_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The lock is a temporary of this statement and is gone before conv runs. R must therefore
        // own its data; a reference into the solution would no longer be protected. A failed read
        // returns here and conv is skipped.
        R v = MV_TRY(read(*me->sol.lock_read(), me->idx));
        return conv(v);
    });
}

Result<PyRef> view_sample(PyObject* self) {
    auto me = MV_TRY(view_ref(self));
    // Passes on the handle and the index without reading the solution, so the sample is as live as
    // this view and a missing row only shows when the sample is read.
    return call_guarded([&]() -> Result<PyRef> { return create_sample_object(Sample(SampleRowView{me->sol, me->idx})); });
}
Result<PyRef> view_counts(PyObject* self) {
    // The count is a plain number rather than an optional, so this getter has no None case.
    return view_read<uint64_t>(self, row_count, [](uint64_t v) { return to_py_uint(v); });
}
Result<PyRef> view_obj_value(PyObject* self) { return view_read<std::optional<double>>(self, row_obj_value, optional_float); }
Result<PyRef> view_raw_energy(PyObject* self) {
    return view_read<std::optional<double>>(self, row_raw_energy, optional_float);
}
Result<PyRef> view_constraints(PyObject* self) {
    // The array is built from a copy on each access, so writing to it in Python does not change
    // the solution.
    return view_read<std::optional<std::vector<bool>>>(self, row_constraints, optional_flags);
}
Result<PyRef> view_variable_bounds(PyObject* self) {
    return view_read<std::optional<std::vector<bool>>>(self, row_variable_bounds, optional_flags);
}
Result<PyRef> view_feasible(PyObject* self) { return view_read<std::optional<bool>>(self, row_feasible, optional_bool); }

Result<PyRef> view_str(PyObject* self) {
    auto me = MV_TRY(view_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string text;
        {
            // One lock spans the row check and the formatting, so the row cannot disappear between
            // them. The inner block releases it before the Python string is made.
            auto s = me->sol.lock_read();
            MV_TRY(check_row(*s, me->idx));
            text = MV_TRY(fmt_solution_row(*s, me->idx));
        }
        return to_py(text);
    });
}
Result<PyRef> view_repr(PyObject* self) {
    auto me = MV_TRY(view_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string text = MV_TRY(fmt_result_view_repr(*me->sol.lock_read(), me->idx));
        return to_py(text);
    });
}

Result<PyRef> view_eq(PyObject* a, PyObject* b) {
    // NotImplemented rather than False lets Python try the other operand's comparison before it
    // settles the result.
    if (!is_instance(b, ClassId::ResultView)) return PyRef::not_implemented();
    auto x = view_ref(a);
    // A failed borrow is also answered with NotImplemented, and its error is dropped instead of
    // raised.
    if (!x.ok()) return PyRef::not_implemented();
    auto y = view_ref(b);
    if (!y.ok()) return PyRef::not_implemented();
    const ResultViewValue& l = *x.value();
    const ResultViewValue& r = *y.value();
    // The index is part of a view's identity: row 0 and row 1 compare unequal even when they hold
    // the same values.
    if (l.idx != r.idx) return PyRef::boolean(false);
    // Besides saving work, this keeps the code below from locking one solution twice in the same
    // thread.
    if (l.sol.same(r.sol)) return PyRef::boolean(true);
    return call_guarded([&]() -> Result<PyRef> {
        auto ls = l.sol.lock_read();
        auto rs = r.sol.lock_read();
        // The comparison gets both solutions but no index, so it is not limited to the viewed row.
        return PyRef::boolean(solutions_equal(*ls, *rs));
    });
}
Result<PyRef> view_compare(PyObject* a, PyObject* b, int op) { return dispatch_equality_compare(a, b, op, view_eq); }

ClassMembers view_members() {
    ClassMembers m = ClassMembers::of<ResultViewValue>();
    m.getsets = {getter<view_sample>("sample", kSampleDoc),
                 getter<view_counts>("counts", kCountsDoc),
                 getter<view_obj_value>("obj_value", kViewObjValueDoc),
                 getter<view_raw_energy>("raw_energy", kRawEnergyDoc),
                 getter<view_constraints>("constraints", kConstraintsDoc),
                 getter<view_variable_bounds>("variable_bounds", kVariableBoundsDoc),
                 getter<view_feasible>("feasible", kFeasibleDoc)};
    m.slots = {
        slot<Py_tp_str, view_str>(),
        slot<Py_tp_repr, view_repr>(),
        slot<Py_tp_richcompare, view_compare>(),
    };
    return m;
}

// --- ResultIterator

Result<PyRef> iter_self(PyObject* self) {
    MV_TRY(check_type(self, ClassId::ResultIterator));
    // Returns the same object, so two loops over one iterator share its position.
    return PyRef::borrow(self);
}

Result<PyRef> iter_next(PyObject* self) {
    auto me = MV_TRY(borrow_mut<ResultIterValue>(self, ClassId::ResultIterator));
    return call_guarded([&]() -> Result<PyRef> {
        const uint64_t row = me->next;
        // The row count is read afresh at each step, so rows added during the loop are visited
        // too. With 2 rows, calls see row 0, then 1, then 2, and the last one ends the loop.
        const bool more = row < me->sol.lock_read()->n_samples;
        // Advances before the view is made, so a failure while making it does not repeat the row
        // on the next call.
        me->next += 1;
        if (!more) return PyRef();  // null without an error: the end
        // The view gets its own copy of the handle and can outlive the iterator.
        return create_result_view_object(me->sol, row);
    });
}

ClassMembers iter_members() {
    ClassMembers m = ClassMembers::of<ResultIterValue>();
    m.slots = {
        slot<Py_tp_iter, iter_self>(),
        slot<Py_tp_iternext, iter_next>(),
    };
    return m;
}

// These namespace-scope objects tie a class id to its docs and member table during static
// initialisation, so no other function here has to call them.
ClassRegistration result_reg(ClassId::Result, {.doc = R"doc(A result object can be understood as a solution with only one sample.

It holds the sample together with its objective value and the satisfaction of
the constraints and variable bounds.

Examples
--------
>>> result = model.evaluate_sample(sample)
>>> result.obj_value)doc"}, result_members);
ClassRegistration result_view_reg(ClassId::ResultView, {.doc = R"doc(A result view object serves as a view into one row of a solution object.

The view reads the solution afresh on every access, so it sees later changes of
the solution.

Examples
--------
>>> best = solution.best
>>> best.obj_value)doc"}, view_members);
ClassRegistration result_iterator_reg(ClassId::ResultIterator, {.doc = R"doc(An iterator over a solution's results.

Each step yields a ``ResultView`` on the next row of the solution.

Examples
--------
>>> for result in solution.results:
...     print(result.obj_value))doc"}, iter_members);

}  // namespace

Result<PyRef> create_result_object(OwnedResult r) { return create_object(ClassId::Result, std::move(r)); }
Result<PyRef> create_result_view_object(SharedSolution sol, uint64_t idx) {
    // The index is taken as given; a bad one is reported by the view's accessors, not here.
    return create_object(ClassId::ResultView, ResultViewValue{std::move(sol), idx});
}
Result<PyRef> create_result_iterator_object(SharedSolution sol) {
    return create_object(ClassId::ResultIterator, ResultIterValue{std::move(sol), 0});
}

}  // namespace mv::py
