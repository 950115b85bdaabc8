// Module start-up: version attributes, classes and the four submodules.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/environment/active.hpp"
#include "core/term/quadratic_dyn.hpp"
#include "py_bindings/frame.hpp"
#include "py_bindings/module.hpp"
#include "py_bindings/py_utilities.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv::py {

namespace {

PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// -1 means that no interpreter has claimed the module yet. The first import stores its id, and a
// failed initialisation does not take it back.
std::atomic<int64_t> g_interpreter_id{-1};
// Owns a reference to the finished module. It stays null until initialisation has succeeded, so an
// import after a failed one builds the module again.
PyObject* g_module = nullptr;

// Runs the handlers of pending signals; an exception one raises (Ctrl-C's
// KeyboardInterrupt) is held in the error and raised unchanged at the edge.
bool python_signal_raised(Error* out) {
    // When no handler raised, out is left untouched.
    if (PyErr_CheckSignals() == 0) return false;
    *out = fetch_pyerr();
    return true;
}

// A function-local static is built on first use, so registrations made during static
// initialisation find it ready whatever the order of the source files.
std::vector<PyMethodDef*>& utils_functions() {
    static std::vector<PyMethodDef*> f;
    return f;
}

// Sets value as an attribute of module and lists its name in the module's __all__, which the first
// call creates.
Result<void> add(PyObject* module, const char* name, PyRef value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // A missing __all__ is the expected case on the first add; any other exception is passed
        // on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_pyerr();
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all) return fetch_pyerr();
        // The module and this function now share one list object, so the append below shows up in
        // the module.
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fetch_pyerr();
    }
    if (!PyList_Check(all.get())) return type_check_failure(all.get(), "PyList");
    PyRef pyname = PyRef::steal(PyUnicode_FromString(name));
    if (!pyname || PyList_Append(all.get(), pyname.get()) < 0) {
        Error e = fetch_pyerr();
        panic("could not append __name__ to __all__: " + e.msg);
    }
    if (PyObject_SetAttrString(module, name, value.get()) < 0) return fetch_pyerr();
    return {};
}

// The type is made on first use by type_object. The type table keeps its own reference, so the
// module is given another.
Result<void> add_class(PyObject* module, ClassId id) {
    PyTypeObject* tp = MV_TRY(type_object(id));
    return add(module, class_info(id).name, PyRef::borrow(reinterpret_cast<PyObject*>(tp)));
}

// Fills a new module, attaches it to parent under name and enters it in sys.modules under key,
// which lets an import statement find it by that dotted path. The key need not follow the parent:
// "transformations" is an attribute of the core module but is imported as
// "morvane.transformations". Since fill runs first, a failure there leaves the parent without the
// submodule.
Result<void> add_submodule(PyObject* parent, const char* name, const char* key,
                           const std::function<Result<void>(PyObject*)>& fill) {
    PyRef pyname = PyRef::steal(PyUnicode_FromString(name));
    if (!pyname) return fetch_pyerr();
    PyRef sub = PyRef::steal(PyModule_NewObject(pyname.get()));
    if (!sub) return fetch_pyerr();
    MV_TRY(fill(sub.get()));
    MV_TRY(add(parent, name, sub));
    PyRef sysname = PyRef::steal(PyUnicode_FromString("sys"));
    PyRef sys = PyRef::steal(PyImport_Import(sysname.get()));
    if (!sys) return fetch_pyerr();
    PyRef modules = PyRef::steal(PyObject_GetAttrString(sys.get(), "modules"));
    if (!modules) return fetch_pyerr();
    if (PyObject_SetItem(modules.get(), PyRef::steal(PyUnicode_FromString(key)).get(), sub.get()) < 0) return fetch_pyerr();
    return {};
}

// The classes exported from one submodule, in the order of classes.def.
Result<void> add_classes(PyObject* m, Submodule sub) {
    // A class's index in kClassInfo is also its ClassId value, which makes the cast valid.
    for (int i = 0; i < kClassCount; ++i)
        if (kClassInfo[i].exported_from == sub) MV_TRY(add_class(m, static_cast<ClassId>(i)));
    return {};
}

