// The store behind ModelMetadata: str keys and Python objects, shared by the
// handles of a model. A record that holds Python objects, so it lives beside
// the plain core, in its own target.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "py_records/pyref.hpp"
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
using MetadataEntries = std::vector<std::pair<std::string, PyRef>>;
// New references to the entries, in insertion order.
MetadataEntries metadata_entries(const MetadataStore& store);
PyRef metadata_lookup(const MetadataStore& store, const std::string& key);
// The replaced value, or an empty reference.
[[nodiscard]] PyRef metadata_insert(const MetadataStore& store, std::string key, PyRef value);
// The removed value, or an empty reference.
[[nodiscard]] PyRef metadata_remove(const MetadataStore& store, const std::string& key);
bool metadata_contains(const MetadataStore& store, const std::string& key);
size_t metadata_len(const MetadataStore& store);
// "{'key': 'str(value)', ...}" wrapped at 80 bytes; "..." for a store this
// thread is rendering already (a value that holds the store itself).
std::string fmt_model_metadata(const MetadataStore& store);

}  // namespace mv::py
