// The arithmetic operators of Expression: each operand kind is one core call
// on the operand's value, reached through the view helpers.
#include <string>

#include "py_bindings/py_expr.hpp"

namespace mv::py {

namespace {

ExpressionHolder copy_holder(const ExpressionHolder& h) { return h; }

Result<Expression> with_number(const Expression& e, double k, BinOp op) {
    switch (op) {
        case BinOp::Add: return add_number(e, k);
        case BinOp::Sub: return subtract_number(e, k);
        case BinOp::Mul: break;
    }
    return scale_expression(e, k);
}

Result<Expression> with_variable(const Expression& e, const VariableRef& x, BinOp op) {
    switch (op) {
        case BinOp::Add: return add_variable_to_expression(e, x);
        case BinOp::Sub: return subtract_variable_from_expression(e, x);
        case BinOp::Mul: break;
    }
    return multiply_expression_by_variable(e, x);
}

Result<Expression> with_expression(const Expression& e, const Expression& f, BinOp op) {
    switch (op) {
        case BinOp::Add: return add_expressions(e, f);
        case BinOp::Sub: return subtract_expressions(e, f);
        case BinOp::Mul: break;
    }
    return multiply_expressions(e, f);
}

// The forward method (and __radd__ / __rmul__, which are the same with self
// the right operand).
Result<PyRef> expression_binary(PyObject* self, PyObject* other, BinOp op) {
    if (!is_instance(self, ClassId::Expression)) return PyRef::not_implemented();
    auto me = borrow_ref<ExpressionHolder>(self, ClassId::Expression);
    if (!me.ok()) return PyRef::not_implemented();
    const ExpressionHolder& h = *me.value();
    auto made = [](Result<Expression>&& r) -> Result<PyRef> {
        if (!r.ok()) return std::move(r).error();
        return create_expression_object(std::move(r).value());
    };
    return call_guarded([&]() -> Result<PyRef> {
        Operand o = classify_operand(other);
        switch (o.kind) {
            case Operand::Kind::Number:
                return made(read_view(h, [&](const Expression& e) { return with_number(e, o.number, op); }));
            case Operand::Kind::Variable:
                return made(read_view(h, [&](const Expression& e) { return with_variable(e, *o.var, op); }));
            case Operand::Kind::Expression: {
                auto f = MV_TRY(borrow_expression_operand(o.obj));
                return made(read_view_pair(h, *f, [&](const Expression& e, const Expression& g) { return with_expression(e, g, op); }));
            }
            case Operand::Kind::Other: break;
        }
        return unsupported_operand();
    });
}

Result<PyRef> expression_rsub(PyObject* self, PyObject* other) {
    if (!is_instance(self, ClassId::Expression)) return PyRef::not_implemented();
    auto me = borrow_ref<ExpressionHolder>(self, ClassId::Expression);
    if (!me.ok()) return PyRef::not_implemented();
    std::optional<double> k = number_operand(other);
    if (!k) return PyRef::not_implemented();
    const ExpressionHolder& h = *me.value();
    return call_guarded([&]() -> Result<PyRef> {
        return create_expression_object(read_view(h, [&](const Expression& e) { return subtract_from_number(*k, e); }));
    });
}

bool is_not_implemented(const PyRef& r) { return r.get() == Py_NotImplemented; }

std::optional<int64_t> integer_operand(PyObject* o) {
    auto v = extract_i64(o);
    if (!v.ok()) return std::nullopt;
    return v.value();
}

Result<void> assign_expression(Expression& e, const Expression& f, BinOp op) {
    switch (op) {
        case BinOp::Add: return add_assign_expression(e, f);
        case BinOp::Sub: return subtract_assign_expression(e, f);
        case BinOp::Mul: break;
    }
    return multiply_assign_expression(e, f);
}

}  // namespace

Result<PyRef> expression_add_slot(PyObject* a, PyObject* b) {
    PyRef r = MV_TRY(expression_binary(a, b, BinOp::Add));
    if (!is_not_implemented(r)) return r;
    return expression_binary(b, a, BinOp::Add);
}

Result<PyRef> expression_sub_slot(PyObject* a, PyObject* b) {
    PyRef r = MV_TRY(expression_binary(a, b, BinOp::Sub));
    if (!is_not_implemented(r)) return r;
    return expression_rsub(b, a);
}

Result<PyRef> expression_mul_slot(PyObject* a, PyObject* b) {
    PyRef r = MV_TRY(expression_binary(a, b, BinOp::Mul));
    if (!is_not_implemented(r)) return r;
    return expression_binary(b, a, BinOp::Mul);
}

Result<PyRef> expression_pow_slot(PyObject* a, PyObject* b, PyObject* c) {
    if (!is_instance(a, ClassId::Expression)) return PyRef::not_implemented();
    auto me = borrow_ref<ExpressionHolder>(a, ClassId::Expression);
    if (!me.ok()) return PyRef::not_implemented();
    std::optional<int64_t> n = integer_operand(b);
    if (!n) return PyRef::not_implemented();
    std::optional<int64_t> mod;
    if (c && c != Py_None) {
        mod = integer_operand(c);
        if (!mod) return PyRef::not_implemented();
    }
    const ExpressionHolder& h = *me.value();
    return call_guarded([&]() -> Result<PyRef> {
        if (mod) return err::runtime_error("the parameter 'mod' is not supported.");
        if (*n < 0) return err::value_error("Expected a non-negative number, received: " + std::to_string(*n));
        const uint64_t k = static_cast<uint64_t>(*n);
        if (const Expression* e = std::get_if<Expression>(&h)) return create_expression_object(MV_TRY(power_expression(*e, k)));
        if (k == 0) return create_expression_object(Expression(expression_holder_environment(h), 1.0));
        // A view's objective is copied first: a power too large for memory
        // must not unwind through the model's lock (that would poison it).
        return create_expression_object(MV_TRY(power_expression(clone_view(h), k)));
    });
}

Result<PyRef> expression_neg(PyObject* self) {
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        return create_expression_object(read_view(*me, [](const Expression& e) { return negate_expression(e); }));
    });
}

