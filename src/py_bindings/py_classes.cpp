// Type objects of the module's classes, made once from their descriptions.
#include <array>
#include <string>

#include "py_bindings/frame.hpp"

namespace mv::py {

namespace {

const ClassInfo kClasses[kClassCount] = {
#include "py_bindings/class_table.inc"
};

using MakeMembers = ClassMembers (*)();
std::array<MakeMembers, kClassCount>& registry() {
    static std::array<MakeMembers, kClassCount> r{};
    return r;
}

std::array<PyTypeObject*, kClassCount> g_types{};

// Positional item access: an int position goes to the class's __getitem__.
PyObject* positional_item(PyObject* self, Py_ssize_t i) {
    PyRef idx = PyRef::steal(PyLong_FromSsize_t(i));
    if (!idx) return nullptr;
    return Py_TYPE(self)->tp_as_mapping->mp_subscript(self, idx.get());
}
int positional_ass_item(PyObject* self, Py_ssize_t i, PyObject* v) {
    PyRef idx = PyRef::steal(PyLong_FromSsize_t(i));
    if (!idx) return -1;
    return Py_TYPE(self)->tp_as_mapping->mp_ass_subscript(self, idx.get(), v);
}

void generic_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    dealloc_allowed(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

Error init_failure(const char* name, Error cause) {
    Error e = err::runtime_error(std::string("An error occurred while initializing class ") + name);
    // the cause is raised once so that it can be attached as __cause__
    raise_error(std::move(cause));
    Error held = fetch_pyerr();
    e.cause = held.py;
    return e;
}

Result<PyTypeObject*> make_type(ClassId id) {
    const ClassInfo& info = kClasses[static_cast<int>(id)];
    ClassMembers m;
    if (MakeMembers make = registry()[static_cast<int>(id)]) m = make();
    if (!m.dealloc) m.dealloc = generic_dealloc;

    // These live as long as the type.
    auto* full_name = new std::string(std::string(info.module_path ? info.module_path : "builtins") + "." + info.name);
    std::string doc_text;
    if (info.text_signature) {
        doc_text = std::string(info.text_signature) + "\n--\n\n" + info.doc;
    } else {
        doc_text = info.doc;
    }
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(m.dealloc)});
    if (!doc_text.empty()) slots.push_back({Py_tp_doc, const_cast<char*>((new std::string(doc_text))->c_str())});
    bool has_getitem = false, has_setitem = false;
    for (const auto& s : m.slots) {
        if (s.slot == Py_mp_subscript) has_getitem = true;
        if (s.slot == Py_mp_ass_subscript) has_setitem = true;
    }
    if (has_getitem) slots.push_back({Py_sq_item, reinterpret_cast<void*>(&positional_item)});
    if (has_setitem) slots.push_back({Py_sq_ass_item, reinterpret_cast<void*>(&positional_ass_item)});
    // declared items come last so that they win over generated defaults
    for (const auto& s : m.slots) slots.push_back(s);
    if (!m.methods.empty()) {
        auto* defs = new std::vector<PyMethodDef>(m.methods);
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
    if (info.subclassable) flags |= Py_TPFLAGS_BASETYPE;
    bool has_new = false;
    for (const auto& s : m.slots) has_new |= s.slot == Py_tp_new;
    // a constructor that is not built yet must not hand out uninitialised values
    if (!info.text_signature || !has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

    auto* spec = new PyType_Spec{full_name->c_str(), static_cast<int>(m.basicsize), 0, flags, nullptr};
    auto* slot_store = new std::vector<PyType_Slot>(std::move(slots));
    spec->slots = slot_store->data();
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return init_failure(info.name, fetch_pyerr());

    // class attributes may make instances of the class itself
    g_types[static_cast<int>(id)] = reinterpret_cast<PyTypeObject*>(type);
    for (auto& [attr, make_value] : m.class_attrs) {
        Result<PyRef> v = make_value();
        if (!v.ok() || PyObject_SetAttrString(type, attr, v.value().get()) < 0) {
            Error cause = v.ok() ? fetch_pyerr() : std::move(v).error();
            Error inner = err::runtime_error(std::string("An error occurred while initializing `") + info.name + "." + attr + "`");
            raise_error(std::move(cause));
            inner.cause = fetch_pyerr().py;
            g_types[static_cast<int>(id)] = nullptr;
            Py_DECREF(type);
            return init_failure(info.name, std::move(inner));
        }
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

const ClassInfo& class_info(ClassId id) { return kClasses[static_cast<int>(id)]; }

ClassRegistration::ClassRegistration(ClassId id, ClassMembers (*make)()) { registry()[static_cast<int>(id)] = make; }

Result<PyTypeObject*> type_object(ClassId id) {
    PyTypeObject*& slot = g_types[static_cast<int>(id)];
    if (slot) return slot;
    return make_type(id);
}

PyTypeObject* type_object_or_panic(ClassId id) {
    PyTypeObject* slot = g_types[static_cast<int>(id)];
    if (slot) return slot;
    Result<PyTypeObject*> r = type_object(id);
    if (r.ok()) return r.value();
    raise_error(std::move(r).error());
    PyErr_WriteUnraisable(nullptr);
    panic(std::string("failed to create type object for `") + class_info(id).name + "`");
}

bool dealloc_allowed(PyObject* self) {
    // Thread-bound classes release their value only on the owning thread.
    // None of them can be subclassed, so the exact type tells them apart.
    for (ClassId id : {ClassId::Pipeline, ClassId::PassManager, ClassId::IfElsePass}) {
        if (Py_TYPE(self) != g_types[static_cast<int>(id)]) continue;
        if (reinterpret_cast<CellBase*>(self)->owner == current_thread_id()) return true;
        PyErr_SetString(PyExc_RuntimeError,
                        (std::string(class_info(id).type_path) + " is unsendable, but is being dropped on another thread").c_str());
        PyErr_WriteUnraisable(nullptr);
        return false;
    }
    return true;
}

void report_dealloc_panic(const char* what) {
    raise_panic_exception(std::string(what));
    PyErr_WriteUnraisable(nullptr);
}

}  // namespace mv::py
