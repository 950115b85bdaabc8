// The arithmetic operators of Expression: + - * through the shape shared with
// Variable, then power, negation and the in-place forms.
#include <string>

#include "py_bindings/py_binary_ops.hpp"
#include "py_bindings/py_expr.hpp"

namespace mv::py {

namespace {

// A by-value copy, so that `e += e` can read its right side from a holder other than the one being
// written; apply_in_place_op uses it for that case.
ExpressionHolder copy_holder(const ExpressionHolder& h) { return h; }

// Expression as the self of the two-operand operators.
struct ExpressionSide {
    using Value = ExpressionHolder;
    static constexpr ClassId kClass = ClassId::Expression;
    static constexpr bool kReflectedSubRaises = false;
    static constexpr bool kReadInPlace = false;

    // An expression has nothing to verify before an operation, so this reports success for any
    // holder.
    static Result<void> check(const ExpressionHolder&) { return {}; }

    // The result object is built inside the callback, while the expression is still being read,
    // and op is passed on so that one function serves all three operators.
    static Result<PyRef> number_object(const ExpressionHolder& h, double k, BinOp op) {
        return read_view(h, [&](const Expression& e) { return create_number_result_object(e, k, op); });
    }

    // Subtraction has no function of its own here: e - x is built as e + (-1.0) * x. The Python
    // object comes straight from e and x, with no intermediate Expression in this function.
    static Result<PyRef> variable_object(const ExpressionHolder& h, const VariableRef& x, BinOp op) {
        auto body = [&](const Expression& e) __attribute__((always_inline)) -> Result<PyRef> {
            // Every path of the lambda returns: Mul breaks out of the switch and reaches the
            // product below it.
            switch (op) {
                case BinOp::Add: return create_variable_sum_object(e, x, 1.0);
                case BinOp::Sub: return create_variable_sum_object(e, x, -1.0);
                case BinOp::Mul: break;
            }
            return create_variable_product_object(e, x);
        };
        // an owned expression without the view's dispatch
        if (const Expression* e = std::get_if<Expression>(&h)) return body(*e);
        return read_view(h, body);
    }

    // Reads both operands through one read_view_pair call and returns a new Expression by value; e
    // and g are const, so neither operand changes. The order of the arguments matters for Sub,
    // which gives h - f.
    static Result<Expression> expression(const ExpressionHolder& h, const ExpressionHolder& f, BinOp op) {
        return read_view_pair(h, f, [&](const Expression& e, const Expression& g) -> Result<Expression> {
            switch (op) {
                case BinOp::Add: return add_expressions(e, g);
                case BinOp::Sub: return subtract_expressions(e, g);
                case BinOp::Mul: break;
            }
            return multiply_expressions(e, g);
        });
    }

    // The reflected subtraction, with the number on the left. It needs its own path because the
    // order counts: 3 - (2x + 1) is -2x + 2, while (2x + 1) - 3 is 2x - 2.
    static Result<Expression> number_minus(double k, const ExpressionHolder& h) {
        return read_view(h, [&](const Expression& e) -> Result<Expression> { return subtract_from_number(k, e); });
    }
};

// None for an operand that is no integer; an interruption is the error.
Result<std::optional<int64_t>> integer_operand(PyObject* o) {
    // Three outcomes leave here: a value, an empty optional for a plain conversion failure, or an
    // error. expression_pow_slot turns the empty optional into NotImplemented.
    auto v = extract_i64(o);
    if (v.ok()) return std::optional<int64_t>(v.value());
    // Must be tested before the failure is dropped. Otherwise an interruption would pass for an
    // operand of the wrong type and be lost.
    if (is_stop(v.error())) return std::move(v).error();
    return std::optional<int64_t>();
}

// Changes e and leaves f as it is. Callers pass an f from another holder than e's; when both sides
// are the same object, apply_in_place_op copies the holder first.
Result<void> assign_expression(Expression& e, const Expression& f, BinOp op) {
    switch (op) {
        case BinOp::Add: return add_assign_expression(e, f);
        case BinOp::Sub: return subtract_assign_expression(e, f);
        case BinOp::Mul: break;
    }
    return multiply_assign_expression(e, f);
}

}  // namespace

// Python calls a number slot for the reflected order too, so the Expression may be a or b;
// operator_entry receives both in the order Python gave them.
PyObject* expression_add_slot(PyObject* a, PyObject* b) { return operator_entry<ExpressionSide, BinOp::Add>(a, b); }
PyObject* expression_sub_slot(PyObject* a, PyObject* b) { return operator_entry<ExpressionSide, BinOp::Sub>(a, b); }
PyObject* expression_mul_slot(PyObject* a, PyObject* b) { return operator_entry<ExpressionSide, BinOp::Mul>(a, b); }

// Type questions are settled first and answered with NotImplemented, so Python can try the other
// operand; questions of value raise an error later. So `e ** "a"` gives NotImplemented, while `e
// ** -1` raises ValueError.
Result<PyRef> expression_pow_slot(PyObject* a, PyObject* b, PyObject* c) {
    // For `2 ** e` Python calls this slot with the number as a, so a is not known to be an
    // Expression.
    if (!is_instance(a, ClassId::Expression)) return PyRef::not_implemented();
    auto me = borrow_ref<ExpressionHolder>(a, ClassId::Expression);
    if (!me.ok()) return PyRef::not_implemented();
    std::optional<int64_t> n = MV_TRY(integer_operand(b));
    if (!n) return PyRef::not_implemented();
    std::optional<int64_t> mod;
    // Plain `a ** b` passes None as c. A modulus is converted before it is refused: pow(e, 2, "x")
    // ends as NotImplemented, pow(e, 2, 7) as the error below.
    if (c && c != Py_None) {
        mod = MV_TRY(integer_operand(c));
        if (!mod) return PyRef::not_implemented();
    }
    const ExpressionHolder& h = *me.value();
    return call_guarded([&]() -> Result<PyRef> {
        if (mod) return err::runtime_error("the parameter 'mod' is not supported.");
        if (*n < 0) return err::value_error("Expected a non-negative number, received: " + std::to_string(*n));
        // The cast has to follow the sign test, because -1 would turn into the exponent 2^64 - 1.
        const uint64_t k = static_cast<uint64_t>(*n);
        if (const Expression* e = std::get_if<Expression>(&h)) return create_expression_object(MV_TRY(power_expression(*e, k)));
        // Power zero needs only the environment: the result is the constant 1.0, and the viewed
        // objective need not be copied.
        if (k == 0) return create_expression_object(Expression(expression_holder_environment(h), 1.0));
        // A view's objective is copied first: a power too large for memory
        // must not unwind through the model's lock (that would poison it).
        return create_expression_object(MV_TRY(power_expression(clone_view(h), k)));
    });
}

// The negation is computed within read_view and handed out as a value; the Python object is made
// from it afterwards.
Result<PyRef> expression_neg(PyObject* self) {
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        return create_expression_object(read_view(*me, [](const Expression& e) { return negate_expression(e); }));
    });
}

