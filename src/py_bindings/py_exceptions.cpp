// The exception classes of the errors submodule, each made once on first use.
#include <string>

#include "py_bindings/frame.hpp"

namespace mv::py {

namespace {

struct ExcInfo {
    const char* name;
    PyObject* builtin_base;  // nullptr when the base is a class of this table
    int base_index;          // -1 for a built-in base
    const char* doc;
};

const ExcInfo kExceptions[kModuleExceptionCount] = {
#include "py_bindings/exception_table.inc"
};

PyObject* g_slots[kModuleExceptionCount] = {};

}  // namespace

PyObject* exception_class(ExcClass cls) {
    int i = static_cast<int>(cls);
    if (i >= kModuleExceptionCount) panic("not a class of the errors module");
    if (g_slots[i]) return g_slots[i];
    const ExcInfo& info = kExceptions[i];
    PyObject* base = info.base_index >= 0 ? exception_class(static_cast<ExcClass>(info.base_index)) : info.builtin_base;
    if (!base) return nullptr;
    std::string qualified = std::string("morvane._core.errors.") + info.name;
    PyObject* made = PyErr_NewExceptionWithDoc(qualified.c_str(), info.doc, base, nullptr);
    if (!made) {
        PyErr_Clear();
        panic("Failed to initialize new exception type.");
    }
    if (!g_slots[i]) g_slots[i] = made;  // kept for the life of the process
    else Py_DECREF(made);
    return g_slots[i];
}

const char* exception_name(ExcClass cls) { return kExceptions[static_cast<int>(cls)].name; }

}  // namespace mv::py
