/*
 * Moves calls between the Python interpreter and native code: arguments are sorted into one slot
 * per parameter and converted to C++ values, and the outcome becomes the return value the
 * interpreter expects. Failures travel as Error values inside Result: fetch_pyerr takes a pending
 * Python exception into one, and raise_error sets it again when an entry finishes. C++ exceptions
 * end in handle_entry_exception instead. An object's cell carries a borrow counter and an owner
 * thread, consulted before its value is borrowed. Nearly all of this uses the Python C API, so the
 * calling thread must be attached to the interpreter.
 */
#include "py_bindings/frame.hpp"

#include <stdexcept>
#include <climits>
#include <cstring>
#include <new>

namespace mv::py {

// ---------------------------------------------------------------------------
// Errors

PyObject* builtin_class(ExcClass cls) {
    // The class returned is a borrowed reference, so callers must not release it.
    switch (cls) {
// Each built-in row of the included table expands to one case here, so a new built-in exception is
// added in the table and not in this switch.
#define MV_BUILTIN_EXCEPTION(name) \
    case ExcClass::name: return PyExc_##name;
#include "utils/exceptions.def"
        // A null result is no failure and sets no Python error; raise_error and error_text then
        // turn to exception_class.
        default: return nullptr;
    }
}

namespace {

// Held Python objects live in shared_ptr<void> with a decref deleter.
std::shared_ptr<void> hold(PyObject* o) {
    // Takes over the caller's reference without adding one. Copies of the pointer share that
    // single reference, and dropping the last copy can run Python destructors, so it must happen
    // where the Python API may be called.
    return std::shared_ptr<void>(o, [](void* p) { Py_XDECREF(static_cast<PyObject*>(p)); });
}

// Returns a new reference to the pending exception and clears the error indicator, or returns
// nullptr when nothing is pending.
PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return nullptr;
    // Before normalization the value may be null or just the constructor argument; afterwards it
    // is a real exception instance, which the traceback call below requires.
    PyErr_NormalizeException(&t, &v, &tb);
    // The traceback comes back as a separate object here, so it is attached to the exception;
    // otherwise it would be lost once only v is kept.
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
#endif
}

void set_raised(PyObject* exc) {  // steals exc
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    // PyErr_Restore steals all three references. The type is borrowed from the object and needs
    // its own count, while PyException_GetTraceback already returns a new reference.
    Py_INCREF(t);
    PyErr_Restore(t, exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace

// Taking the exception clears the indicator first, which matters because the str() call below may
// run Python code and must not start with an error pending. The exception object itself is kept,
// so raise_error can later raise the same one.
Error fetch_pyerr() {
    PyObject* exc = take_raised();
    if (!exc) return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    Error e;
    e.cls = ExcClass::PythonHeld;
    // A subclass of TypeError keeps the class PythonHeld, so label_argument_error passes it on
    // unchanged instead of replacing it with a plain TypeError.
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) &&
        Py_TYPE(exc) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError))
        e.cls = ExcClass::TypeError;  // exactly TypeError: may be labelled
    PyRef s = PyRef::steal(PyObject_Str(exc));
    if (s) {
        Py_ssize_t n;
        const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n);
        if (u) e.msg.assign(u, static_cast<size_t>(n));
    }
    // A failing str() or UTF-8 conversion only leaves msg empty; its own error is dropped so that
    // none stays pending beside the returned Error.
    PyErr_Clear();
    e.py = hold(exc);
    return e;
}

// A held Python exception is raised again as the same object; otherwise an exception is built from
// the class, message and cause. If building it fails, the error of that failure stays pending, so
// the early returns below still leave the interpreter with an exception.
void raise_error(Error e) {
    if (e.py) {
        PyObject* exc = static_cast<PyObject*>(e.py.get());
        // set_raised steals a reference, while e.py still owns one that it drops when e is
        // destroyed.
        Py_INCREF(exc);
        set_raised(exc);
        return;
    }
    PyObject* cls = builtin_class(e.cls);
    if (!cls) cls = exception_class(e.cls);
    if (!cls) return;  // error already set while creating the class
    // PyErr_NoMemory avoids the ordinary constructor call, which would itself need memory at a
    // moment when there may be none.
    if (e.cls == ExcClass::MemoryError && e.no_arg) {
        PyErr_NoMemory();
        return;
    }
    PyRef exc;
    if (e.no_arg) {
        exc = PyRef::steal(PyObject_CallNoArgs(cls));
    } else {
        // a message may quote a cut-off piece of its input: invalid UTF-8 is replaced
        PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(e.msg.data(), static_cast<Py_ssize_t>(e.msg.size()), "replace"));
        if (!msg) return;
        exc = PyRef::steal(PyObject_CallOneArg(cls, msg.get()));
    }
    if (!exc) return;
    if (e.cause) {
        PyObject* c = static_cast<PyObject*>(e.cause.get());
        // PyException_SetCause steals its argument, so the reference held by e.cause has to be
        // matched by a second one.
        Py_INCREF(c);
        PyException_SetCause(exc.get(), c);
    }
    set_raised(exc.release());
}

