// ModelMetadata: item access, membership, to_dict and the text form. The
// members run without the guarded call.
#include "py_bindings/py_model_metadata.hpp"

namespace mv::py {

namespace {

using Snapshot = std::vector<std::pair<std::string, PyRef>>;

Snapshot snapshot(const MetadataStore& store) {
    auto g = store.try_lock();
    return g->entries.entries();
}

// str() of a value; a failure is reported as unraisable and replaced.
std::string value_text(PyObject* v) {
    PyRef s = PyRef::steal(PyObject_Str(v));
    if (s) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(p, static_cast<size_t>(n));
    }
    PyErr_WriteUnraisable(nullptr);
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(v)));
    const char* p = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!p) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return std::string("<unprintable ") + p + " object>";
}

Result<PyRef> meta_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const ArgSpec spec{"ModelMetadata", "__new__", {}, 0};
    MV_TRY(parse_tuple_args(spec, args, kwargs, nullptr));
    return create_object_of_type(type, new_model_metadata());
}

Result<Borrow<MetadataStore>> meta_ref(PyObject* self) { return borrow_ref<MetadataStore>(self, ClassId::ModelMetadata); }
Result<Borrow<MetadataStore>> meta_mut(PyObject* self) { return borrow_mut<MetadataStore>(self, ClassId::ModelMetadata); }

Result<PyRef> meta_get_item(PyObject* self, Args args) {
    static const ArgSpec spec{"ModelMetadata", "get_item", {"key"}, 1};
    PyObject* a[1];
    MV_TRY(parse_args(spec, args, a));
    auto me = MV_TRY(meta_ref(self));
    auto key = MV_TRY(label(extract_str(a[0]), "key"));
    return metadata_lookup(*me, key);
}

Result<PyRef> meta_set_item(PyObject* self, Args args) {
    static const ArgSpec spec{"ModelMetadata", "set_item", {"key", "value"}, 2};
    PyObject* a[2];
    MV_TRY(parse_args(spec, args, a));
    PyRef old;  // released after the borrow
    {
        auto me = MV_TRY(meta_mut(self));
        auto key = MV_TRY(label(extract_str(a[0]), "key"));
        old = metadata_insert(*me, std::move(key), PyRef::borrow(a[1]));
    }
    return PyRef::none();
}

Result<PyRef> meta_del_item(PyObject* self, Args args) {
    static const ArgSpec spec{"ModelMetadata", "del_item", {"key"}, 1};
    PyObject* a[1];
    MV_TRY(parse_args(spec, args, a));
    PyRef old;  // released after the borrow
    {
        auto me = MV_TRY(meta_mut(self));
        auto key = MV_TRY(label(extract_str(a[0]), "key"));
        old = metadata_remove(*me, key);
    }
    return PyRef::none();
}

Result<PyRef> meta_to_dict(PyObject* self, Args args) {
    static const ArgSpec spec{"ModelMetadata", "to_dict", {}, 0};
    MV_TRY(parse_args(spec, args, nullptr));
    auto me = MV_TRY(meta_ref(self));
    Snapshot items = snapshot(*me);
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return fetch_pyerr();
    for (const auto& [k, v] : items) {
        PyRef key = to_py(k);
        if (!key || PyDict_SetItem(d.get(), key.get(), v.get()) < 0) return fetch_pyerr();
    }
    return d;
}

Result<PyRef> meta_subscript(PyObject* self, PyObject* key) {
    auto me = MV_TRY(meta_ref(self));
    auto k = MV_TRY(label(extract_str(key), "key"));
    return metadata_lookup(*me, k);
}

Result<void> meta_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    PyRef old;  // released after the borrow
    {
        auto me = MV_TRY(meta_mut(self));
        auto k = MV_TRY(label(extract_str(key), "key"));
        old = value ? metadata_insert(*me, std::move(k), PyRef::borrow(value)) : metadata_remove(*me, k);
    }
    return {};
}