// The body of the in-place operators on a holder; self_obj is the left
// object (nullptr when the holder is no Python object's).
Result<void> apply_in_place(ExpressionHolder& h, PyObject* other, PyObject* self_obj, BinOp op) {
    if (other == self_obj) {
        ExpressionHolder copy = copy_holder(h);
        return write_view_pair(h, copy, [&](Expression& e, const Expression& f) { return assign_expression(e, f, op); });
    }
    Operand o = classify_operand(other);
    switch (o.kind) {
        case Operand::Kind::Number:
            write_view(h, [&](Expression& e) {
                switch (op) {
                    case BinOp::Add: return add_assign_number(e, o.number);
                    case BinOp::Sub: return subtract_assign_number(e, o.number);
                    case BinOp::Mul: return scale_expression_in_place(e, o.number);
                }
            });
            return {};
        case Operand::Kind::Variable:
            return write_view(h, [&](Expression& e) -> Result<void> {
                if (op == BinOp::Add) return add_assign_variable(e, *o.var, 1.0);
                if (op == BinOp::Sub) return subtract_assign_variable(e, *o.var);
                Expression p = MV_TRY(multiply_expression_by_variable(e, *o.var));
                e = std::move(p);
                return {};
            });
        case Operand::Kind::Expression: {
            auto f = MV_TRY(borrow_expression_operand(o.obj));
            return write_view_pair(h, *f, [&](Expression& e, const Expression& g) { return assign_expression(e, g, op); });
        }
        case Operand::Kind::Other: break;
    }
    return unsupported_operand();
}

namespace {

template <BinOp Op>
Result<PyRef> expression_inplace(PyObject* self, PyObject* other) {
    if (!is_instance(self, ClassId::Expression)) return PyRef::not_implemented();
    {
        auto me = borrow_mut<ExpressionHolder>(self, ClassId::Expression);
        if (!me.ok()) return PyRef::not_implemented();
        ExpressionHolder& h = *me.value();
        MV_TRY(call_guarded([&]() -> Result<PyRef> {
            MV_TRY(apply_in_place(h, other, self, Op));
            return PyRef();
        }));
    }
    return PyRef::borrow(self);
}

}  // namespace

Result<PyRef> expression_iadd(PyObject* self, PyObject* other) { return expression_inplace<BinOp::Add>(self, other); }
Result<PyRef> expression_isub(PyObject* self, PyObject* other) { return expression_inplace<BinOp::Sub>(self, other); }
Result<PyRef> expression_imul(PyObject* self, PyObject* other) { return expression_inplace<BinOp::Mul>(self, other); }

}  // namespace mv::py