PyObject* panic_exception_class() {
    static PyObject* cls = nullptr;
    // The class is kept for the life of the process. A failed creation leaves the pointer null
    // with the Python error set, and the next call tries again.
    if (!cls) {
        cls = PyErr_NewExceptionWithDoc("morvane._core.PanicException",
                                        "Raised when the native core panics outside a guarded call.",
                                        PyExc_BaseException, nullptr);
    }
    return cls;
}

// Without a text payload the fixed sentence is used. When the class or the message cannot be made,
// the error from that attempt is what stays pending.
void raise_panic_exception(const std::optional<std::string>& payload) {
    PyObject* cls = panic_exception_class();
    if (!cls) return;
    const std::string text = payload ? *payload : std::string(kNonTextPanicSentence);
    PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (msg) PyErr_SetObject(cls, msg.get());
}

// Does not fail: a type name or str() that cannot be had is replaced by a placeholder and its
// error cleared. A ValueError("bad") gives "ValueError: bad".
std::string render_python_error(PyObject* exc) {
    std::string out;
    PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    out = q ? q : "<failed to extract type name>";
    // Cleared before PyObject_Str runs, since that call can execute Python code and expects no
    // pending error.
    if (!qual || !q) PyErr_Clear();
    out += ": ";
    PyRef s = PyRef::steal(PyObject_Str(exc));
    const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    if (u) {
        out += u;
    } else {
        PyErr_Clear();
        out += "<exception str() failed>";
    }
    return out;
}

// Builds a fresh error instead of editing the old one: the original exception object is dropped,
// and its cause, if it has one, is carried over. Errors of other classes pass through untouched.
Error label_argument_error(Error e, const char* name) {
    if (e.cls != ExcClass::TypeError) return e;
    Error out = err::type_error(std::string("argument '") + name + "': " + e.msg);
    if (e.py) {
        PyObject* cause = PyException_GetCause(static_cast<PyObject*>(e.py.get()));
        // PyException_GetCause returns a new reference, which hold takes over.
        if (cause) out.cause = hold(cause);
    } else {
        out.cause = e.cause;
    }
    return out;
}

Error type_check_failure(PyObject* obj, std::string_view target) {
    // The qualified name leaves out the module: an int passed where a str is wanted is reported as
    // 'int'.
    PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    if (!q) PyErr_Clear();
    return err::type_error(std::string("'") + (q ? q : "<failed to extract type name>") + "' object cannot be converted to '" +
                           std::string(target) + "'");
}

namespace {

std::string exception_text(PyObject* exc) {
    std::string out = render_python_error(exc);
    // the chain of causes, guarded against cycles by its length
    PyObject* cause = PyException_GetCause(exc);
    // At most 64 causes are appended after the exception itself, so a chain that loops back on
    // itself still ends.
    for (int depth = 0; cause && depth < 64; ++depth) {
        out += ", caused by ";
        out += render_python_error(cause);
        // The next link is fetched before the current one is released, because the release may
        // free the object that holds it.
        PyObject* next = PyException_GetCause(cause);
        Py_DECREF(cause);
        cause = next;
    }
    // Still non-null only when the depth limit ended the loop; the reference to the unrendered
    // cause is dropped here.
    Py_XDECREF(cause);
    return out;
}

}  // namespace

