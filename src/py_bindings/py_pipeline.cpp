// Pipeline: an ordered list of passes run as one.
#include <atomic>

#include "py_bindings/py_pass_adapters.hpp"
#include "py_records/py_passes.hpp"
#include "transformations/passes/special/pipeline.hpp"
#include "utils/debug_fmt.hpp"

namespace mv::py {

namespace {

// Numbers the default names across the whole process; atomic, so two threads cannot draw the same
// number.
std::atomic<uint64_t> g_pipeline_counter{0};

Result<Borrow<Pipeline>> pipeline_ref(PyObject* self) { return borrow_ref<Pipeline>(self, ClassId::Pipeline); }

// Whether target is reachable from the entry: the entry is target, or a
// pipeline or branch within it contains target at any depth. Identities are
// compared before anything is borrowed.
Result<bool> reaches(const PassEntry& e, PyObject* target);
// Operations that are not backed by a Python object have no identity to compare, so their passes
// are searched directly.
Result<bool> pipeline_reaches(const PipelineOps& pl, PyObject* target) {
    PyObject* held = py_pipeline_object(pl);
    if (!held) {
        for (const PassEntry& inner : pl.passes())
            if (MV_TRY(reaches(inner, target))) return true;
        return false;
    }
    // This must come before the borrow. pipeline_add_method already holds target borrowed for
    // writing, so borrowing it again here would fail instead of reporting that it was found.
    if (held == target) return true;
    auto b = MV_TRY(pipeline_ref(held));
    for (const PassEntry& inner : b->passes)
        if (MV_TRY(reaches(inner, target))) return true;
    return false;
}
// The else branch is searched only when the then branch does not contain target. A pass that is
// neither a pipeline nor an if-else has nothing inside it and ends the search.
Result<bool> reaches(const PassEntry& e, PyObject* target) {
    if (const auto* pl = std::get_if<std::unique_ptr<PipelineOps>>(&e.pass)) return pipeline_reaches(**pl, target);
    if (const auto* ie = std::get_if<IfElsePass>(&e.pass))
        return MV_TRY(pipeline_reaches(*ie->then, target)) || MV_TRY(pipeline_reaches(*ie->otherwise, target));
    return false;
}

const ArgSpec pipeline_new_spec{"Pipeline", "__new__", {"passes", "name"}, 1};
Result<PyRef> pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    MV_TRY(parse_tuple_args(pipeline_new_spec, args, kwargs, a));
    std::vector<AnyPass> kinds = MV_TRY(label(extract_list<AnyPass>(a[0], extract_any_pass), "passes"));
    auto name = MV_TRY(label(extract_optional<std::string>(a[1], extract_str), "name"));
    Pipeline p;
    std::vector<PassEntry> entries;
    entries.reserve(kinds.size());
    // Every pass is converted before the first is added, and a failure returns before any object
    // exists. No reaches check is needed: the new Pipeline object is created at the end, so none
    // of its passes can already contain it.
    for (AnyPass& k : kinds) entries.push_back(MV_TRY(any_pass_to_pass_entry(std::move(k))));
    for (PassEntry& e : entries) pipeline_add(p, std::move(e));
    // A number is used up even when a name is given. Creating three pipelines, the second named
    // "x", gives "pipeline-0", "x" and "pipeline-2". A construction that failed earlier uses none.
    const uint64_t n = g_pipeline_counter.fetch_add(1);
    p.name = name ? std::move(*name) : "pipeline-" + std::to_string(n);
    return create_object_of_type(type, std::move(p));
}

const ArgSpec pipeline_add_spec{"Pipeline", "add", {"pass"}, 1};
// The steps that can fail come before pipeline_add, so a rejected pass leaves the pipeline as it
// was. For p.add(p), the entry holds the same object as self and the result is a ValueError;
// adding q to p when q already contains p is caught the same way, one level down.
Result<PyRef> pipeline_add_method(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(pipeline_add_spec, args, a));
    auto me = MV_TRY(borrow_mut<Pipeline>(self, ClassId::Pipeline));
    AnyPass k = MV_TRY(label(extract_any_pass(a[0]), "pass"));
    PassEntry e = MV_TRY(any_pass_to_pass_entry(std::move(k)));
    if (MV_TRY(reaches(e, self))) return err::value_error("pipeline '" + me->name + "' cannot contain itself");
    pipeline_add(*me, std::move(e));
    return PyRef::none();
}

