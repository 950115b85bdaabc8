// ModelMetadata: item access, membership, to_dict and the text form. The
// members run without the guarded call.
#include "py_bindings/py_model_metadata.hpp"

namespace mv::py {

namespace {

const ArgSpec meta_new_spec{"ModelMetadata", "__new__", {}, 0};
// The spec names no arguments, so there is no output array to fill and nullptr is passed. The type
// goes through to create_object_of_type so that a Python subclass gets an instance of its own
// type, and each call starts with a store of its own.
Result<PyRef> meta_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    MV_TRY(parse_tuple_args(meta_new_spec, args, kwargs, nullptr));
    return create_object_of_type(type, new_model_metadata());
}

Result<Borrow<MetadataStore>> meta_ref(PyObject* self) { return borrow_ref<MetadataStore>(self, ClassId::ModelMetadata); }
Result<Borrow<MetadataStore>> meta_mut(PyObject* self) { return borrow_mut<MetadataStore>(self, ClassId::ModelMetadata); }

const ArgSpec meta_get_item_spec{"ModelMetadata", "get_item", {"key"}, 1};
Result<PyRef> meta_get_item(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(meta_get_item_spec, args, a));
    auto me = MV_TRY(meta_ref(self));
    auto key = MV_TRY(label(extract_str(a[0]), "key"));
    return metadata_lookup(*me, key);
}

const ArgSpec meta_set_item_spec{"ModelMetadata", "set_item", {"key", "value"}, 2};
Result<PyRef> meta_set_item(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(meta_set_item_spec, args, a));
    // Dropping the last reference to a replaced value can run its Python finalizer, which may use
    // this same store again. Declared outside the block, old outlives me, so that code finds the
    // borrow already ended.
    PyRef old;  // released after the borrow
    {
        auto me = MV_TRY(meta_mut(self));
        auto key = MV_TRY(label(extract_str(a[0]), "key"));
        old = metadata_insert(*me, std::move(key), PyRef::borrow(a[1]));
    }
    return PyRef::none();
}

const ArgSpec meta_del_item_spec{"ModelMetadata", "del_item", {"key"}, 1};
Result<PyRef> meta_del_item(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(meta_del_item_spec, args, a));
    PyRef old;  // released after the borrow
    {
        auto me = MV_TRY(meta_mut(self));
        auto key = MV_TRY(label(extract_str(a[0]), "key"));
        // The removed value is kept only to delay its release; it is not examined, so the method
        // returns None whatever the removal yields.
        old = metadata_remove(*me, key);
    }
    return PyRef::none();
}

const ArgSpec meta_to_dict_spec{"ModelMetadata", "to_dict", {}, 0};
// The result is a shallow copy: adding or removing keys in the dict leaves the store alone, but
// the values are the same Python objects.
Result<PyRef> meta_to_dict(PyObject* self, Args args) {
    MV_TRY(parse_args(meta_to_dict_spec, args, nullptr));
    auto me = MV_TRY(meta_ref(self));
    MetadataEntries items = metadata_entries(*me);
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return fetch_pyerr();
    for (const auto& [k, v] : items) {
        PyRef key = to_py(k);
        // PyDict_SetItem takes its own references, so key and v still release theirs. On failure d
        // frees the partly filled dict and the pending Python error becomes the returned one.
        if (!key || PyDict_SetItem(d.get(), key.get(), v.get()) < 0) return fetch_pyerr();
    }
    return d;
}

Result<PyRef> meta_subscript(PyObject* self, PyObject* key) {
    auto me = MV_TRY(meta_ref(self));
    auto k = MV_TRY(label(extract_str(key), "key"));
    return metadata_lookup(*me, k);
}

// Python uses this one slot for both m[k] = v and del m[k], and passes a null value for the
// deletion. Assigning None passes Py_None, which is not null, so it is stored as a value.
Result<void> meta_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    PyRef old;  // released after the borrow
    {
        auto me = MV_TRY(meta_mut(self));
        auto k = MV_TRY(label(extract_str(key), "key"));
        old = value ? metadata_insert(*me, std::move(k), PyRef::borrow(value)) : metadata_remove(*me, k);
    }
    return {};
}

// A key that extract_str rejects makes the membership test raise instead of answering False.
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
        method<meta_get_item>(meta_get_item_spec),
        method<meta_set_item>(meta_set_item_spec),
        method<meta_del_item>(meta_del_item_spec),
        method<meta_to_dict>(meta_to_dict_spec),
    };
    // The class lists no iterator slot, so the in operator depends on Py_sq_contains.
    m.slots = {
        slot<Py_tp_new, meta_new>(),
        slot<Py_tp_str, meta_str>(),
        slot<Py_tp_repr, meta_str>(),
        slot<Py_mp_subscript, meta_subscript>(),
        slot<Py_mp_ass_subscript, meta_ass_subscript>(),
        slot<Py_mp_length, meta_len>(),
        slot<Py_sq_length, meta_len>(),
        slot<Py_sq_contains, meta_contains>(),
    };
    return m;
}

ClassRegistration reg(ClassId::ModelMetadata, {.constructor = &meta_new_spec}, metadata_members);

}  // namespace

// Wraps the given store, whereas the Python constructor makes a new one.
Result<PyRef> create_model_metadata_object(MetadataStore store) {
    return create_object(ClassId::ModelMetadata, std::move(store));
}

Result<MetadataStore> extract_model_metadata_value(PyObject* obj) {
    return extract_copy<MetadataStore>(obj, ClassId::ModelMetadata);
}

}  // namespace mv::py