std::string error_text(const Error& e) {
    // A held exception is rendered from the live object, with e.msg unused; otherwise the same
    // layout is put together from the class and the message without creating an exception.
    if (e.py) return exception_text(static_cast<PyObject*>(e.py.get()));
    PyObject* cls = builtin_class(e.cls);
    if (!cls) cls = exception_class(e.cls);
    std::string out;
    PyRef qual = cls ? PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(cls))) : PyRef();
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    if (!q) PyErr_Clear();
    out = q ? q : "<failed to extract type name>";
    out += ": ";
    out += e.msg;
    if (e.cause) {
        out += ", caused by ";
        out += exception_text(static_cast<PyObject*>(e.cause.get()));
    }
    return out;
}

Error variant_choice_error(std::string_view choice,
                           const std::vector<std::pair<std::string_view, Error>>& failures) {
    std::string msg = "failed to extract enum " + std::string(choice) + " ('";
    for (size_t i = 0; i < failures.size(); ++i) {
        if (i) msg += " | ";
        msg += failures[i].first;
    }
    msg += "')";
    // The causes of each failure are flattened into the message by error_text, so every rejected
    // variant can be reported although an exception has only one cause link.
    for (const auto& [variant, e] : failures) {
        msg += "\n- variant ";
        msg += variant;
        msg += " (";
        msg += variant;
        msg += "): TypeError: failed to extract field ";
        msg += choice;
        msg += "::";
        msg += variant;
        msg += ".0, caused by ";
        msg += error_text(e);
    }
    return err::type_error(std::move(msg));
}

// ---------------------------------------------------------------------------
// Argument parsing

std::string ArgSpec::full_name() const {
    std::string s;
    // A method gives "Environment.get_variable()", a module function without a class just "op()".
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
            // Defaults are indexed from the first optional parameter, not from the first
            // parameter. With params {a, b, c}, required 1 and defaults {"0"}, b has k = 0 and c
            // has k = 1, giving "(a, b=0, c=None)".
            size_t k = i - required;
            s += "=";
            s += k < defaults.size() ? defaults[k] : "None";
        }
    }
    return s + ")";
}

const char* signature_doc(const ArgSpec& spec, const char* first, const char* text) {
    // The "--" line is the marker by which CPython separates the text signature from the doc text.
    // The string is deliberately not freed, because method tables store only the pointer.
    return (new std::string(spec.text_signature(first) + "\n--\n\n" + text))->c_str();
}

namespace {

Error missing_args(const ArgSpec& spec, const std::vector<const char*>& missing) {
    std::string s = spec.full_name() + " missing " + std::to_string(missing.size()) + " required positional argument";
    if (missing.size() != 1) s += "s";
    s += ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            // Two names read "'a' and 'b'"; with three or more each gap also gets a comma, as in
            // "'a', 'b', and 'c'".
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
    // With optional parameters the text gives a range: required 1, three parameters and four
    // arguments read "takes from 1 to 3 positional arguments but 4 were given".
    if (spec.required < total)
        s += " takes from " + std::to_string(spec.required) + " to " + std::to_string(total) + " positional arguments but ";
    else
        s += " takes " + std::to_string(total) + " positional arguments but ";
    s += std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    return err::type_error(s);
}

// Stores a borrowed value in the slot of the parameter that key names. Slots must already be
// cleared and the positional arguments placed, since a non-null slot is how a duplicate is
// recognised.
Result<void> assign_keyword(const ArgSpec& spec, PyObject* key, PyObject* value, PyObject** out) {
    Py_ssize_t klen;
    const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
    if (!k) return fetch_pyerr();
    for (size_t i = 0; i < spec.params.size(); ++i) {
        // Lengths are compared first: key is not treated as null-terminated and may hold embedded
        // zero bytes, and memcmp must not read past the parameter name.
        if (std::strlen(spec.params[i]) == static_cast<size_t>(klen) && std::memcmp(spec.params[i], k, klen) == 0) {
            if (out[i]) return err::type_error(spec.full_name() + " got multiple values for argument '" + spec.params[i] + "'");
            out[i] = value;
            return {};
        }
    }
    return err::type_error(spec.full_name() + " got an unexpected keyword argument '" + std::string(k, klen) + "'");
}

// Runs after both positional and keyword arguments are placed, so a required parameter may be
// supplied either way. All missing names are gathered for one message.
Result<void> check_required(const ArgSpec& spec, PyObject** out) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < spec.required; ++i)
        if (!out[i]) missing.push_back(spec.params[i]);
    if (!missing.empty()) return missing_args(spec, missing);
    return {};
}

}  // namespace

