// Constraint, Comparator, ConstraintCollection and its iterator: the Python
// side of constraints.
#pragma once

#include <new>
#include <optional>
#include <string>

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

// A rename before an insertion: the former name is put back when the
// insertion runs out of memory, so that the failed call changes nothing.
class RenameUndo {
public:
    explicit RenameUndo(const SharedConstraint& c) : c_(c) {}
    // set_constraint_name, keeping the name it replaces.
    std::optional<std::string> rename(Constraint& g, const std::string& name) {
        VariableName before = g.name;
        auto reason = set_constraint_name(g, name);
        if (!reason) old_ = std::move(before);
        return reason;
    }
    // f(), the rename taken back when it throws std::bad_alloc.
    template <class F>
    auto guard(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const std::bad_alloc&) {
            if (old_) c_.lock_write()->name = std::move(*old_);
            throw;
        }
    }

private:
    const SharedConstraint& c_;
    std::optional<VariableName> old_;
};

}  // namespace mv::py
