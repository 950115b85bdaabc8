/*
 * Matches the arguments of a Python call to the parameters of an ArgSpec, and words the TypeErrors
 * when they do not fit. Both parsers take the same path: clear the slots, copy the positionals,
 * place keywords by name, then check the required ones. The slots are the shared state, since a
 * null one means absent and a filled one exposes a duplicate. The caller provides
 * spec.params.size() slots and keeps the arguments alive, as the pointers are borrowed.
 */
#include "py_bindings/frame_args.hpp"

#include <cstring>

#include "py_bindings/frame_errors.hpp"
#include "utils/errors.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Argument parsing

std::string ArgSpec::full_name() const {
    std::string s;
    if (cls) {
        s += cls;
        s += ".";
    }
    s += op;
    s += "()";
    return s;
}

std::string ArgSpec::text_signature(const char* first, const char* name) const {
    std::string s = std::string(name ? name : op) + "(";
    if (first) s += first;
    for (size_t i = 0; i < params.size(); ++i) {
        if (first || i > 0) s += ", ";
        s += params[i];
        if (i >= required) {
            // Defaults are counted from the first optional parameter: with params a, b, c,
            // required 1 and defaults {"0"}, b has k = 0 and gives b=0, while c has k = 1 and
            // gives c=None.
            size_t k = i - required;
            s += "=";
            s += k < defaults.size() ? defaults[k] : "None";
        }
    }
    return s + ")";
}

const char* signature_doc(const ArgSpec& spec, const char* first, const char* text) {
    // CPython splits the signature from the doc at this marker. The string is never freed, because
    // the returned pointer points into it.
    return (new std::string(spec.text_signature(first) + "\n--\n\n" + text))->c_str();
}

namespace {

Error missing_args(const ArgSpec& spec, const std::vector<const char*>& missing) {
    std::string s = spec.full_name() + " missing " + std::to_string(missing.size()) + " required positional argument";
    if (missing.size() != 1) s += "s";
    s += ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            // Two names give 'a' and 'b', three give 'a', 'b', and 'c'.
            if (missing.size() > 2) s += ",";
            s += (i + 1 == missing.size()) ? " and " : " ";
        }
        s += "'";
        s += missing[i];
        s += "'";
    }
    return err::type_error(s);
}

Error too_many_positional(const ArgSpec& spec, size_t given) {
    std::string s = spec.full_name();
    size_t total = spec.params.size();
    if (spec.required < total)
        s += " takes from " + std::to_string(spec.required) + " to " + std::to_string(total) + " positional arguments but ";
    else
        s += " takes " + std::to_string(total) + " positional arguments but ";
    s += std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    return err::type_error(s);
}

Result<void> assign_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, PyObject** out) {
    std::string_view given;
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 a string may not be ready, and its data can't be read directly until it is; such
    // a key takes the slower path.
    const bool ascii = PyUnicode_CheckExact(key) && PyUnicode_IS_READY(key) && PyUnicode_IS_ASCII(key);
#else
    const bool ascii = PyUnicode_CheckExact(key) && PyUnicode_IS_ASCII(key);
#endif
    if (ascii) {
        // an ASCII string is its own UTF-8
        given = std::string_view(static_cast<const char*>(PyUnicode_DATA(key)), static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
    } else {
        Py_ssize_t klen;
        const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
        // A lone surrogate, for example, has no UTF-8 form.
        if (!k) return fetch_pyerr();
        given = std::string_view(k, static_cast<size_t>(klen));
    }
    for (size_t i = 0; i < spec.names.size(); ++i) {
        if (spec.names[i] == given) {
            if (out[i]) return err::type_error(spec.full_name() + " got multiple values for argument '" + spec.params[i] + "'");
            out[i] = value;
            return {};
        }
    }
    return err::type_error(spec.full_name() + " got an unexpected keyword argument '" + std::string(given) + "'");
}

Result<void> check_required(const ArgSpec& spec, PyObject** out) {
    bool all = true;
    // This pass allocates nothing, so the list of names is built only for a failing call.
    for (size_t i = 0; i < spec.required; ++i) all = all && out[i];
    if (all) return {};
    std::vector<const char*> missing;
    for (size_t i = 0; i < spec.required; ++i)
        if (!out[i]) missing.push_back(spec.params[i]);
    if (!missing.empty()) return missing_args(spec, missing);
    return {};
}

}  // namespace

Result<void> parse_args(const ArgSpec& spec, Args a, PyObject** out) {
    size_t np = spec.params.size();
    for (size_t i = 0; i < np; ++i) out[i] = nullptr;
    // The raw count may carry the vectorcall offset flag in its top bit, which this masks off.
    size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(a.nargs));
    // Must precede the copy, which would otherwise write past out.
    if (nargs > np) return too_many_positional(spec, nargs);
    for (size_t i = 0; i < nargs; ++i) out[i] = a.args[i];
    if (a.kwnames) {
        // Keyword values follow the positionals: with two positionals, the first name's value is
        // a.args[2].
        Py_ssize_t nk = PyTuple_GET_SIZE(a.kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j)
            MV_TRY(assign_keyword(spec, PyTuple_GET_ITEM(a.kwnames, j), a.args[nargs + j], out));
    }
    return check_required(spec, out);
}

Result<void> parse_tuple_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
    size_t np = spec.params.size();
    for (size_t i = 0; i < np; ++i) out[i] = nullptr;
    size_t nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
    if (nargs > np) return too_many_positional(spec, nargs);
    for (size_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &k, &v)) MV_TRY(assign_keyword(spec, k, v, out));
    }
    return check_required(spec, out);
}

}  // namespace mv::py
