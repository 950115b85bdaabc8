// Timer and Timing: a start point, and the measured interval with its qpu time.
#include "py_bindings/py_timing.hpp"

#include "py_bindings/py_utilities.hpp"

namespace mv::py {

namespace {

constexpr const char* kTimerStartDoc =
    "Create a timer that starts counting immediately.\n\n"
    "Returns\n-------\nTimer\n    The running timer.";
constexpr const char* kTimerStopDoc =
    "Stop the timer, and get the resulting `Timing` object.\n\n"
    "Returns\n-------\nTiming\n    The start of the timer and the current time.";
constexpr const char* kStartDoc = "The starting time of the algorithm.";
constexpr const char* kEndDoc = "The end, or finishing, time of the algorithm.";
constexpr const char* kTotalDoc =
    "The difference of the end and start time.\n\n"
    "Raises\n------\nRuntimeError\n    If the end and start time are inconsistent.";
constexpr const char* kTotalSecondsDoc =
    "The total time in seconds an algorithm needed to run. Computed as the\n"
    "difference of end and start time.\n\n"
    "Raises\n------\nRuntimeError\n    If the end and start time are inconsistent.";
constexpr const char* kQpuDoc =
    "The qpu usage time of the algorithm this timing object was created for.\n\n"
    "Setting it sets the qpu usage time; a ValueError is raised for a negative value.";
constexpr const char* kAddQpuDoc =
    "Add qpu usage time to the qpu usage time already present. If the current value\n"
    "is None, this method acts like a setter.\n\n"
    "Raises\n------\nValueError\n    If the value is negative.";

// --- Timer

const ArgSpec timer_start_spec{"Timer", "start", {}, 0};
// Static, since no Timer exists yet; the unnamed first parameter is not used. The value of
// timer_start() becomes the content of the new object.
Result<PyRef> timer_start_body(PyObject*, Args args) {
    MV_TRY(parse_args(timer_start_spec, args, nullptr));
    return call_guarded([&]() -> Result<PyRef> { return create_object(ClassId::Timer, timer_start()); });
}

const ArgSpec timer_stop_spec{"Timer", "stop", {}, 0};
Result<PyRef> timer_stop_body(PyObject* self, Args args) {
    MV_TRY(parse_args(timer_stop_spec, args, nullptr));
    // A shared borrow is enough: the result is a new Timing object, and this function neither
    // clears nor replaces the Timer it was called on.
    auto me = MV_TRY(borrow_ref<Timer>(self, ClassId::Timer));
    return call_guarded([&]() -> Result<PyRef> { return create_timing_object(timer_stop(*me)); });
}

ClassMembers timer_members() {
    ClassMembers m = ClassMembers::of<Timer>();
    // There is no constructor slot in this table, so the static start is the way it offers to get
    // a Timer.
    m.methods = {static_method<timer_start_body>(timer_start_spec, kTimerStartDoc),
                 method<timer_stop_body>(timer_stop_spec, kTimerStopDoc)};
    return m;
}

// --- Timing

Result<Borrow<Timing>> timing_ref(PyObject* self) { return borrow_ref<Timing>(self, ClassId::Timing); }

Result<PyRef> timing_start(PyObject* self) {
    auto me = MV_TRY(timing_ref(self));
    // Seconds and nanoseconds are passed on separately, which avoids squeezing both into one
    // double. A Python datetime resolves microseconds, so of 123456789 nanoseconds the last three
    // digits cannot be kept.
    return call_guarded([&]() -> Result<PyRef> { return point_in_time_to_datetime(me->start.secs, me->start.nanos); });
}

Result<PyRef> timing_end(PyObject* self) {
    auto me = MV_TRY(timing_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return point_in_time_to_datetime(me->end.secs, me->end.nanos); });
}

Result<PyRef> timing_total_body(PyObject* self) {
    auto me = MV_TRY(timing_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        auto d = timing_total(*me);
        // An empty result means that start and end give no valid interval. It has to be tested
        // before the fields of d are read, and it becomes an error instead of a zero or negative
        // timedelta.
        if (!d) return timing_inconsistent_error();
        return duration_to_timedelta(d->secs, d->nanos);
    });
}

Result<PyRef> timing_total_seconds(PyObject* self) {
    auto me = MV_TRY(timing_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // Built on the same timing_total as the total getter, so both fail for the same timings
        // and differ only in the Python type they return.
        auto d = timing_total(*me);
        if (!d) return timing_inconsistent_error();
        return to_py(duration_seconds(*d));
    });
}

Result<PyRef> timing_get_qpu(PyObject* self) {
    auto me = MV_TRY(timing_ref(self));
    // Presence is tested, not the number, so a qpu time of 0.0 comes back as 0.0 and None is kept
    // for a time that was not set.
    return call_guarded([&]() -> Result<PyRef> { return me->qpu ? to_py(*me->qpu) : PyRef::none(); });
}