// out must have room for one pointer per parameter. The pointers stored are borrowed and stay
// usable only while the caller's arguments live.
Result<void> parse_args(const ArgSpec& spec, Args a, PyObject** out) {
    size_t np = spec.params.size();
    for (size_t i = 0; i < np; ++i) out[i] = nullptr;
    // The count may carry the vectorcall offset flag in its top bit; the macro strips it, and the
    // raw value must not be used as a length.
    size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(a.nargs));
    // Checked before the copy, which would otherwise write past the end of out.
    if (nargs > np) return too_many_positional(spec, nargs);
    for (size_t i = 0; i < nargs; ++i) out[i] = a.args[i];
    if (a.kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(a.kwnames);
        // In the vectorcall layout keyword values follow the positional ones: with two positional
        // arguments, the value of keyword j is at args[2 + j].
        for (Py_ssize_t j = 0; j < nk; ++j)
            MV_TRY(assign_keyword(spec, PyTuple_GET_ITEM(a.kwnames, j), a.args[nargs + j], out));
    }
    return check_required(spec, out);
}

Result<void> parse_tuple_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
    size_t np = spec.params.size();
    for (size_t i = 0; i < np; ++i) out[i] = nullptr;
    // Either container may be null, which counts as no arguments of that kind.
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

// ---------------------------------------------------------------------------
// Borrowing

bool is_instance(PyObject* obj, ClassId id) {
    PyTypeObject* tp = type_object_or_panic(id);
    // The exact-type test answers the common case without walking the base classes.
    if (Py_TYPE(obj) == tp) return true;
    // the usual other operands: no class of this module derives from them
    if (PyFloat_CheckExact(obj) || PyLong_CheckExact(obj)) return false;
    return PyType_IsSubtype(Py_TYPE(obj), tp);
}

Result<void> check_type(PyObject* obj, ClassId id) {
    if (is_instance(obj, id)) return {};
    return type_check_failure(obj, class_info(id).name);
}

uint64_t current_thread_id() {
    static std::atomic<uint64_t> next{1};
    // Each thread draws its number once, on its first call. Numbers start at 1, so the owner value
    // 0 in cells of other classes matches no thread.
    thread_local uint64_t id = next.fetch_add(1);
    return id;
}

// Classes without the thread-bound flag return before the owner is read. In the panic text, left
// is the calling thread and right is the owner.
void check_thread(PyObject* obj, ClassId id) {
    const ClassInfo& info = class_info(id);
    if (!info.thread_bound()) return;
    auto* c = reinterpret_cast<CellBase*>(obj);
    uint64_t me = current_thread_id();
    if (c->owner != me) {
        panic(std::string("assertion `left == right` failed: ") + info.type_path +
              " is unsendable, but sent to another thread\n  left: " + std::to_string(me) +
              "\n right: " + std::to_string(c->owner));
    }
}

Result<void> take_shared(CellBase* c) {
    intptr_t cur = c->borrow.load();
    for (;;) {
        if (cur == -1) return err::runtime_error("Already mutably borrowed");
        // On failure the exchange reloads cur, so the next pass tests for an exclusive borrow
        // again before adding its share. A spurious failure merely costs another turn.
        if (c->borrow.compare_exchange_weak(cur, cur + 1)) return {};
    }
}

Result<void> take_exclusive(CellBase* c) {
    intptr_t expected = 0;
    // Only a completely free cell (0) can be taken, so existing shared borrows refuse it as well.
    // The strong form is needed because there is no retry: a spurious failure would be reported as
    // a borrow that does not exist.
    if (!c->borrow.compare_exchange_strong(expected, -1)) return err::runtime_error("Already borrowed");
    return {};
}

// Prepares the cell's shared header only. The value is still raw memory, and the caller must
// construct it before the object can be released, since dealloc_cell runs its destructor.
PyObject* alloc_instance(PyTypeObject* type) {
    allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (!alloc) alloc = PyType_GenericAlloc;
    PyObject* o = alloc(type, 0);
    if (!o) return nullptr;
    auto* c = reinterpret_cast<CellBase*>(o);
    // The allocator returns plain memory and runs no C++ constructors, so the atomic has to be
    // constructed in place before its first use.
    new (&c->borrow) std::atomic<intptr_t>(0);
    c->owner = thread_bound_type(type) ? current_thread_id() : 0;
    return o;
}

