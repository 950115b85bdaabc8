// Class ids and facts from classes.def, the instance layout, member tables
// and class registration.
#pragma once

#include "py_records/pyref.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace mv::py {

// ---------------------------------------------------------------------------
// Classes

// Where a class is exported from.
enum class Submodule : uint8_t { Core, Translator, Transformations, None };
enum ClassFlags : uint8_t { kPlain = 0, kSubclassable = 1, kThreadBound = 2 };

enum class ClassId : uint8_t {
#define MV_CLASS(id, ...) id,
#include "py_bindings/classes.def"
    Count
};
constexpr int kClassCount = static_cast<int>(ClassId::Count);

// Type-level facts of a class, from its row in classes.def.
struct ClassInfo {
    const char* name;
    Submodule exported_from;
    const char* module_path;  // nullptr: "builtins"
    uint8_t flags;
    const char* type_path;    // thread-bound classes: the text used in their messages
    bool subclassable() const { return flags & kSubclassable; }
    bool thread_bound() const { return flags & kThreadBound; }
};
inline constexpr ClassInfo kClassInfo[] = {
#define MV_CLASS(id, sub, path, flags, type_path) {#id, Submodule::sub, path, flags, type_path},
#include "py_bindings/classes.def"
};
static_assert(std::size(kClassInfo) == kClassCount);
constexpr const ClassInfo& class_info(ClassId id) { return kClassInfo[static_cast<int>(id)]; }


#if defined(Py_GIL_DISABLED) && !defined(MV_ATOMIC_SHARED_COUNTS)
#error "an interpreter without its lock needs the core built with MV_ATOMIC_SHARED_COUNTS"
#endif

// A borrow flag: 0 free, n shared borrows, -1 exclusive. Taken and released
// only under the interpreter lock (no code here releases it), which orders
// every access: a plain integer, atomic where the interpreter has no lock.
#ifdef Py_GIL_DISABLED
using BorrowFlag = std::atomic<intptr_t>;
#else
using BorrowFlag = intptr_t;
#endif

// Instance layout shared by every class.
struct CellBase {
    PyObject_HEAD
    BorrowFlag borrow;
    uint64_t owner;  // owning thread of thread-bound classes
};
template <class T>
struct Cell : CellBase {
    T value;
};
struct Empty {};

// Class attributes computed once when the type object is made.
using ClassAttr = std::pair<const char*, std::function<Result<PyRef>()>>;

struct ClassMembers {
    size_t basicsize = sizeof(Cell<Empty>);
    destructor dealloc = nullptr;  // set by of<T>()
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    std::vector<PyType_Slot> slots;
    std::vector<ClassAttr> class_attrs;
    // Calls of the class itself (not of a subclass) without an argument tuple;
    // must do what tp_new does.
    vectorcallfunc vectorcall = nullptr;

    template <class T>
    static ClassMembers of();
};

// The class's own texts. The text signature is the constructor's; a class
// without one cannot be instantiated from Python.
struct ArgSpec;
struct ClassDoc {
    const ArgSpec* constructor = nullptr;  // the text signature is built from its arguments
    const char* text_signature = nullptr;  // or given (a class not built yet)
    const char* doc = "";
};

// Every class registers its doc, and its members once built, from its own
// file at static-initialisation time: one registration per class, checked
// at module start-up. The members-only form is for a class whose doc is
// registered apart.
struct ClassRegistration {
    ClassRegistration(ClassId id, ClassDoc doc, ClassMembers (*make)() = nullptr);
    ClassRegistration(ClassId id, ClassMembers (*make)());
};
// Panics naming the first class without its doc or registered twice.
void check_class_registrations();

// The class's type object, made on first use. A failure is the RuntimeError
// "An error occurred while initializing class X" with its cause.
Result<PyTypeObject*> type_object(ClassId id);
// As type_object, but panics with "failed to create type object for `X`".
PyTypeObject* make_type_object_or_panic(ClassId id);
namespace detail {
extern std::array<PyTypeObject*, kClassCount> g_types;
}
inline PyTypeObject* type_object_or_panic(ClassId id) {
    if (PyTypeObject* t = detail::g_types[static_cast<int>(id)]) [[likely]]
        return t;
    return make_type_object_or_panic(id);
}

// Identifier of the calling thread, never reused within the process.
uint64_t current_thread_id();

}  // namespace mv::py