const ArgSpec pipeline_clear_spec{"Pipeline", "clear", {}, 0};
Result<PyRef> pipeline_clear(PyObject* self, Args args) {
    MV_TRY(parse_args(pipeline_clear_spec, args, nullptr));
    // The old passes are moved out and destroyed after the borrow has ended. Dropping the last
    // reference to a Python pass can run its finalizer, and one that touched this pipeline would
    // otherwise find it still borrowed.
    std::vector<PassEntry> old;
    {
        auto me = MV_TRY(borrow_mut<Pipeline>(self, ClassId::Pipeline));
        old.swap(me->passes);
    }
    return PyRef::none();
}

// Counts direct entries: a nested pipeline of five passes adds one.
Result<uint64_t> pipeline_len(PyObject* self) {
    auto me = MV_TRY(pipeline_ref(self));
    return me->passes.size();
}
Result<PyRef> pipeline_repr(PyObject* self) {
    auto me = MV_TRY(pipeline_ref(self));
    return to_py(pipeline_display(me->name, pipeline_describe(me->passes)));
}
Result<PyRef> pipeline_name(PyObject* self) {
    auto me = MV_TRY(pipeline_ref(self));
    return to_py(me->name);
}
// Builds a new list on each read, so appending to it does not add a pass to the pipeline.
Result<PyRef> pipeline_passes(PyObject* self) {
    auto me = MV_TRY(pipeline_ref(self));
    std::vector<AnyPass> described;
    for (const PassEntry& p : me->passes) described.push_back(p.to_any_pass());
    return build_list(described.size(), [&](size_t i) { return any_pass_to_object(described[i]); });
}
Result<PyRef> pipeline_requires(PyObject* self) {
    auto me = MV_TRY(pipeline_ref(self));
    std::vector<std::string> names = name_set_list(me->required);
    return build_list(names.size(), [&](size_t i) -> Result<PyRef> { return to_py(names[i]); });
}
// Returns a new set, where requires returns a list; changing it does not affect the pipeline.
Result<PyRef> pipeline_satisfies(PyObject* self) {
    auto me = MV_TRY(pipeline_ref(self));
    PyRef set = PyRef::steal(PySet_New(nullptr));
    if (!set) return fetch_pyerr();
    // PySet_Add takes its own reference, so the temporary string can be released at the end of the
    // statement.
    for (const std::string& s : me->satisfied)
        if (PySet_Add(set.get(), to_py(s).get()) < 0) return fetch_pyerr();
    return set;
}

// The length slot also decides truth in Python: an empty pipeline is false in a condition, so code
// that tests for a missing pipeline should compare with None.
ClassMembers pipeline_members() {
    ClassMembers m = ClassMembers::of<Pipeline>();
    m.methods = {method<pipeline_add_method>(pipeline_add_spec), method<pipeline_clear>(pipeline_clear_spec)};
    m.getsets = {getter<pipeline_name>("name"), getter<pipeline_passes>("passes"),
                 getter<pipeline_requires>("requires"), getter<pipeline_satisfies>("satisfies")};
    m.slots = {slot<Py_tp_new, pipeline_new>(), slot<Py_tp_repr, pipeline_repr>(),
               slot<Py_sq_length, pipeline_len>()};
    return m;
}

// Registration is given the same argument spec that pipeline_new parses with, so a change to the
// parameters is made in one place.
ClassRegistration pipeline_reg(ClassId::Pipeline, {.constructor = &pipeline_new_spec}, pipeline_members);

}  // namespace

}  // namespace mv::py
