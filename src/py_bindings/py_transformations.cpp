// PassManager, IR, LogElement and ActionType.
#include "py_bindings/py_transformations.hpp"

#include "py_bindings/py_model.hpp"
#include "py_bindings/py_sol.hpp"
#include "py_bindings/py_timing.hpp"
#include "transformations/execution/execution.hpp"

namespace mv::py {

namespace {

// --- ActionType

constexpr ActionType kActionTypes[] = {ActionType::DidTransform, ActionType::DidAnalysis,
                                       ActionType::DidAnalysisTransform, ActionType::DidIfElse,
                                       ActionType::DidPipeline, ActionType::DidNothing};

Result<PyRef> action_type_repr(PyObject* self) {
    auto me = MV_TRY(borrow_ref<ActionType>(self, ClassId::ActionType));
    return call_guarded([&]() -> Result<PyRef> { return to_py("ActionType." + std::string(action_type_name(*me))); });
}

ClassMembers action_type_members() {
    ClassMembers m = ClassMembers::of<ActionType>();
    m.slots = {
        slot<Py_tp_repr, action_type_repr>(),
        slot<Py_nb_int, enum_int<ActionType, ClassId::ActionType>>(),
    };
    // The array decides which names the class offers, so a new enumerator has to be added there as
    // well. Only the pointer from data() is passed on, without a length: the names must end in a
    // zero byte and outlive this function. Each lambda captures its value by copy, since the loop
    // variable is gone when it is called.
    for (ActionType a : kActionTypes)
        m.class_attrs.push_back({action_type_name(a).data(), [a] { return create_action_type_object(a); }});
    return m;
}

ClassRegistration action_type_reg(ClassId::ActionType, ClassDoc{}, action_type_members);

// --- LogElement (plain field reads, no guarded call)

Result<Borrow<LogElement>> log_ref(PyObject* self) { return borrow_ref<LogElement>(self, ClassId::LogElement); }

Result<PyRef> log_pass_name(PyObject* self) {
    auto me = MV_TRY(log_ref(self));
    return to_py(me->pass_name);
}
Result<PyRef> log_timing(PyObject* self) {
    auto me = MV_TRY(log_ref(self));
    // The timing is copied into a new object on each read, so setting qpu on it does not change
    // the log.
    return create_timing_object(me->timing);
}
Result<PyRef> log_kind(PyObject* self) {
    auto me = MV_TRY(log_ref(self));
    return create_action_type_object(me->kind);
}
Result<PyRef> log_components(PyObject* self) {
    auto me = MV_TRY(log_ref(self));
    // None means that the entry has no components at all; a list that is present but empty comes
    // back as an empty list.
    if (!me->components) return PyRef::none();
    return log_elements_to_list(*me->components);
}
Result<PyRef> log_repr(PyObject* self) {
    auto me = MV_TRY(log_ref(self));
    return to_py(fmt_log_element(*me));
}

ClassMembers log_element_members() {
    ClassMembers m = ClassMembers::of<LogElement>();
    m.getsets = {getter<log_pass_name>("pass_name"), getter<log_timing>("timing"), getter<log_kind>("kind"),
                 getter<log_components>("components")};
    m.slots = {slot<Py_tp_repr, log_repr>()};
    return m;
}

ClassRegistration log_element_reg(ClassId::LogElement, ClassDoc{}, log_element_members);

// --- IR

Result<Borrow<IR>> ir_ref(PyObject* self) { return borrow_ref<IR>(self, ClassId::IR); }

Result<PyRef> ir_model(PyObject* self) {
    auto me = MV_TRY(ir_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The model's fields are copied; the environment handle is shared.
        Model copy = me->model;
        // Each read wraps a new copy, so fields changed on the returned model do not change the
        // one held by the IR.
        return create_model_object(new_model_value(std::move(copy)));
    });
}
Result<PyRef> ir_cache(PyObject* self) {
    auto me = MV_TRY(ir_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_analysis_cache_object(me->cache); });
}
Result<PyRef> ir_execution_log(PyObject* self) {
    auto me = MV_TRY(ir_ref(self));
    // The list is a snapshot made for this read: appending to it or removing from it leaves the
    // log in the IR as it was.
    return call_guarded([&]() -> Result<PyRef> { return log_elements_to_list(me->log); });
}