namespace {

// apply_in_place for one operator.
template <BinOp op>
Result<void> apply_in_place_op(ExpressionHolder& h, PyObject* other, PyObject* self_obj) {
    // The left object is already held exclusively by expression_inplace, so the right side is read
    // from a copy instead of through a second borrow. The test is by identity: two equal but
    // separate objects take the paths below.
    if (other == self_obj) {
        ExpressionHolder copy = copy_holder(h);
        return write_view_pair(h, copy, [&](Expression& e, const Expression& f) { return assign_expression(e, f, op); });
    }
    if (is_expression_object(other)) {  // e += f: the Expression case below, without the classification
        auto* c = static_cast<Cell<ExpressionHolder>*>(reinterpret_cast<CellBase*>(other));
        // The claim comes first and can fail; only a successful one is wrapped in a Borrow. The
        // flag false marks it as shared, where expression_inplace passes true for its exclusive
        // claim.
        MV_TRY(take_shared(c));
        Borrow<ExpressionHolder> f(c, false);
        return write_view_pair(h, *f, [&](Expression& e, const Expression& g) { return assign_expression(e, g, op); });
    }
    Operand o = classify_operand(other);
    switch (o.kind) {
        case Operand::Kind::Number:
            // These edits work on e directly and yield no error to pass on. For example, 2x + 1
            // with `*= 3` is scaled to 6x + 3.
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
                // The product is built beside e and moved in only on success, so a failed
                // multiplication leaves e unchanged.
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

}  // namespace

// The body of the in-place operators on a holder; self_obj is the left
// object (nullptr when the holder is no Python object's).
Result<void> apply_in_place(ExpressionHolder& h, PyObject* other, PyObject* self_obj, BinOp op) {
    // Turns the runtime op into a template argument, so the switches in apply_in_place_op work on
    // a constant.
    switch (op) {
        case BinOp::Add: return apply_in_place_op<BinOp::Add>(h, other, self_obj);
        case BinOp::Sub: return apply_in_place_op<BinOp::Sub>(h, other, self_obj);
        case BinOp::Mul: break;
    }
    return apply_in_place_op<BinOp::Mul>(h, other, self_obj);
}

namespace {

// Returns self, since Python binds the left name of `e += x` to whatever the slot returns. A
// failed type test or exclusive borrow gives NotImplemented, after which Python tries the ordinary
// binary operator.
template <BinOp Op>
[[gnu::always_inline]] inline Result<PyRef> expression_inplace(PyObject* self, PyObject* other) {
    if (!is_instance(self, ClassId::Expression)) return PyRef::not_implemented();
    {
        // borrow_mut without its second type check
        check_thread(self, ClassId::Expression);
        auto* c = static_cast<Cell<ExpressionHolder>*>(reinterpret_cast<CellBase*>(self));
        if (!take_exclusive(c).ok()) return PyRef::not_implemented();
        Borrow<ExpressionHolder> me(c, true);
        ExpressionHolder& h = *me;
        // The empty PyRef only signals success to the guard; the object that is returned is made
        // after the block, once the exclusive borrow has ended.
        MV_TRY(call_guarded([&]() -> Result<PyRef> {
            MV_TRY(apply_in_place_op<Op>(h, other, self));
            return PyRef();
        }));
    }
    return PyRef::borrow(self);
}

// The slot function: entry, guard and body in one frame.
template <BinOp Op>
[[gnu::flatten]] PyObject* inplace_entry(PyObject* self, PyObject* other) {
    return run_entry([&] { return expression_inplace<Op>(self, other); });
}

}  // namespace

PyObject* expression_iadd(PyObject* self, PyObject* other) { return inplace_entry<BinOp::Add>(self, other); }
PyObject* expression_isub(PyObject* self, PyObject* other) { return inplace_entry<BinOp::Sub>(self, other); }
PyObject* expression_imul(PyObject* self, PyObject* other) { return inplace_entry<BinOp::Mul>(self, other); }

}  // namespace mv::py
