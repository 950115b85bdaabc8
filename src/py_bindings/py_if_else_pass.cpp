// IfElsePass: runs one of two pipelines, chosen by a condition on the cache.
#include <atomic>

#include "py_bindings/py_pass_adapters.hpp"

namespace mv::py {

namespace {

// Shared by all threads of the process, hence atomic; it numbers only passes created without a
// name.
std::atomic<uint64_t> g_if_else_counter{0};

const ArgSpec if_else_new_spec{"IfElsePass", "__new__", {"requires", "condition", "then", "otherwise", "name"}, 4};
// All arguments are converted and checked before the pass is assembled, so a wrong one leaves the
// counter untouched.
Result<PyRef> if_else_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[5];
    MV_TRY(parse_tuple_args(if_else_new_spec, args, kwargs, a));
    std::vector<std::string> req = MV_TRY(label(extract_list<std::string>(a[0], extract_str), "requires"));
    PyRef cond = MV_TRY(label(extract_callable(a[1], "Condition must be callable"), "condition"));
    MV_TRY(label(check_type(a[2], ClassId::Pipeline), "then"));
    MV_TRY(label(check_type(a[3], ClassId::Pipeline), "otherwise"));
    auto name = MV_TRY(label(extract_optional<std::string>(a[4], extract_str), "name"));
    IfElsePass p;
    p.then = make_py_pipeline_adapter(a[2]);
    p.otherwise = make_py_pipeline_adapter(a[3]);
    p.required = std::move(req);
    // The pass requires its own list first, then the needs of both branches, since either may be
    // run. Duplicates are kept: ["a"] with branches needing "a" and "b" gives a, a, b.
    for (std::string& r : p.then->required()) p.required.push_back(std::move(r));
    for (std::string& r : p.otherwise->required()) p.required.push_back(std::move(r));
    // Unnamed passes become "if-else-0", "if-else-1" and so on; a given name uses up no number.
    p.name = name ? std::move(*name) : "if-else-" + std::to_string(g_if_else_counter.fetch_add(1));
    p.condition = make_py_condition(cond.get());
    return create_object_of_type(type, std::move(p));
}

ClassMembers if_else_members() {
    ClassMembers m = ClassMembers::of<IfElsePass>();
    m.slots = {slot<Py_tp_new, if_else_new>()};
    return m;
}

ClassRegistration if_else_reg(ClassId::IfElsePass, {.constructor = &if_else_new_spec}, if_else_members);

}  // namespace

}  // namespace mv::py