// Assigning None leaves v empty and so clears the qpu time. The value is converted before the
// mutable borrow is taken, because converting an object to a float can run Python code, which may
// use this same timing.
Result<void> timing_set_qpu(PyObject* self, PyObject* value) {
    std::optional<double> v;
    if (value != Py_None) v = MV_TRY(label(extract_f64(value), "value"));
    auto me = MV_TRY(borrow_mut<Timing>(self, ClassId::Timing));
    // The sign is not tested here. The error documented for negative values arrives in the result
    // of set_timing_qpu and is handed on.
    return call_guarded([&]() -> Result<void> { return set_timing_qpu(*me, v); });
}

const ArgSpec timing_add_qpu_spec{"Timing", "add_qpu", {"value"}, 1};
Result<PyRef> timing_add_qpu(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(timing_add_qpu_spec, args, a));
    // Here the borrow comes before the conversion, the reverse of timing_set_qpu, so a failed
    // borrow is reported ahead of a value that is not a number.
    auto me = MV_TRY(borrow_mut<Timing>(self, ClassId::Timing));
    double v = MV_TRY(label(extract_f64(a[0]), "value"));
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(add_timing_qpu(*me, v));
        return PyRef::none();
    });
}

Result<PyRef> timing_repr(PyObject* self) {
    auto me = MV_TRY(timing_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(MV_TRY(fmt_timing_repr(*me))); });
}

// Answers NotImplemented wherever it cannot compare, so that == does not raise. Python then tries
// the other operand and at last falls back to identity: timing == 3 ends up False.
Result<PyRef> timing_eq(PyObject* a, PyObject* b) {
    if (!is_instance(b, ClassId::Timing)) return PyRef::not_implemented();
    // MV_TRY is avoided on purpose in both borrows, since it would return the borrow error itself
    // and turn a plain comparison into an exception.
    auto me = timing_ref(a);
    if (!me.ok()) return PyRef::not_implemented();
    auto other = timing_ref(b);
    if (!other.ok()) return PyRef::not_implemented();
    return PyRef::boolean(timings_equal(*me.value(), *other.value()));
}

// timing_eq is the one comparison handed to the dispatcher; no ordering of timings is defined
// here.
Result<PyRef> timing_compare(PyObject* a, PyObject* b, int op) { return dispatch_equality_compare(a, b, op, timing_eq); }

ClassMembers timing_members() {
    ClassMembers m = ClassMembers::of<Timing>();
    // Only qpu has a setter. The start, the end and the two totals derived from them are plain
    // getters, so Python code cannot shift the measured interval.
    m.getsets = {getter<timing_start>("start", kStartDoc), getter<timing_end>("end", kEndDoc),
                 getter<timing_total_body>("total", kTotalDoc), getter<timing_total_seconds>("total_seconds", kTotalSecondsDoc),
                 property<timing_get_qpu, timing_set_qpu>("qpu", kQpuDoc)};
    m.methods = {method<timing_add_qpu>(timing_add_qpu_spec, kAddQpuDoc)};
    m.slots = {
        slot<Py_tp_repr, timing_repr>(),
        slot<Py_tp_richcompare, timing_compare>(),
    };
    return m;
}

// The constructor of this namespace-scope object runs during static initialisation, and no other
// code refers to it by name. It receives the function timer_members, not a finished table.
ClassRegistration timer_reg(ClassId::Timer, {.doc = R"doc(Used to measure the computation time of an algorithm.

The class exists to make sure that a ``Timing`` always holds a start and an end
time: a timer is started with ``Timer.start()`` and ``stop()`` gives the timing.

Examples
--------
>>> import morvane as mv
>>> timer = mv.Timer.start()
>>> timing = timer.stop())doc"}, timer_members);
// Neither the registration nor the member table names a constructor. Timing objects are made
// through create_timing_object, for instance by Timer.stop().
ClassRegistration timing_reg(ClassId::Timing, {.doc = R"doc(The object that holds information about an algorithm's runtime.

The time spent on a quantum processing unit, ``qpu``, can only be set on a timing
that a timer made.

Examples
--------
>>> import morvane as mv
>>> timer = mv.Timer.start()
>>> timing = timer.stop()
>>> timing.qpu = 0.5
>>> timing.total_seconds)doc"}, timing_members);

}  // namespace

// Takes its argument by value, so a caller can hand in a fresh timing or a copy of a stored one;
// the new object shares no state with the source.
Result<PyRef> create_timing_object(Timing t) { return create_object(ClassId::Timing, std::move(t)); }

// Since the result is a separate value, setting qpu on the Python object afterwards does not reach
// it.
Result<Timing> extract_timing_value(PyObject* obj) { return extract_copy<Timing>(obj, ClassId::Timing); }

Result<std::optional<Timing>> extract_optional_timing_arg(PyObject* obj, const char* name) {
    if (!obj || obj == Py_None) return std::optional<Timing>{};
    return std::optional<Timing>(MV_TRY(label(extract_timing_value(obj), name)));
}

}  // namespace mv::py
