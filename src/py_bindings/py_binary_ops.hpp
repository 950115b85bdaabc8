// The two-operand operators + - * of Variable and Expression: one shape for
// both classes. A side names the class of self and what self does with each
// kind of other operand (see classify_operand); the shape borrows, guards,
// classifies and wraps the result.
//
//   struct Side {
//       using Value = ...;                       // the cell's value
//       static constexpr ClassId kClass = ...;
//       // k - self: a left operand that is no number raises TypeError inside
//       // the guarded call (true) or is NotImplemented before it (false)
//       static constexpr bool kReflectedSubRaises = ...;
//       // the value never changes once made and is never borrowed
//       // exclusively: read in place, without a borrow
//       static constexpr bool kReadInPlace = ...;
//       static Result<void> check(const Value&);  // first step of the guarded call
//       // with a number or a variable: the result object, built in place
//       static Result<PyRef> number_object(const Value&, double k, BinOp);
//       static Result<PyRef> variable_object(const Value&, const VariableRef&, BinOp);
//       static Result<Expression> expression(const Value&, const ExpressionHolder&, BinOp);
//       static Result<Expression> number_minus(double k, const Value&);
//   };
#pragma once

#include <optional>

#include "py_bindings/py_expr.hpp"

namespace mv::py {

inline Result<PyRef> expression_result(Result<Expression>&& r) {
    if (!r.ok()) return std::move(r).error();
    return create_expression_object(std::move(r).value());
}

// self <op> other for self's value s, inside the guarded call.
template <class Side, BinOp Op>
[[gnu::always_inline]] inline Result<PyRef> forward_body(const typename Side::Value& s, PyObject* other) {
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(Side::check(s));
        Operand o = classify_operand(other);
        switch (o.kind) {
            case Operand::Kind::Number: return Side::number_object(s, o.number, Op);
            case Operand::Kind::Variable: return Side::variable_object(s, *o.var, Op);
            case Operand::Kind::Expression: {
                auto f = MV_TRY(borrow_expression_operand(o.obj));
                return expression_result(Side::expression(s, *f, Op));
            }
            case Operand::Kind::Other: break;
        }
        return unsupported_operand();
    });
}

// self <op> other; NotImplemented when self is not a borrowable object of
// the side's class (kInstance: self is known to be of the class). An
// unsupported other operand is final: a TypeError. A side whose value never
// changes once made and is never borrowed exclusively (kReadInPlace) is read
// in place, refused as a borrow would be.
template <class Side, BinOp Op, bool kInstance = false>
[[gnu::always_inline]] inline Result<PyRef> forward_operator(PyObject* self, PyObject* other) {
    using Value = typename Side::Value;
    if constexpr (!kInstance) {
        if (!is_instance(self, Side::kClass)) return PyRef::not_implemented();
    }
    if constexpr (Side::kReadInPlace) {
        static_assert((class_info(Side::kClass).flags & kThreadBound) == 0);
        if (exclusively_borrowed(reinterpret_cast<CellBase*>(self))) return PyRef::not_implemented();
        return forward_body<Side, Op>(value_of<Value>(self), other);
    } else {
        auto me = try_borrow_instance<Value>(self, Side::kClass);
        if (!me) return PyRef::not_implemented();
        return forward_body<Side, Op>(**me, other);
    }
}

// other - self, where other is the left operand: numbers only.
template <class Side>
Result<PyRef> reflected_subtract(PyObject* self, PyObject* other) {
    auto me = try_borrow_ref<typename Side::Value>(self, Side::kClass);
    if (!me) return PyRef::not_implemented();
    const typename Side::Value& s = **me;
    std::optional<double> k;
    if constexpr (!Side::kReflectedSubRaises) {
        k = number_operand(other);
        if (!k) {
            if (PyErr_Occurred()) return unsupported_operand();
            return PyRef::not_implemented();
        }
    }
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(Side::check(s));
        if constexpr (Side::kReflectedSubRaises) {
            k = number_operand(other);
            if (!k) return unsupported_operand();
        }
        return expression_result(Side::number_minus(*k, s));
    });
}

// The slot body: the forward method with a as self, and only when that
// answers NotImplemented the reflected one with b as self.
template <class Side, BinOp Op>
[[gnu::always_inline]] inline Result<PyRef> operator_slot(PyObject* a, PyObject* b) {
    // a of another class: the forward method would answer NotImplemented
    if (is_instance(a, Side::kClass)) {
        PyRef r = MV_TRY((forward_operator<Side, Op, true>(a, b)));
        if (r.get() != Py_NotImplemented) return r;
    }
    if constexpr (Op == BinOp::Sub)
        return reflected_subtract<Side>(b, a);
    else
        return forward_operator<Side, Op>(b, a);
}

// The slot function: entry, dispatch, guard and body in one frame.
template <class Side, BinOp Op>
[[gnu::flatten]] PyObject* operator_entry(PyObject* a, PyObject* b) {
    return run_entry([&] { return operator_slot<Side, Op>(a, b); });
}

}  // namespace mv::py
