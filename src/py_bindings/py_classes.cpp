// Type objects of the module's classes, made once from their descriptions.
#include <array>
#include <optional>
#include <string>

#include "py_bindings/frame.hpp"

namespace mv::py {

namespace detail {
// Indexed by ClassId. An entry is null until make_type has created the type, and then holds the
// reference that PyType_FromSpec returned.
std::array<PyTypeObject*, kClassCount> g_types{};
}  // namespace detail
using detail::g_types;

namespace {

using MakeMembers = ClassMembers (*)();
// What the registrations have gathered for one class. The doc and the member maker may come from
// separate registrations, in either order.
struct Registered {
    std::optional<ClassDoc> doc;
    MakeMembers make = nullptr;
    // Set when a part is registered a second time. It is kept as a flag so that
    // check_class_registrations can report it later.
    bool twice = false;
};
// Built on first use, so a ClassRegistration made during static initialisation can rely on it.
std::array<Registered, kClassCount>& registry() {
    static std::array<Registered, kClassCount> r{};
    return r;
}


// Positional item access: an int position goes to the class's __getitem__.
PyObject* positional_item(PyObject* self, Py_ssize_t i) {
    PyRef idx = PyRef::steal(PyLong_FromSsize_t(i));
    if (!idx) return nullptr;
    // make_type installs this function only for classes that declare Py_mp_subscript, so the
    // pointer is set.
    return Py_TYPE(self)->tp_as_mapping->mp_subscript(self, idx.get());
}
// A null v means deletion and is passed on as such, following the convention of both slots.
int positional_ass_item(PyObject* self, Py_ssize_t i, PyObject* v) {
    PyRef idx = PyRef::steal(PyLong_FromSsize_t(i));
    if (!idx) return -1;
    return Py_TYPE(self)->tp_as_mapping->mp_ass_subscript(self, idx.get(), v);
}

// The default for classes that bring no dealloc. It destroys no C++ value, so the answer of
// dealloc_allowed is not needed and the call serves for its report; the memory is freed either
// way.
void generic_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    dealloc_allowed(self);
    tp->tp_free(self);
    // An instance of a heap type owns a reference to its type. It is dropped last, since tp_free
    // is read from that type.
    Py_DECREF(tp);
}

// Wraps cause in a RuntimeError that names the class.
Error init_failure(const char* name, Error cause) {
    Error e = err::runtime_error(std::string("An error occurred while initializing class ") + name);
    // the cause is raised once so that it can be attached as __cause__
    raise_error(std::move(cause));
    // Fetching it back gives the cause as a Python exception object.
    Error held = fetch_pyerr();
    e.cause = held.py;
    return e;
}

// Builds the type from its registration, stores it in g_types and then sets the class attributes.
// On failure the entry is null and the error names the class.
Result<PyTypeObject*> make_type(ClassId id) {
    const ClassInfo& info = class_info(id);
    const Registered& reg = registry()[static_cast<int>(id)];
    const ClassDoc doc = reg.doc.value_or(ClassDoc{});
    ClassMembers m;
    if (reg.make) m = reg.make();
    if (!m.dealloc) m.dealloc = generic_dealloc;

    // These live as long as the type.
    auto* full_name = new std::string(std::string(info.module_path ? info.module_path : "builtins") + "." + info.name);
    std::string doc_text;
    // A constructor's signature is preferred to a text_signature given in the doc.
    const std::string signature = doc.constructor ? doc.constructor->text_signature(nullptr, info.name)
                                  : doc.text_signature ? doc.text_signature : "";
    if (!signature.empty()) {
        // CPython looks for this separator: the part before it becomes __text_signature__ and the
        // rest __doc__.
        doc_text = signature + "\n--\n\n" + doc.doc;
    } else {
        doc_text = doc.doc;
    }
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(m.dealloc)});
    if (!doc_text.empty()) slots.push_back({Py_tp_doc, const_cast<char*>((new std::string(doc_text))->c_str())});
    bool has_getitem = false, has_setitem = false;
    for (const auto& s : m.slots) {
        if (s.slot == Py_mp_subscript) has_getitem = true;
        if (s.slot == Py_mp_ass_subscript) has_setitem = true;
    }
    // Lets C code that uses the sequence protocol reach __getitem__ by position.
    if (has_getitem) slots.push_back({Py_sq_item, reinterpret_cast<void*>(&positional_item)});
    if (has_setitem) slots.push_back({Py_sq_ass_item, reinterpret_cast<void*>(&positional_ass_item)});
    // declared items come last so that they win over generated defaults
    for (const auto& s : m.slots) slots.push_back(s);
    if (!m.methods.empty()) {
        auto* defs = new std::vector<PyMethodDef>(m.methods);
        // The interpreter reads the table up to an all-null entry. The vector is on the heap
        // because the type's descriptors keep pointing into it.
        defs->push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, defs->data()});
    }
    if (!m.getsets.empty()) {
        auto* defs = new std::vector<PyGetSetDef>(m.getsets);
        defs->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, defs->data()});
    }
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (info.subclassable()) flags |= Py_TPFLAGS_BASETYPE;
    bool has_new = false;
    for (const auto& s : m.slots) has_new |= s.slot == Py_tp_new;
    // a constructor that is not built yet must not hand out uninitialised values
    if (signature.empty() || !has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

    auto* spec = new PyType_Spec{full_name->c_str(), static_cast<int>(m.basicsize), 0, flags, nullptr};
    auto* slot_store = new std::vector<PyType_Slot>(std::move(slots));
    spec->slots = slot_store->data();
    // Everything the spec points to must be complete by now, since the slots are read during this
    // call.
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return init_failure(info.name, fetch_pyerr());

    // not inherited: a subclass is called through tp_new (and its __init__)
    if (m.vectorcall) reinterpret_cast<PyTypeObject*>(type)->tp_vectorcall = m.vectorcall;
    // class attributes may make instances of the class itself
    g_types[static_cast<int>(id)] = reinterpret_cast<PyTypeObject*>(type);
    for (auto& [attr, make_value] : m.class_attrs) {
        // make_value may ask type_object for this very class. With the entry already filled it
        // gets the type, and does not start make_type again.
        Result<PyRef> v = make_value();
        if (!v.ok() || PyObject_SetAttrString(type, attr, v.value().get()) < 0) {
            Error cause = v.ok() ? fetch_pyerr() : std::move(v).error();
            // The errors form a chain: the one for the class is caused by the one naming the
            // attribute, which is caused by the original exception.
            Error inner = err::runtime_error(std::string("An error occurred while initializing `") + info.name + "." + attr + "`");
            raise_error(std::move(cause));
            inner.cause = fetch_pyerr().py;
            // Cleared before the reference is dropped, so that type_object does not return a dead
            // type and a later call builds it anew.
            g_types[static_cast<int>(id)] = nullptr;
            Py_DECREF(type);
            return init_failure(info.name, std::move(inner));
        }
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

ClassRegistration::ClassRegistration(ClassId id, ClassDoc doc, ClassMembers (*make)()) {
    Registered& r = registry()[static_cast<int>(id)];
    // A doc alone followed by a maker alone is one full registration and leaves twice false; a
    // second doc or a second maker sets it.
    r.twice |= r.doc.has_value() || (make && r.make);
    r.doc = doc;
    if (make) r.make = make;
}

ClassRegistration::ClassRegistration(ClassId id, ClassMembers (*make)()) {
    Registered& r = registry()[static_cast<int>(id)];
    r.twice |= r.make != nullptr;
    r.make = make;
}

// A class without a maker is accepted, since make_type then works with default members, but a doc
// is required.
void check_class_registrations() {
    for (int i = 0; i < kClassCount; ++i) {
        const Registered& r = registry()[i];
        if (!r.doc) panic(std::string("class `") + kClassInfo[i].name + "` has no doc registration");
        if (r.twice) panic(std::string("class `") + kClassInfo[i].name + "` is registered twice");
    }
}

// Returns the cached type or builds it. make_type fills the entry itself, so nothing is stored
// here.
Result<PyTypeObject*> type_object(ClassId id) {
    PyTypeObject*& slot = g_types[static_cast<int>(id)];
    if (slot) return slot;
    return make_type(id);
}

// For callers that cannot take an error: the Python exception is written out first, because the
// panic text names only the class.
PyTypeObject* make_type_object_or_panic(ClassId id) {
    Result<PyTypeObject*> r = type_object(id);
    if (r.ok()) return r.value();
    raise_error(std::move(r).error());
    PyErr_WriteUnraisable(nullptr);
    panic(std::string("failed to create type object for `") + class_info(id).name + "`");
}

// The indices of the thread-bound classes, so a release looks at those only.
constexpr size_t kThreadBoundCount = [] {
    size_t n = 0;
    for (const ClassInfo& c : kClassInfo) n += (c.flags & kThreadBound) != 0;
    return n;
}();
// Uses the same flag test as the count above, so the array is filled exactly.
constexpr std::array<int, kThreadBoundCount> kThreadBoundClasses = [] {
    std::array<int, kThreadBoundCount> out{};
    size_t n = 0;
    for (int i = 0; i < kClassCount; ++i)
        if (kClassInfo[i].flags & kThreadBound) out[n++] = i;
    return out;
}();

// Compares exact types, so a class whose type has not been made yet matches no existing type.
bool thread_bound_type(PyTypeObject* type) {
    for (int i : kThreadBoundClasses)
        if (type == g_types[i]) return true;
    return false;
}

// Returns true when the value may be destroyed on this thread, and otherwise reports the refusal
// and returns false.
bool dealloc_allowed(PyObject* self) {
    // Thread-bound classes release their value only on the owning thread.
    // None of them can be subclassed, so the exact type tells them apart.
    for (int i : kThreadBoundClasses) {
        if (Py_TYPE(self) != g_types[i]) continue;
        if (reinterpret_cast<CellBase*>(self)->owner == current_thread_id()) return true;
        PyErr_SetString(PyExc_RuntimeError,
                        (std::string(kClassInfo[i].type_path) + " is unsendable, but is being dropped on another thread").c_str());
        // A deallocator has no way to return an exception, so it is written out and cleared here.
        PyErr_WriteUnraisable(nullptr);
        return false;
    }
    return true;
}

// Reports a panic caught while an object was being deallocated, where it cannot be raised to a
// caller.
void report_dealloc_panic(const char* what) {
    raise_panic_exception(std::string(what));
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace mv::py
