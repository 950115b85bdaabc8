// ModelMetadata: a shared store of user data (str keys, Python objects) that
// travels with a model.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "py_bindings/frame.hpp"
#include "py_records/metadata_store.hpp"

namespace mv::py {

Result<PyRef> create_model_metadata_object(MetadataStore store);
// A second handle on the store of a ModelMetadata argument.
Result<MetadataStore> extract_model_metadata_value(PyObject* obj);

}  // namespace mv::py