// ---------------------------------------------------------------------------
// Entry routines

PyObject* finish_entry(Result<PyRef>&& r) {
    // Ownership of the result passes to the interpreter; on failure the null return must go
    // together with a pending exception, which raise_error sets.
    if (r.ok()) return std::move(r).value().release();
    raise_error(std::move(r).error());
    return nullptr;
}

// Must be called from inside a catch block: it rethrows the current exception to sort it by type,
// and a bare throw with none active terminates the process.
void handle_entry_exception() {
    try {
        throw;
    } catch (const Panic& p) {
        raise_panic_exception(p.payload());
    } catch (const std::bad_alloc&) {
        // This handler and the next must precede the one for std::exception, their base class, or
        // memory failures would come out as panics.
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();  // a size beyond what a container can hold
    } catch (const std::exception& e) {
        raise_panic_exception(std::string(e.what()));
    } catch (...) {
        raise_panic_exception(std::nullopt);
    }
}

int finish_setter(Result<void>&& r) {
    if (r.ok()) return 0;
    raise_error(std::move(r).error());
    return -1;
}

// Two failures end in -1 with an exception set: the body's own error, and a length that does not
// fit the signed result type.
Py_ssize_t finish_len(Result<uint64_t>&& r) {
    if (!r.ok()) {
        raise_error(std::move(r).error());
        return -1;
    }
    auto n = length_slot_result(r.value());
    if (!n.ok()) {
        raise_error(std::move(n).error());
        return -1;
    }
    return n.value();
}

Py_hash_t finish_hash(Result<int64_t>&& r) {
    if (!r.ok()) {
        raise_error(std::move(r).error());
        return -1;
    }
    Py_hash_t h = static_cast<Py_hash_t>(r.value());
    // -1 is reserved for a failed hash, so a genuine -1 becomes -2, as the interpreter does for
    // its own integers. The test follows the cast because narrowing to Py_hash_t could also
    // produce -1.
    return h == -1 ? -2 : h;
}

int finish_contains(Result<bool>&& r) {
    if (!r.ok()) {
        raise_error(std::move(r).error());
        return -1;
    }
    return r.value() ? 1 : 0;
}

Error cannot_delete_item() { return err::plain(ExcClass::NotImplementedError, "can't delete item"); }

Result<PyRef> dispatch_equality_compare(PyObject* a, PyObject* b, int op, Result<PyRef> (*eq)(PyObject*, PyObject*)) {
    switch (op) {
        case Py_EQ: return eq(a, b);
        case Py_NE: {
            // not RichCompareBool: it would take identity for equality
            PyRef eqr = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
            if (!eqr) return fetch_pyerr();
            int r = PyObject_IsTrue(eqr.get());
            if (r < 0) return fetch_pyerr();
            return PyRef::boolean(r == 0);
        }
        case Py_LT:
        case Py_LE:
        case Py_GT:
        case Py_GE: return PyRef::not_implemented();
        default: panic("invalid compareop");
    }
}

Result<Py_ssize_t> length_slot_result(uint64_t n) {
    // The comparison is made unsigned, before the cast: with a 64-bit Py_ssize_t, 2^63 - 1 passes
    // and 2^63 is refused.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return err::overflow_error();
    return static_cast<Py_ssize_t>(n);
}

// ---------------------------------------------------------------------------
// Plain kinds

Result<bool> extract_bool(PyObject* o) {
    // Accepts real booleans only: 1, 0 or an empty list is refused, not judged by its truth value.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    PyTypeObject* tp = Py_TYPE(o);
    const char* name = tp->tp_name;  // "numpy.bool" / "numpy.bool_"
    // Matching by type name accepts NumPy's boolean scalars without importing NumPy or linking
    // against it.
    if (name && (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0)) {
        if (tp->tp_as_number && tp->tp_as_number->nb_bool) {
            int r = tp->tp_as_number->nb_bool(o);
            if (r < 0) return fetch_pyerr();
            return r != 0;
        }
    }
    return type_check_failure(o, "PyBool");
}

