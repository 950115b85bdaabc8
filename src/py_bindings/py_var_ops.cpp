// The arithmetic operators of Variable: every result is a new Expression.
#include "py_bindings/py_var_ops.hpp"

#include <string>

#include "core/expression/expr.hpp"
#include "core/model/model.hpp"
#include "py_bindings/py_binary_ops.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_var.hpp"

namespace mv::py {

namespace {

// self's slot must still hold a variable.
[[gnu::always_inline]] inline Result<void> check_live(const VariableRef& x) {
    // Removal is the rare case, hence the branch hint; the test is made before building an
    // expression that would refer to a missing variable.
    if (lock_check_variable_removed(x)) [[unlikely]]
        return err::variable_not_existing();
    return {};
}

// Variable as the self of the two-operand operators.
struct VariableSide {
    using Value = VariableBox;
    static constexpr ClassId kClass = ClassId::Variable;
    static constexpr bool kReflectedSubRaises = true;
    static constexpr bool kReadInPlace = true;  // no Variable is ever borrowed exclusively

    static Result<void> check(const VariableBox& x) { return check_live(*x); }

    // The last two arguments are the coefficient and the constant. x * 3 gives coefficient 3 and
    // constant 0; x - 3 gives coefficient 1 and constant -3.
    static Result<PyRef> number_object(const VariableBox& xb, double k, BinOp op) {
        const VariableRef& x = *xb;
        if (op == BinOp::Mul) return create_single_term_object(x.env, x.id, k, 0.0);
        return create_single_term_object(x.env, x.id, 1.0, op == BinOp::Add ? k : -k);
    }

    // Ids have meaning only within one environment, so both operands must share it before their
    // ids are combined. x - y then becomes two terms with coefficients 1 and -1, and x * y one
    // product with coefficient 1.
    static Result<PyRef> variable_object(const VariableBox& xb, const VariableRef& y, BinOp op) {
        const VariableRef& x = *xb;
        // one holder: same_env_id's first test, without the call
        if (!x.env.same(y.env) && !same_env_id(x.env, y.env)) return err::variables_from_different_envs();
        if (op == BinOp::Mul) return create_product_object(x.env, x.id, y.id, 1.0);
        return create_two_term_object(x.env, x.id, y.id, 1.0, op == BinOp::Add ? 1.0 : -1.0);
    }

    static Result<Expression> expression(const VariableBox& xb, const ExpressionHolder& f, BinOp op) {
        const VariableRef& x = *xb;
        // The operand is only read inside the callback; each branch returns a separate Expression.
        return read_view(f, [&](const Expression& e) -> Result<Expression> {
            switch (op) {
                case BinOp::Add: return add_variable_to_expression(e, x);
                // The operand order matters here, since the result is x - e; addition and
                // multiplication give the same value either way.
                case BinOp::Sub: return subtract_expression_from_variable(x, e);
                case BinOp::Mul: break;
            }
            return multiply_expression_by_variable(e, x);
        });
    }

    // Handles a number on the left: 5 - x becomes coefficient -1 with constant 5.
    static Result<Expression> number_minus(double k, const VariableBox& x) {
        return expression_from_scaled_variable(x->env, x->id, -1.0, k);
    }
};

}  // namespace

// Python passes operands to these slots in written order, so the Variable may be either one: 5 - x
// arrives with a as the number and b as the Variable.
PyObject* variable_add_slot(PyObject* a, PyObject* b) { return operator_entry<VariableSide, BinOp::Add>(a, b); }
PyObject* variable_sub_slot(PyObject* a, PyObject* b) { return operator_entry<VariableSide, BinOp::Sub>(a, b); }
PyObject* variable_mul_slot(PyObject* a, PyObject* b) { return operator_entry<VariableSide, BinOp::Mul>(a, b); }

Result<PyRef> variable_pow_slot(PyObject* a, PyObject* b, PyObject* c) {
    // For 2 ** x the left operand is no Variable, and NotImplemented lets Python try other
    // handlers or raise its usual TypeError. A bad exponent, by contrast, raises an error straight
    // away.
    if (!is_instance(a, ClassId::Variable)) return PyRef::not_implemented();
    auto me = extract_variable_ref(a);
    if (!me.ok()) return PyRef::not_implemented();
    int64_t n = MV_TRY(label(extract_i64(b), "other"));
    std::optional<int64_t> mod;
    // A modulus is converted before it is refused, so a non-integer one gets a conversion error
    // labelled modparam and an integer one the message below.
    if (c && c != Py_None) mod = MV_TRY(label(extract_i64(c), "modparam"));
    const VariableRef& x = **me.value();
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(check_live(x));
        if (mod) return err::runtime_error("the parameter 'mod' is not supported.");
        // Must come before the cast to unsigned, which would turn -1 into an enormous exponent.
        // Zero is allowed through.
        if (n < 0) return err::value_error("Expected a non-negative number, received: " + std::to_string(n));
        return create_expression_object(variable_power(x.env, x.id, static_cast<uint64_t>(n)));
    });
}

Result<PyRef> variable_neg(PyObject* a) {
    auto me = MV_TRY(extract_variable_ref(a));
    // x refers into the borrowed object, so me has to stay in scope until the guarded call
    // returns.
    const VariableRef& x = **me;
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(check_live(x));
        return create_expression_object(expression_from_variable(x.env, x.id, -1.0));
    });
}

}  // namespace mv::py
