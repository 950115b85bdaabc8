/*
 * Moves errors between Error values and the interpreter's pending exception, and renders them as
 * text. fetch_pyerr takes the pending exception into an Error that keeps the object alive;
 * raise_error later sets that same object again, or builds a new one from class and message. In
 * between, the labelling and variant routines can replace an error with a TypeError that says
 * more. The code works on reference counts and the thread's error state, so callers must be
 * attached to the interpreter.
 */
#include "py_bindings/frame_errors.hpp"

#include "utils/panic.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Errors

PyObject* builtin_class(ExcClass cls) {
    switch (cls) {
#define MV_BUILTIN_EXCEPTION(name) \
    case ExcClass::name: return PyExc_##name;
#include "utils/exceptions.def"
        default: return nullptr;
    }
}

namespace {

// Held Python objects live in shared_ptr<void> with a decref deleter.
std::shared_ptr<void> hold(PyObject* o) {
    // Takes over the caller's reference without adding one. The last copy of the pointer releases
    // it, so that too must happen while attached to the interpreter.
    return std::shared_ptr<void>(o, [](void* p) { Py_XDECREF(static_cast<PyObject*>(p)); });
}

PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!t) return nullptr;
    // The fetched value may not be an instance yet. Normalizing makes it one, and the traceback
    // must then be attached by hand, since only v is returned.
    PyErr_NormalizeException(&t, &v, &tb);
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
    Py_INCREF(t);
    // PyErr_Restore steals all three references, hence the increment of the type;
    // PyException_GetTraceback already returns a new reference or nullptr.
    PyErr_Restore(t, exc, PyException_GetTraceback(exc));
#endif
}

}  // namespace

bool stop_pending() {
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
}

Error fetch_pyerr() {
    PyObject* exc = take_raised();
    if (!exc) return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    Error e;
    // Subclasses of TypeError keep this class, so label_argument_error passes them through with
    // their own type. Subclasses of KeyboardInterrupt and SystemExit do count as stops.
    e.cls = ExcClass::PythonHeld;
    if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) &&
        Py_TYPE(exc) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError))
        e.cls = ExcClass::TypeError;  // exactly TypeError: may be labelled
    else if (PyErr_GivenExceptionMatches(exc, PyExc_KeyboardInterrupt) ||
             PyErr_GivenExceptionMatches(exc, PyExc_SystemExit))
        e.cls = ExcClass::PythonStop;
    PyRef s = PyRef::steal(PyObject_Str(exc));
    if (s) {
        Py_ssize_t n;
        const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n);
        if (u) e.msg.assign(u, static_cast<size_t>(n));
    }
    // The exception itself was taken above, so this drops only a failure of str() or of the UTF-8
    // conversion, after which msg stays empty.
    PyErr_Clear();
    e.py = hold(exc);
    return e;
}

void raise_error(Error e) {
    // A held exception goes back as the same object, with its own type and traceback; cls and msg
    // are ignored. set_raised steals a reference while e still owns one, hence the increment.
    if (e.py) {
        PyObject* exc = static_cast<PyObject*>(e.py.get());
        Py_INCREF(exc);
        set_raised(exc);
        return;
    }
    PyObject* cls = builtin_class(e.cls);
    if (!cls) cls = exception_class(e.cls);
    if (!cls) return;  // error already set while creating the class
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
        // When decoding or the constructor call fails, that failure is already pending and is
        // raised in place of e.
        if (!msg) return;
        exc = PyRef::steal(PyObject_CallOneArg(cls, msg.get()));
    }
    if (!exc) return;
    if (e.cause) {
        PyObject* c = static_cast<PyObject*>(e.cause.get());
        Py_INCREF(c);
        PyException_SetCause(exc.get(), c);
    }
    set_raised(exc.release());
}

PyObject* panic_exception_class() {
    static PyObject* cls = nullptr;
    // A failed creation leaves cls null with the Python error set, so the next call tries again.
    // Once made, the class is kept and callers get a borrowed pointer.
    if (!cls) {
        cls = PyErr_NewExceptionWithDoc("morvane._core.PanicException",
                                        "Raised when the native core panics outside a guarded call.",
                                        PyExc_BaseException, nullptr);
    }
    return cls;
}

void raise_panic_exception(const std::optional<std::string>& payload) {
    PyObject* cls = panic_exception_class();
    if (!cls) return;
    const std::string text = payload ? *payload : std::string(kNonTextPanicSentence);
    PyRef msg = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (msg) PyErr_SetObject(cls, msg.get());
}

std::string render_python_error(PyObject* exc) {
    std::string out;
    PyRef qual = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
    const char* q = qual ? PyUnicode_AsUTF8(qual.get()) : nullptr;
    out = q ? q : "<failed to extract type name>";
    // Clears a failed name lookup before str() runs, since Python code must not be called with an
    // exception pending.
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

Error label_argument_error(Error e, const char* name) {
    if (e.cls != ExcClass::TypeError) return e;
    Error out = err::type_error(std::string("argument '") + name + "': " + e.msg);
    if (e.py) {
        PyObject* cause = PyException_GetCause(static_cast<PyObject*>(e.py.get()));
        // The labelled error is a new one without the held object, so the cause must be carried
        // over; hold takes the new reference from PyException_GetCause.
        if (cause) out.cause = hold(cause);
    } else {
        out.cause = e.cause;
    }
    return out;
}

Error type_check_failure(PyObject* obj, std::string_view target) {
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
    // Each pass owns one reference to cause and trades it for the next. At most 64 causes are
    // written; one left over at the limit is released after the loop.
    for (int depth = 0; cause && depth < 64; ++depth) {
        out += ", caused by ";
        out += render_python_error(cause);
        PyObject* next = PyException_GetCause(cause);
        Py_DECREF(cause);
        cause = next;
    }
    Py_XDECREF(cause);
    return out;
}

}  // namespace

std::string error_text(const Error& e) {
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
    // The first stop in the list is returned unchanged, even after ordinary failures, so that it
    // is not buried in a TypeError.
    for (const auto& f : failures)
        if (is_stop(f.second)) return f.second;
    std::string msg = "failed to extract enum " + std::string(choice) + " ('";
    for (size_t i = 0; i < failures.size(); ++i) {
        if (i) msg += " | ";
        msg += failures[i].first;
    }
    msg += "')";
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

}  // namespace mv::py