Result<void> init_core_module(PyObject* m) {
    // Runs before any class is added, so a missing or doubled registration panics before a type is
    // built from it.
    check_class_registrations();
    MV_TRY(init_utilities());
    MV_TRY(add(m, "__version__", to_py("1.1.3-rc.1")));
    MV_TRY(add(m, "__zeltik_model_version__", to_py("0.3.2")));
    MV_TRY(add(m, "__morvane_version__", to_py("1.1.3-rc.1")));
    MV_TRY(add_classes(m, Submodule::Core));
    MV_TRY(add_submodule(m, "translator", "morvane._core.translator",
                         [](PyObject* s) { return add_classes(s, Submodule::Translator); }));
    MV_TRY(add_submodule(m, "transformations", "morvane.transformations",
                         [](PyObject* s) { return add_classes(s, Submodule::Transformations); }));
    MV_TRY(add_submodule(m, "errors", "morvane._core.errors", [](PyObject* s) -> Result<void> {
        // Relies on the exported exceptions holding the ExcClass values from 0 up to
        // kModuleExceptionCount - 1.
        for (int i = 0; i < kModuleExceptionCount; ++i) {
            auto cls = static_cast<ExcClass>(i);
            PyObject* obj = exception_class(cls);
            if (!obj) return fetch_pyerr();
            MV_TRY(add(s, exception_name(cls), PyRef::borrow(obj)));
        }
        return {};
    }));
    MV_TRY(add_submodule(m, "utils", "morvane._core.utils", [](PyObject* s) -> Result<void> {
        PyRef modname = PyRef::steal(PyModule_GetNameObject(s));
        if (!modname) return fetch_pyerr();
        for (PyMethodDef* def : utils_functions()) {
            // The submodule becomes the function's self and its name the function's __module__.
            // The function object keeps the def pointer, so the registered PyMethodDef must
            // outlive it.
            PyRef fn = PyRef::steal(PyCFunction_NewEx(def, s, modname.get()));
            if (!fn) return fetch_pyerr();
            MV_TRY(add(s, def->ml_name, fn));
        }
        return {};
    }));
    return {};
}

// Builds the module on the first successful call and returns the same object afterwards, provided
// the calling interpreter is the one that claimed it.
Result<PyRef> module_from_record() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    // -1 signals failure and is also the marker for an unclaimed module, so it must not reach the
    // exchange below.
    if (id == -1) {
        if (PyErr_Occurred()) return fetch_pyerr();
        return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    }
    int64_t expected = -1;
    // The first caller swaps -1 for its id. Later the exchange fails and loads the stored id into
    // expected: with 0 stored, id 0 goes on and id 1 is refused.
    if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id)
        return err::plain(ExcClass::RuntimeError, "");  // replaced below by ImportError
    if (g_module) return PyRef::borrow(g_module);
    PyRef m = PyRef::steal(PyModule_Create2(&g_module_def, 1013));
    if (!m) return fetch_pyerr();
    MV_TRY(init_core_module(m.get()));
    set_interrupt_hook(&python_signal_raised);
    // Published last, after all the steps that can fail.
    g_module = m.get();
    // Two references are needed, one for g_module and one that m hands to the caller.
    Py_INCREF(g_module);
    return m;
}

}  // namespace

// Only the pointer is stored. The list is read while the utils submodule is filled, so a function
// registered after that does not appear in it.
FunctionRegistration::FunctionRegistration(PyMethodDef* def) { utils_functions().push_back(def); }

}  // namespace mv::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    using namespace mv::py;
    try {
        // second interpreter: refused before anything else happens
        PyInterpreterState* interp = PyInterpreterState_Get();
        int64_t id = PyInterpreterState_GetID(interp);
        int64_t known = g_interpreter_id.load();
        // An id of -1 passes this test and is reported by module_from_record.
        if (known != -1 && id != -1 && known != id) {
            PyErr_SetString(PyExc_ImportError,
                            "morvane._core does not support being imported in more than one interpreter per process");
            return nullptr;
        }
        // the importing thread's storage, set up while memory is at hand: the
        // standard library's exception state (read by every throw) included
        [[maybe_unused]] volatile int in_flight = std::uncaught_exceptions();
        mv::prepare_panic_slot();
        mv::prepare_active_environment_slot();
        mv::QuadraticTerms::prepare_thread_blocks();
        mv::Result<PyRef> r = module_from_record();
        // The interpreter expects a reference of its own, so the PyRef gives its one up.
        if (r.ok()) return std::move(r).value().release();
        raise_error(std::move(r).error());
        return nullptr;
    } catch (const mv::Panic& p) {
        // No C++ exception may cross into the interpreter's C code. Raising the Python exception
        // can itself throw, and then aborting is all that is left.
        try {
            raise_panic_exception(p.payload());
        } catch (...) {
            std::fputs("uncaught panic at ffi boundary\n", stderr);
            std::abort();
        }
        return nullptr;
    } catch (...) {
        // Other exceptions end up here, such as the std::bad_alloc that checked throws when memory
        // runs out.
        try {
            handle_entry_exception();
        } catch (...) {
            std::fputs("uncaught panic at ffi boundary\n", stderr);
            std::abort();
        }
        return nullptr;
    }
}
