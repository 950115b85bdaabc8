// Model: the Python class over a shared model and its metadata store.
#pragma once

#include "core/model/model.hpp"
#include "py_bindings/frame.hpp"
#include "py_bindings/py_model_metadata.hpp"

namespace mv::py {

// The content of a Python Model: the model's cell and this holder's metadata.
struct ModelValue {
    SharedModel model;
    MetadataStore metadata;
};

// A new cell for the model, with a new empty metadata store.
ModelValue new_model_value(Model m);

Result<PyRef> create_model_object(ModelValue v);
Result<PyRef> create_model_object_of_type(PyTypeObject* type, ModelValue v);
Result<Borrow<ModelValue>> extract_model_ref(PyObject* obj);
Result<Borrow<ModelValue>> extract_model_mut(PyObject* obj);
// Further handles on the model's cell and metadata store.
Result<ModelValue> extract_model_value(PyObject* obj);

}  // namespace mv::py
