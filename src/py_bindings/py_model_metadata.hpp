// ModelMetadata: a shared store of user data (str keys, Python objects) that
// travels with a model.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "py_bindings/frame.hpp"
#include "utils/insertion_map.hpp"
#include "utils/shared.hpp"

namespace mv::py {

struct MetadataState {
    InsertionMap<std::string, PyRef> entries;
};
// Copies of the handle share the store; the last one releases the values.
using MetadataStore = Shared<MetadataState>;

MetadataStore new_model_metadata();

// Store operations. Each takes the store's lock once; str() is called on
// values only after the lock is released, and replaced or removed values are
// handed back so that the caller releases them after its own borrows, so
// Python code run there may use the same store.
PyRef metadata_lookup(const MetadataStore& store, const std::string& key);
// The replaced value, or an empty reference.
[[nodiscard]] PyRef metadata_insert(const MetadataStore& store, std::string key, PyRef value);
// The removed value, or an empty reference.
[[nodiscard]] PyRef metadata_remove(const MetadataStore& store, const std::string& key);
bool metadata_contains(const MetadataStore& store, const std::string& key);
size_t metadata_len(const MetadataStore& store);
// "{'key': 'str(value)', ...}" wrapped at 80 bytes.
std::string fmt_model_metadata(const MetadataStore& store);

Result<PyRef> create_model_metadata_object(MetadataStore store);
// A second handle on the store of a ModelMetadata argument.
Result<MetadataStore> extract_model_metadata_value(PyObject* obj);

}  // namespace mv::py