ClassMembers ir_members() {
    ClassMembers m = ClassMembers::of<IR>();
    m.getsets = {getter<ir_model>("model"), getter<ir_cache>("cache"), getter<ir_execution_log>("execution_log")};
    return m;
}

ClassRegistration ir_reg(ClassId::IR, ClassDoc{}, ir_members);

// --- PassManager

struct PassManagerValue {
    std::vector<PassEntry> passes;
};

Result<Borrow<PassManagerValue>> pm_ref(PyObject* self) {
    return borrow_ref<PassManagerValue>(self, ClassId::PassManager);
}

const ArgSpec pm_new_spec{"PassManager", "__new__", {"passes"}, 0};
Result<PyRef> pm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    MV_TRY(parse_tuple_args(pm_new_spec, args, kwargs, a));
    std::vector<PassEntry> passes;
    // A missing argument and None both start the manager with no passes, to be filled through add.
    if (a[0] && a[0] != Py_None) passes = MV_TRY(label(extract_pass_entries(a[0]), "passes"));
    return call_guarded(
        [&]() -> Result<PyRef> { return create_object_of_type(type, PassManagerValue{std::move(passes)}); });
}

const ArgSpec pm_add_spec{"PassManager", "add", {"pass"}, 1};
Result<PyRef> pm_add(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(pm_add_spec, args, a));
    // Adding takes the mutable borrow, while pm_run and pm_backwards keep a shared one until they
    // end. The pairing keeps push_back from moving the entries while a pass of this manager is
    // still running.
    auto me = MV_TRY(borrow_mut<PassManagerValue>(self, ClassId::PassManager));
    AnyPass p = MV_TRY(label(extract_any_pass(a[0]), "pass"));
    return call_guarded([&]() -> Result<PyRef> {
        // The conversion can fail, so it comes before the vector is touched; on an error the list
        // of passes is unchanged.
        PassEntry entry = MV_TRY(any_pass_to_pass_entry(std::move(p)));
        me->passes.push_back(std::move(entry));
        return PyRef::none();
    });
}

// A pass written in Python may run a manager from inside its own run or
// backwards: each such level counts once in the interpreter's recursion
// check, and the nesting is capped besides, since frames are larger in
// instrumented builds than the check assumes. A mapping that fails deep down
// reaches the caller through every Python backwards above it, each wrapping
// the text it received into its own panic, so the text grows several times
// over per level: mappings are kept much shallower than runs.
constexpr const char* kManagerWhere = " while running a pass manager";
constexpr int kMaxRunNesting = 100;
// If the text merely doubled at each level, 8 levels would make it 256 times as long, and 100
// levels would go beyond any memory.
constexpr int kMaxBackwardsNesting = 8;
// One counter per thread, because nesting belongs to one call stack: runs going on in other
// threads do not use up this thread's levels. Runs and mappings are counted apart, each against
// its own limit.
thread_local int t_run_nesting = 0;
thread_local int t_backwards_nesting = 0;

