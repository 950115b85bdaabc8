// Comparisons of expressions and variables that build constraints.
// expression_richcompare fills the Py_tp_richcompare slot of Expression,
// variable_richcompare that of Variable.
#pragma once

#include <optional>

#include "core/expression/expr.hpp"
#include "py_bindings/frame.hpp"

namespace mv::py {

// e <= o, e >= o, e == o give a Constraint (Le, Ge, Eq); e != o the negated
// truth of e == o; < and > are NotImplemented, as is a self that is no
// Expression.
Result<PyRef> expression_richcompare(PyObject* self, PyObject* other, int op);
// As above for x <op> o with a Variable x, except that x == y with a
// Variable y compares the two variables and gives a bool.
Result<PyRef> variable_richcompare(PyObject* self, PyObject* other, int op);

// Moves the right side of a comparison over to lhs: a number k leaves lhs
// and gives the right-hand side k; a Variable or an Expression is subtracted
// from lhs and gives 0.0. None for an operand of any other kind. Operands of
// another environment fail with variables_from_different_envs() and leave
// lhs unchanged.
Result<std::optional<double>> move_operand_left(Expression& lhs, PyObject* other);

// self != other as the negated truth of self == other under the full
// comparison protocol. Unlike PyObject_RichCompareBool there is no identity
// shortcut, so an object that is unequal to itself (a NaN inside) is != to
// itself.
Result<PyRef> negated_equality(PyObject* self, PyObject* other);

}  // namespace mv::py
