// The transformations submodule: pass objects and their classification, the
// pass manager, its run result and the analysis cache.
#pragma once

#include "py_bindings/frame.hpp"
#include "transformations/pass_manager/pass_entry.hpp"

namespace mv::py {

// Classifies a pass object into its kind, trying the kinds in their order;
// when none fits, the TypeError lists every kind's failure.
Result<AnyPass> extract_any_pass(PyObject* obj);
Result<PassEntry> any_pass_to_pass_entry(AnyPass p);
// A pass written in Python (validated first) or a Pipeline object, behind
// its adapter.
Result<PassEntry> py_pass_entry(const PyHeldPass& p);
// A Python-held pass gives back its object; a built-in one a new object.
Result<PyRef> any_pass_to_object(const AnyPass& p);
// A sequence of pass objects (not a str), all classified, then converted.
Result<std::vector<PassEntry>> extract_pass_entries(PyObject* obj);

// One level of the interpreter's recursion check, and one more level of the
// nesting counted in depth, refused beyond max_depth; either refusal leaves
// a RecursionError ("maximum recursion depth exceeded" + where) in error().
class NestingGuard {
public:
    NestingGuard(int& depth, int max_depth, const char* where);
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    bool entered() const { return entered_; }
    Error error() const { return error_; }

private:
    bool entered_ = false;
    int* depth_ = nullptr;
    Error error_;
};

Result<PyRef> create_action_type_object(ActionType a);
Result<PyRef> create_analysis_cache_object(AnalysisCache c);
// A stored value as a Python object: a new record object, or the Python
// object itself.
Result<PyRef> analysis_value_to_object(const AnalysisValue& v);
Result<PyRef> log_element_to_object(LogElement e);
Result<PyRef> log_elements_to_list(const std::vector<LogElement>& log);

}  // namespace mv::py