const ArgSpec pm_run_spec{"PassManager", "run", {"model"}, 1};
// The passes work on a deep clone, so the caller's model keeps its content and the transformed one
// is found in the returned IR. The manager stays borrowed throughout, as the run reads its list of
// passes in place.
Result<PyRef> pm_run(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(pm_run_spec, args, a));
    auto me = MV_TRY(pm_ref(self));
    ModelValue model = MV_TRY(label(extract_model_value(a[0]), "model"));
    return call_guarded([&]() -> Result<PyRef> {
        // Has to be a named local: it holds the level until the lambda returns, where a temporary
        // would give it up at once. A refused level returns before the model is locked or cloned.
        NestingGuard nested(t_run_nesting, kMaxRunNesting, kManagerWhere);
        if (!nested.entered()) return nested.error();
        // The caller's model stays locked for the whole run.
        Result<IR> r = with_lock_unpoisoned(
            model.model, [&](Model& m) { return run_pass_manager(me->passes, deep_clone_model(m)); });
        if (!r.ok()) {
            // Errors that is_stop accepts pass through unchanged, so this has to come before the
            // line below. There all others become compilation errors that keep only the message
            // text.
            if (is_stop(r.error())) return std::move(r).error();
            return err::compilation(std::move(r).error().msg);
        }
        return create_object(ClassId::IR, std::move(r).value());
    });
}

const ArgSpec pm_backwards_spec{"PassManager", "backwards", {"solution", "ir"}, 2};
Result<PyRef> pm_backwards(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(pm_backwards_spec, args, a));
    auto me = MV_TRY(pm_ref(self));
    // The solution is borrowed here but locked only inside the guarded call, once the nesting
    // check has passed.
    auto sol = MV_TRY(label(extract_solution_ref(a[0]), "solution"));
    auto ir = MV_TRY(label(borrow_ref<IR>(a[1], ClassId::IR), "ir"));
    return call_guarded([&]() -> Result<PyRef> {
        // Uses the mapping counter with its lower limit, so a mapping nested in 8 others is
        // refused even when the thread has run levels left.
        NestingGuard nested(t_backwards_nesting, kMaxBackwardsNesting, kManagerWhere);
        if (!nested.entered()) return nested.error();
        // The caller's solution stays locked until the mapping has ended.
        Result<Solution> r = with_lock_unpoisoned(
            *sol, [&](Solution& s) { return backwards_pass_manager(me->passes, clone_solution(s), *ir); });
        // Unlike in pm_run, the error is returned as it is, with its own kind, and is not turned
        // into a compilation error.
        if (!r.ok()) return std::move(r).error();
        // The mapping was given a clone, so its result becomes a new Solution object and the
        // caller's solution is not the one returned.
        return create_solution_object(std::move(r).value());
    });
}

Result<PyRef> pm_str(PyObject* self) {
    auto me = MV_TRY(pm_ref(self));
    // Reads the passes under a shared borrow, as a run does, so a pass may print its own manager
    // while that is running. The same holds for pm_repr, which differs in the formatter.
    return call_guarded([&]() -> Result<PyRef> { return to_py(fmt_pass_listing(me->passes)); });
}

Result<PyRef> pm_repr(PyObject* self) {
    auto me = MV_TRY(pm_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(fmt_pass_manager_debug(me->passes)); });
}

ClassMembers pass_manager_members() {
    ClassMembers m = ClassMembers::of<PassManagerValue>();
    m.methods = {method<pm_add>(pm_add_spec), method<pm_run>(pm_run_spec), method<pm_backwards>(pm_backwards_spec)};
    m.slots = {slot<Py_tp_new, pm_new>(), slot<Py_tp_str, pm_str>(), slot<Py_tp_repr, pm_repr>()};
    return m;
}

ClassRegistration pass_manager_reg(ClassId::PassManager, {.constructor = &pm_new_spec}, pass_manager_members);

}  // namespace

Result<PyRef> create_action_type_object(ActionType a) { return create_object(ClassId::ActionType, a); }

Result<PyRef> log_element_to_object(LogElement e) { return create_object(ClassId::LogElement, std::move(e)); }

// Each entry is copied into its object and the log stays with its owner. Nested components are
// copied along with their entry but get Python objects of their own only when log_components reads
// them. An empty log gives an empty list.
Result<PyRef> log_elements_to_list(const std::vector<LogElement>& log) {
    return build_list(log.size(), [&](size_t i) { return log_element_to_object(log[i]); });
}

}  // namespace mv::py
