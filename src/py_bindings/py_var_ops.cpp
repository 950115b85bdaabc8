// The arithmetic operators of Variable: every result is a new Expression.
#include "py_bindings/py_var_ops.hpp"

#include <string>

#include "core/expression/expr.hpp"
#include "core/model/model.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_var.hpp"

namespace mv::py {

namespace {

enum class VarOp : uint8_t { Add, Sub, Mul };

Result<void> check_live(const VariableRef& x) {
    if (lock_check_variable_removed(x)) return err::variable_not_existing();
    return {};
}

Result<Expression> with_expression(const VariableRef& x, const Expression& e, VarOp op) {
    switch (op) {
        case VarOp::Add: return add_variable_to_expression(e, x);
        case VarOp::Sub: return subtract_expression_from_variable(x, e);
        case VarOp::Mul: break;
    }
    return multiply_expression_by_variable(e, x);
}

Result<PyRef> with_operand(const VariableRef& x, PyObject* other, VarOp op) {
    Operand o = classify_operand(other);
    switch (o.kind) {
        case Operand::Kind::Number:
            if (op == VarOp::Mul) return create_expression_object(expression_from_variable(x.env, x.id, o.number));
            return create_expression_object(
                expression_from_scaled_variable(x.env, x.id, 1.0, op == VarOp::Add ? o.number : -o.number));
        case Operand::Kind::Variable: {
            const VariableRef& y = *o.var;
            if (!same_env_id(x.env, y.env)) return err::variables_from_different_envs();
            if (op == VarOp::Mul) return create_expression_object(expression_from_variable_product(x.env, x.id, y.id, 1.0));
            return create_expression_object(
                expression_from_two_variables(x.env, x.id, y.id, 1.0, op == VarOp::Add ? 1.0 : -1.0));
        }
        case Operand::Kind::Expression: {
            auto f = MV_TRY(borrow_expression_operand(o.obj));
            auto made = [](Result<Expression>&& r) -> Result<PyRef> {
                if (!r.ok()) return std::move(r).error();
                return create_expression_object(std::move(r).value());
            };
            return made(read_view(*f, [&](const Expression& e) { return with_expression(x, e, op); }));
        }
        case Operand::Kind::Other: break;
    }
    return err::type_error("unsupported type for operation");
}

// A shared borrow of self, or none when self is not a Variable.
std::optional<Result<Borrow<VariableBox>>> borrow_self(PyObject* self) {
    if (!is_instance(self, ClassId::Variable)) return std::nullopt;
    auto* c = static_cast<Cell<VariableBox>*>(reinterpret_cast<CellBase*>(self));
    if (auto r = take_shared(c); !r.ok()) return Result<Borrow<VariableBox>>(std::move(r).error());
    return Result<Borrow<VariableBox>>(Borrow<VariableBox>(c, false));
}

Result<PyRef> forward(PyObject* self, PyObject* other, VarOp op) {
    auto me = borrow_self(self);
    if (!me || !me->ok()) return PyRef::not_implemented();
    const VariableRef& x = **me->value();
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(check_live(x));
        return with_operand(x, other, op);
    });
}

// self is the right operand; other - self accepts only a number.
Result<PyRef> reflected_sub(PyObject* self, PyObject* other) {
    auto me = borrow_self(self);
    if (!me || !me->ok()) return PyRef::not_implemented();
    const VariableRef& x = **me->value();
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(check_live(x));
        std::optional<double> k = number_operand(other);
        if (!k) return err::type_error("unsupported type for operation");
        return create_expression_object(expression_from_scaled_variable(x.env, x.id, -1.0, *k));
    });
}

bool not_implemented(const PyRef& r) { return r.get() == Py_NotImplemented; }

Result<PyRef> add_slot(PyObject* a, PyObject* b) {
    PyRef r = MV_TRY(forward(a, b, VarOp::Add));
    if (!not_implemented(r)) return r;
    return forward(b, a, VarOp::Add);
}

Result<PyRef> sub_slot(PyObject* a, PyObject* b) {
    PyRef r = MV_TRY(forward(a, b, VarOp::Sub));
    if (!not_implemented(r)) return r;
    return reflected_sub(b, a);
}

Result<PyRef> mul_slot(PyObject* a, PyObject* b) {
    PyRef r = MV_TRY(forward(a, b, VarOp::Mul));
    if (!not_implemented(r)) return r;
    return forward(b, a, VarOp::Mul);
}

Result<PyRef> pow_slot(PyObject* a, PyObject* b, PyObject* c) {
    if (!is_instance(a, ClassId::Variable)) return PyRef::not_implemented();
    auto me = extract_variable_ref(a);
    if (!me.ok()) return PyRef::not_implemented();
    int64_t n = MV_TRY(label(extract_i64(b), "other"));
    std::optional<int64_t> mod;
    if (c && c != Py_None) mod = MV_TRY(label(extract_i64(c), "modparam"));
    const VariableRef& x = **me.value();
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(check_live(x));
        if (mod) return err::runtime_error("the parameter 'mod' is not supported.");
        if (n < 0) return err::value_error("Expected a non-negative number, received: " + std::to_string(n));
        return create_expression_object(variable_power(x.env, x.id, static_cast<uint64_t>(n)));
    });
}

Result<PyRef> neg_slot(PyObject* a) {
    auto me = MV_TRY(extract_variable_ref(a));
    const VariableRef& x = **me;
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(check_live(x));
        return create_expression_object(expression_from_variable(x.env, x.id, -1.0));
    });
}

}  // namespace

PyObject* variable_nb_add(PyObject* a, PyObject* b) { return binary_entry<add_slot>(a, b); }
PyObject* variable_nb_subtract(PyObject* a, PyObject* b) { return binary_entry<sub_slot>(a, b); }
PyObject* variable_nb_multiply(PyObject* a, PyObject* b) { return binary_entry<mul_slot>(a, b); }
PyObject* variable_nb_power(PyObject* a, PyObject* b, PyObject* c) { return ternary_entry<pow_slot>(a, b, c); }
PyObject* variable_nb_negative(PyObject* a) { return unary_entry<neg_slot>(a); }

}  // namespace mv::py
