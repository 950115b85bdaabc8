// Comparisons that build constraints: the rich comparison of Expression and
// of Variable.
#include "py_bindings/py_compare.hpp"

#include <utility>

#include "core/constraints/constraint.hpp"
#include "core/model/model.hpp"
#include "py_bindings/py_constr.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_var.hpp"

namespace mv::py {

// The returned number becomes the right-hand side, so both operands end up in one expression on
// the left. With lhs holding x, `x <= y` leaves x - y and gives 0.0, while `x <= 3` leaves x and
// gives 3.0. lhs is changed in place, so callers pass an expression they own. An empty optional is
// no error yet: each caller turns it into a TypeError with its own wording.
Result<std::optional<double>> move_operand_left(Expression& lhs, PyObject* other) {
    Operand o = classify_operand(other);
    switch (o.kind) {
        case Operand::Kind::Number: return std::optional<double>(o.number);
        case Operand::Kind::Variable:
            MV_TRY(subtract_assign_variable(lhs, *o.var));
            return std::optional<double>(0.0);
        case Operand::Kind::Expression: {
            // The borrow has to outlive read_view, which lends the expression only for the length
            // of the callback. As lhs is a separate copy, `e <= e` subtracts e from that copy and
            // leaves e alone.
            auto f = MV_TRY(extract_expression_ref(o.obj));
            MV_TRY(read_view(*f, [&](const Expression& fe) { return subtract_assign_expression(lhs, fe); }));
            return std::optional<double>(0.0);
        }
        case Operand::Kind::Other: break;
    }
    // classify_operand returns no Result, so an exception raised while it looked at the operand
    // shows only as Python's pending error. It must be passed on here, or the caller would take it
    // for a plain unsupported type.
    if (PyErr_Occurred()) return unsupported_operand();
    return std::optional<double>();
}

Result<PyRef> negated_equality(PyObject* self, PyObject* other) {
    PyRef eq = PyRef::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!eq) return fetch_pyerr();
    // The result of == need not be a bool, it may be a Constraint, so its truth value is asked
    // for. A negative answer means that this raised, and has to be caught before the comparison
    // with 0.
    int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return fetch_pyerr();
    return PyRef::boolean(truth == 0);
}

namespace {

// Py_LT and Py_GT have no counterpart and give nullopt, which the callers turn into
// NotImplemented. Py_NE would too, so both callers handle it before they come here.
std::optional<Comparator> comparator_of(int op) {
    switch (op) {
        case Py_EQ: return Comparator::Eq;
        case Py_LE: return Comparator::Le;
        case Py_GE: return Comparator::Ge;
        default: return std::nullopt;
    }
}

// The constraint lhs <cmp> other, lhs already owned.
Result<PyRef> build_constraint(Expression lhs, PyObject* other, Comparator cmp) {
    std::optional<double> rhs = MV_TRY(move_operand_left(lhs, other));
    if (!rhs) return err::type_error("unsupported type for operation");
    // A constraint built by an operator starts without a name; one can be given later when it is
    // added to a collection.
    Constraint c = MV_TRY(new_constraint(std::move(lhs), cmp, std::nullopt, *rhs));
    return create_constraint_object(std::move(c));
}

}  // namespace

Result<PyRef> expression_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) return negated_equality(self, other);
    std::optional<Comparator> cmp = comparator_of(op);
    if (!cmp) return PyRef::not_implemented();
    auto me = extract_expression_ref(self);
    if (!me.ok()) return PyRef::not_implemented();
    const ExpressionHolder& h = *me.value();
    return call_guarded([&]() -> Result<PyRef> {
        // a view's model is locked only while its objective is copied
        return build_constraint(clone_view(h), other, *cmp);
    });
}

Result<PyRef> variable_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) return negated_equality(self, other);
    std::optional<Comparator> cmp = comparator_of(op);
    if (!cmp) return PyRef::not_implemented();
    auto me = extract_variable_ref(self);
    if (!me.ok()) return PyRef::not_implemented();
    const VariableRef& x = **me.value();
    return call_guarded([&]() -> Result<PyRef> {
        // Checked before other is looked at, so a removed variable fails even in `x == y`, which
        // builds no constraint.
        if (lock_check_variable_removed(x)) return err::variable_not_existing();
        if (*cmp == Comparator::Eq && is_instance(other, ClassId::Variable)) {
            VariableBox y = MV_TRY(extract_variable_value(other));
            return PyRef::boolean(variables_equal(x, *y));
        }
        // The variable enters as 1.0 * x, after which it takes the same path as an expression.
        return build_constraint(expression_from_variable(x.env, x.id, 1.0), other, *cmp);
    });
}

}  // namespace mv::py