Result<double> extract_f64(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double v = PyFloat_AsDouble(o);
    // -1.0 is both a valid value and the error return, so only a pending exception tells them
    // apart. The integer readers below follow the same pattern with -1.
    if (v == -1.0 && PyErr_Occurred()) return fetch_pyerr();
    return v;
}

Result<int64_t> extract_i64(PyObject* o) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<int64_t>(v);
}

Result<int32_t> extract_i32(PyObject* o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) return fetch_pyerr();
    // Needed where long is 64 bits wide: 2^31 converts to long without an error but does not fit
    // the result.
    if (v < INT32_MIN || v > INT32_MAX) return err::plain(ExcClass::OverflowError, "out of range integral type conversion attempted");
    return static_cast<int32_t>(v);
}

Result<uint32_t> extract_u32(PyObject* o) {
    // PyLong_AsUnsignedLongLong takes only int objects, so the index protocol comes first; it
    // admits integer-like objects and refuses floats. A negative value then fails in the
    // conversion with an OverflowError.
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    if (v > UINT32_MAX) return err::plain(ExcClass::OverflowError, "out of range integral type conversion attempted");
    return static_cast<uint32_t>(v);
}

// Values within the signed 64-bit range are settled by the first conversion. Larger magnitudes are
// measured in bits, to choose between the 128-bit error, the negative-number error, the 64-bit
// error and an accepted count.
Result<uint64_t> extract_non_negative_int(PyObject* o) {
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (small == -1 && PyErr_Occurred()) return fetch_pyerr();
    // On overflow the conversion also returns -1 but sets no exception, so the check above lets it
    // through and the sign of overflow tells which end was passed.
    if (overflow == 0) {
        if (small < 0) return err::value_error("Expected a non-negative number, received: " + std::to_string(small));
        return static_cast<uint64_t>(small);
    }
    // The value is read as a signed 128-bit integer first: it fits when
    // v (or ~v = -v - 1 for a negative v) needs at most 127 bits.
    PyRef magnitude = overflow < 0 ? PyRef::steal(PyNumber_Invert(idx.get())) : idx;
    if (!magnitude) return fetch_pyerr();
    int64_t bits = static_cast<int64_t>(_PyLong_NumBits(magnitude.get()));
    if (bits < 0) return fetch_pyerr();
    if (bits > 127) return err::plain(ExcClass::OverflowError, "Python int larger than 128 bits");
    // The value is beyond long long, so its digits come from Python's str() and not from
    // std::to_string.
    if (overflow < 0) {
        PyRef s = PyRef::steal(PyObject_Str(idx.get()));
        const char* u = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
        if (!u) return fetch_pyerr();
        return err::value_error(std::string("Expected a non-negative number, received: ") + u);
    }
    // Counts are unsigned 64-bit: a larger value is refused, never cut to its low bits.
    if (bits > 64) return err::plain(ExcClass::OverflowError, "Python int too large to convert to a 64-bit count");
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<uint64_t>(v);
}

Result<uint64_t> extract_u64(PyObject* o) {
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<uint64_t>(v);
}

Result<std::string_view> extract_str_view(PyObject* o) {
    if (!PyUnicode_Check(o)) return type_check_failure(o, "PyString");
    Py_ssize_t n;
    // The bytes are cached inside the string object, so the view owns nothing. A string with lone
    // surrogates has no UTF-8 form and comes back as the interpreter's error.
    const char* u = PyUnicode_AsUTF8AndSize(o, &n);
    if (!u) return fetch_pyerr();
    return std::string_view(u, static_cast<size_t>(n));
}

Result<std::string> extract_str(PyObject* o) {
    auto v = MV_TRY(extract_str_view(o));
    return std::string(v);
}

Result<PyRef> extract_bytes(PyObject* o) {
    if (!PyBytes_Check(o)) return type_check_failure(o, "PyBytes");
    return PyRef::borrow(o);
}

Result<std::string> extract_path_arg(PyObject* o) {
    // Path objects are reduced to str or bytes here; a bytes path is then refused by the check
    // below.
    PyRef p = PyRef::steal(PyOS_FSPath(o));
    if (!p) return fetch_pyerr();
    if (!PyUnicode_Check(p.get())) return type_check_failure(p.get(), "PyString");
    PyRef enc = PyRef::steal(PyUnicode_EncodeFSDefault(p.get()));
    if (!enc) return fetch_pyerr();
    return std::string(PyBytes_AS_STRING(enc.get()), static_cast<size_t>(PyBytes_GET_SIZE(enc.get())));
}

