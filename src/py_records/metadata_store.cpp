/*
 * Keeps Python objects under string keys behind a shared lock, and renders them as text. Lookups
 * and edits touch the map under the lock and pass references out, so a value's own Python code
 * runs after it is released. Rendering takes a snapshot first, so str() may change the store
 * without disturbing the loop. Callers must hold the interpreter lock, since copying a reference
 * changes its count.
 */
#include "py_records/metadata_store.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace mv::py {

namespace {

// str() of a value; a failure is reported as unraisable and replaced.
std::string value_text(PyObject* v) {
    PyRef s = PyRef::steal(PyObject_Str(v));
    if (s) {
        Py_ssize_t n = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(p, static_cast<size_t>(n));
    }
    // Reports and clears the pending exception, so the type name lookup starts without one.
    PyErr_WriteUnraisable(nullptr);
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(v)));
    const char* p = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!p) {
        PyErr_Clear();
        return "<unprintable object>";
    }
    return std::string("<unprintable ") + p + " object>";
}

// The stores being rendered by this thread: a store met again inside its own
// rendering (a value holding it) is written as "...", as Python's containers do.
thread_local std::vector<const void*> rendering;

// Pops on an exception too; an id left behind would make later renderings give "...".
struct RenderGuard {
    explicit RenderGuard(const void* id) { rendering.push_back(id); }
    ~RenderGuard() { rendering.pop_back(); }
    RenderGuard(const RenderGuard&) = delete;
    RenderGuard& operator=(const RenderGuard&) = delete;
};

}  // namespace

MetadataStore new_model_metadata() { return MetadataStore::make(); }

MetadataEntries metadata_entries(const MetadataStore& store) { return store.lock_read()->entries.entries(); }

PyRef metadata_lookup(const MetadataStore& store, const std::string& key) {
    auto g = store.lock_read();
    // A missing key gives None, just like a stored None; metadata_contains tells them apart.
    const PyRef* v = g->entries.find(key);
    return v ? *v : PyRef::none();
}

PyRef metadata_insert(const MetadataStore& store, std::string key, PyRef value) {
    // the map's insertion changes nothing when it runs out of memory
    return with_write_lock(store, [&](auto& m) {
        // An existing key is overwritten in place and keeps its position.
        if (PyRef* slot = m.entries.find(key)) return std::exchange(*slot, std::move(value));
        m.entries.insert(std::move(key), std::move(value));
        return PyRef();
    });
}

PyRef metadata_remove(const MetadataStore& store, const std::string& key) {
    std::optional<PyRef> old = with_write_lock(store, [&](auto& m) { return m.entries.swap_remove(key); });
    return old ? std::move(*old) : PyRef();
}

bool metadata_contains(const MetadataStore& store, const std::string& key) {
    return store.lock_read()->entries.contains(key);
}

size_t metadata_len(const MetadataStore& store) { return store.lock_read()->entries.size(); }

std::string fmt_model_metadata(const MetadataStore& store) {
    if (std::find(rendering.begin(), rendering.end(), store.id()) != rendering.end()) return "...";
    RenderGuard guard(store.id());
    MetadataEntries items = metadata_entries(store);
    std::vector<std::string> texts;
    texts.reserve(items.size());
    // Two braces, plus at most four bytes per entry for ",\n  ".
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
        // Counts the ", " before the width test: after a first text of 40 bytes column is 41, then
        // 43, so 37 more bytes fit (80) and 38 wrap.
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

}  // namespace mv::py
