// Argument descriptions, text signatures and the argument parser.
#pragma once

#include "py_records/pyref.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Argument parsing

struct ArgSpec {
    const char* cls;  // nullptr for module functions
    const char* op;
    std::vector<const char*> params;
    size_t required;
    std::vector<const char*> defaults;  // default texts of the optional parameters; "None" when not given
    std::vector<std::string_view> names;  // params as views, for matching keywords
    ArgSpec(const char* c, const char* o, std::initializer_list<const char*> p, size_t req,
            std::initializer_list<const char*> dflt = {})
        : cls(c), op(o), params(p), required(req), defaults(dflt), names(params.begin(), params.end()) {}
    std::string full_name() const;
    // "op(first, a, b=None)"; first may be nullptr, name replaces op.
    std::string text_signature(const char* first, const char* name = nullptr) const;
};

// A doc string: the text signature built from the argument description, then
// text (kept for the process).
const char* signature_doc(const ArgSpec& spec, const char* first, const char* text);

struct Args {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;
};

// Fills out[i] with the argument of parameter i (borrowed) or nullptr when absent.
Result<void> parse_args(const ArgSpec& spec, Args a, PyObject** out);
// Same for tp_new/tp_init style (args tuple, kwargs dict).
Result<void> parse_tuple_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace mv::py
