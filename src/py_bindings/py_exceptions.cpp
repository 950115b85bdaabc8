// The exception classes of the errors submodule, each made once on first use.
#include <iterator>
#include <string>

#include "py_bindings/frame.hpp"

namespace mv::py {

namespace {

// Makes exception classes on demand from a table expanded out of utils/exceptions.def and caches
// them in g_slots. The ExcClass value indexes both arrays, so the rows must stay in the order of
// the enum.
struct ExcInfo {
    const char* name;
    ExcClass base;
    const char* doc;
};

const ExcInfo kExceptions[] = {
#define MV_EXCEPTION(name, base, doc) {#name, ExcClass::base, doc},
#include "utils/exceptions.def"
};
static_assert(std::size(kExceptions) == kModuleExceptionCount);
// A class that was its own base would make exception_class recurse without end.
#define MV_EXCEPTION(name, base, doc) static_assert(ExcClass::name != ExcClass::base, #name " is its own base");
#include "utils/exceptions.def"

PyObject* g_slots[kModuleExceptionCount] = {};

}  // namespace

PyObject* exception_class(ExcClass cls) {
    int i = static_cast<int>(cls);
    if (i >= kModuleExceptionCount) panic("not a class of the errors module");
    if (g_slots[i]) return g_slots[i];
    const ExcInfo& info = kExceptions[i];
    // Values from kModuleExceptionCount up are builtin classes, which end the recursion.
    PyObject* base = static_cast<int>(info.base) < kModuleExceptionCount ? exception_class(info.base) : builtin_class(info.base);
    if (!base) return nullptr;
    std::string qualified = std::string("morvane._core.errors.") + info.name;
    PyObject* made = PyErr_NewExceptionWithDoc(qualified.c_str(), info.doc, base, nullptr);
    if (!made) {
        PyErr_Clear();
        panic("Failed to initialize new exception type.");
    }
    // Tested again because creating the class may have run code that filled the slot; the stored
    // class wins, so callers share one.
    if (!g_slots[i]) g_slots[i] = made;  // kept for the life of the process
    else Py_DECREF(made);
    return g_slots[i];
}

const char* exception_name(ExcClass cls) { return kExceptions[static_cast<int>(cls)].name; }

}  // namespace mv::py
