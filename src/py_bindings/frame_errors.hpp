// Raising errors, fetching Python exceptions and the texts of both.
#pragma once

#include "py_records/pyref.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/errors.hpp"
#include "utils/result.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Errors

// The class object of a module exception, created on first use.
PyObject* exception_class(ExcClass cls);
// The class object of a built-in exception; nullptr for a module exception.
PyObject* builtin_class(ExcClass cls);
// Sets the Python error for e.
void raise_error(Error e);
// A KeyboardInterrupt or SystemExit is pending: never cleared as a failed try.
bool stop_pending();
// Fetches the pending Python exception into an Error (SystemError
// "attempted to fetch exception but none was set" when none is pending).
Error fetch_pyerr();
// The binding layer's own panic exception (a BaseException subclass).
PyObject* panic_exception_class();
void raise_panic_exception(const std::optional<std::string>& payload);
// Rendering of a Python exception: "QualName: str(exc)".
std::string render_python_error(PyObject* exc);

// A TypeError of a named argument gets the prefix "argument 'name': ".
Error label_argument_error(Error e, const char* name);
template <class T>
Result<T> label(Result<T> r, const char* name) {
    if (r.ok()) return r;
    return label_argument_error(std::move(r).error(), name);
}
// "'<qualname>' object cannot be converted to '<target>'"
Error type_check_failure(PyObject* obj, std::string_view target);
// Text of an error: "<class qualname>: <message>", then ", caused by " and the
// text of each cause along the chain.
std::string error_text(const Error& e);
// The TypeError of a failed choice among variants (Replacement, AnyPass):
// "failed to extract enum <choice> ('A | B')", then for each variant the line
// "- variant A (A): TypeError: failed to extract field <choice>::A.0, caused by <text>".
Error variant_choice_error(std::string_view choice,
                           const std::vector<std::pair<std::string_view, Error>>& failures);

}  // namespace mv::py
