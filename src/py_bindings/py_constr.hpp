// Constraint, Comparator, ConstraintCollection and its iterator: the Python
// side of constraints.
#pragma once

#include "core/constraints/collection.hpp"
#include "core/constraints/constraint.hpp"
#include "core/model/model.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

// A new Constraint object (always that class) on a new cell.
Result<PyRef> create_constraint_object(Constraint c);
// A second handle on the cell of a Constraint argument (no copy).
Result<SharedConstraint> extract_constraint_value(PyObject* obj);

Result<PyRef> create_comparator_object(Comparator c);
Result<Comparator> extract_comparator_value(PyObject* obj);

// The content of a Python ConstraintCollection is a ConstraintCollectionHolder:
// an owned collection or a live view of a model's constraints. Reach its value
// only through the helpers of core/model/model_view.hpp.
Result<PyRef> create_constraint_collection_object(ConstraintCollectionHolder h);
// Shared and exclusive borrows of a ConstraintCollection's holder.
Result<Borrow<ConstraintCollectionHolder>> extract_constraint_collection_ref(PyObject* obj);
Result<Borrow<ConstraintCollectionHolder>> extract_constraint_collection_mut(PyObject* obj);

// A position (an int, or anything with __index__, below 2**64; True is 1)
// or else a str key. Anything else is a TypeError naming both alternatives.
Result<ConstraintKey> extract_constraint_key(PyObject* obj);

}  // namespace mv::py