Result<bool> meta_contains(PyObject* self, PyObject* key) {
    auto me = MV_TRY(meta_ref(self));
    auto k = MV_TRY(label(extract_str(key), "key"));
    return metadata_contains(*me, k);
}

Result<uint64_t> meta_len(PyObject* self) {
    auto me = MV_TRY(meta_ref(self));
    return static_cast<uint64_t>(metadata_len(*me));
}

Result<PyRef> meta_str(PyObject* self) {
    auto me = MV_TRY(meta_ref(self));
    return to_py(fmt_model_metadata(*me));
}

ClassMembers metadata_members() {
    ClassMembers m = ClassMembers::of<MetadataStore>();
    m.methods = {
        method<meta_get_item>("get_item", "get_item($self, key)\n--\n\n"),
        method<meta_set_item>("set_item", "set_item($self, key, value)\n--\n\n"),
        method<meta_del_item>("del_item", "del_item($self, key)\n--\n\n"),
        method<meta_to_dict>("to_dict", "to_dict($self)\n--\n\n"),
    };
    m.slots = {
        {Py_tp_new, reinterpret_cast<void*>(&new_entry<meta_new>)},
        {Py_tp_str, reinterpret_cast<void*>(&unary_entry<meta_str>)},
        {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<meta_str>)},
        {Py_mp_subscript, reinterpret_cast<void*>(&binary_entry<meta_subscript>)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(&assign_entry<meta_ass_subscript>)},
        {Py_mp_length, reinterpret_cast<void*>(&len_entry<meta_len>)},
        {Py_sq_length, reinterpret_cast<void*>(&len_entry<meta_len>)},
        {Py_sq_contains, reinterpret_cast<void*>(&contains_entry<meta_contains>)},
    };
    return m;
}

ClassRegistration reg(ClassId::ModelMetadata, {.text_signature = "ModelMetadata()"}, metadata_members);

}  // namespace

MetadataStore new_model_metadata() { return MetadataStore::make(); }

PyRef metadata_lookup(const MetadataStore& store, const std::string& key) {
    auto g = store.try_lock();
    const PyRef* v = g->entries.find(key);
    return v ? *v : PyRef::none();
}

PyRef metadata_insert(const MetadataStore& store, std::string key, PyRef value) {
    auto g = store.try_lock();
    if (PyRef* slot = g->entries.find(key)) return std::exchange(*slot, std::move(value));
    g->entries.insert(std::move(key), std::move(value));
    return PyRef();
}

PyRef metadata_remove(const MetadataStore& store, const std::string& key) {
    auto g = store.try_lock();
    std::optional<PyRef> old = g->entries.swap_remove(key);
    return old ? std::move(*old) : PyRef();
}

bool metadata_contains(const MetadataStore& store, const std::string& key) {
    return store.try_lock()->entries.contains(key);
}

size_t metadata_len(const MetadataStore& store) { return store.try_lock()->entries.size(); }

std::string fmt_model_metadata(const MetadataStore& store) {
    Snapshot items = snapshot(store);
    std::vector<std::string> texts;
    texts.reserve(items.size());
    size_t total = 2;
    for (const auto& [k, v] : items) {
        std::string t = "'" + k + "': '" + value_text(v.get()) + "'";
        total += t.size() + 4;
        texts.push_back(std::move(t));
    }
    std::string out;
    out.reserve(total);
    out += '{';
    size_t column = 1;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        if (i > 0) column += 2;
        if (column + t.size() > 80) {
            out += i > 0 ? ",\n  " : "\n  ";
            column = 2;
        } else if (i > 0) {
            out += ", ";
        }
        out += t;
        column += t.size();
    }
    out += '}';
    return out;
}

Result<PyRef> create_model_metadata_object(MetadataStore store) {
    return create_object(ClassId::ModelMetadata, std::move(store));
}

Result<MetadataStore> extract_model_metadata_value(PyObject* obj) {
    return extract_copy<MetadataStore>(obj, ClassId::ModelMetadata);
}

}  // namespace mv::py