Result<PyRef> extract_callable(PyObject* o, const char* msg) {
    if (!PyCallable_Check(o)) return err::type_error(msg);
    return PyRef::borrow(o);
}

Result<void> check_list_arg(PyObject* o) {
    // A str is itself a sequence, so it must be refused before the sequence test, or it would be
    // read as a list of single characters.
    if (PyUnicode_Check(o)) return err::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) return type_check_failure(o, "Sequence");
    return {};
}

Result<std::vector<std::pair<std::string, uint64_t>>> extract_str_count_dict(PyObject* o,
                                                                             Result<uint64_t> (*value)(PyObject*)) {
    return extract_dict_items<std::pair<std::string, uint64_t>>(
        o, [&](PyObject* k, PyObject* v) -> Result<std::pair<std::string, uint64_t>> {
            // The key is converted before the value, so an entry with both wrong reports the key.
            auto key = MV_TRY(extract_str(k));
            return std::pair<std::string, uint64_t>(std::move(key), MV_TRY(value(v)));
        });
}

// ---------------------------------------------------------------------------
// Conversions to Python

PyRef checked(PyObject* o) {
    // Takes over the reference in o. For use where a null result means a failed API call with its
    // exception pending.
    if (!o) {
        // Running out of memory unwinds to the entry, which raises MemoryError.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            // The Python error is cleared because handle_entry_exception sets a new MemoryError
            // once the C++ exception reaches it.
            PyErr_Clear();
            throw std::bad_alloc();
        }
        PyErr_Print();
        panic("Python API call failed");
    }
    return PyRef::steal(o);
}

Result<PyRef> get_attr(PyObject* obj, const char* name) {
    PyRef n = PyRef::steal(PyUnicode_InternFromString(name));
    if (!n) return fetch_pyerr();
    PyRef v = PyRef::steal(PyObject_GetAttr(obj, n.get()));
    if (!v) return fetch_pyerr();
    return v;
}

Result<PyRef> call_method(PyObject* obj, const char* name, PyObject* a, PyObject* b) {
    PyRef n = PyRef::steal(PyUnicode_InternFromString(name));
    if (!n) return fetch_pyerr();
    // The argument list ends at the first null pointer, so a null b makes a one-argument call and
    // a null a makes a call without arguments, whatever b is.
    PyRef r = PyRef::steal(PyObject_CallMethodObjArgs(obj, n.get(), a, b, nullptr));
    if (!r) return fetch_pyerr();
    return r;
}

Result<PyRef> build_tuple(std::initializer_list<PyObject*> items) {
    PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return fetch_pyerr();
    Py_ssize_t i = 0;
    for (PyObject* o : items) {
        // PyTuple_SET_ITEM steals the reference, while the items are only borrowed from the
        // caller.
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

// Integers need to_py_int or to_py_uint: passed to to_py, an integer variable would convert to
// double and arrive in Python as a float.
PyRef to_py(double v) { return checked(PyFloat_FromDouble(v)); }
PyRef to_py_int(int64_t v) { return checked(PyLong_FromLongLong(v)); }
PyRef to_py_uint(uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
// The bytes must be valid UTF-8; a decoding failure is not returned as an Error but panics in
// checked.
PyRef to_py(std::string_view s) { return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }
PyRef to_py_bool(bool b) { return PyRef::boolean(b); }

Result<PyRef> run_python_text(const char* code, int mode, PyObject* locals, PyRef* namespace_out) {
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals) return fetch_pyerr();
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return fetch_pyerr();
    PyRef compiled = PyRef::steal(Py_CompileString(code, "<string>", mode));
    if (!compiled) return fetch_pyerr();
    // Without locals, top-level assignments land in globals, as in a module. With locals they go
    // there instead and do not appear in the namespace handed out below.
    PyRef r = PyRef::steal(PyEval_EvalCode(compiled.get(), globals.get(), locals ? locals : globals.get()));
    if (!r) return fetch_pyerr();
    // Written only after the text has run successfully; on any failure the caller's reference is
    // left as it was.
    if (namespace_out) *namespace_out = std::move(globals);
    return r;
}

}  // namespace mv::py
