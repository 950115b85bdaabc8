// Expression and its iterator and match classes: the Python side of
// expressions, and the operand handling the Variable operators share.
#pragma once

#include <optional>
#include <vector>
#include <variant>

#include "core/expression/expr.hpp"
#include "core/model/model.hpp"
#include "py_bindings/frame.hpp"
#include "py_bindings/py_var.hpp"

namespace mv::py {

// The content of a Python Expression is an ExpressionHolder: an owned
// expression or a live view of a model's objective. Reach its value only
// through read_view, write_view, read_view_pair, write_view_pair and
// read_view_beside (core/model/model_view.hpp).

Result<PyRef> create_expression_object(Expression&& e);
Result<PyRef> create_expression_view_object(SharedModel m);
Result<PyRef> create_expression_holder_object(ExpressionHolder h);

Result<Borrow<ExpressionHolder>> extract_expression_ref(PyObject* obj);
// A shared borrow of an object already known to be an Expression (the
// operand classification checked its type).
Result<Borrow<ExpressionHolder>> borrow_expression_operand(PyObject* obj);
// By value: an owned expression is deep-copied, a view stays a view of the same model.
Result<ExpressionHolder> extract_expression_value(PyObject* obj);

// The holder's environment: the expression's own, or the viewed model's environment field.
SharedEnvironment expression_holder_environment(const ExpressionHolder& h);

// The other operand of the arithmetic operators, tried in this order: a
// number (anything float() accepts), a Variable, an Expression.
struct Operand {
    enum class Kind : uint8_t { Number, Variable, Expression, Other };
    Kind kind = Kind::Other;
    double number = 0.0;
    const VariableRef* var = nullptr;  // the Variable object's ref, read in place
    PyObject* obj = nullptr;  // the Expression object (borrowed reference)
};
Operand classify_operand_slow(PyObject* o);
inline Operand classify_operand(PyObject* o) {
    Operand op;
    if (PyFloat_CheckExact(o)) {
        op.kind = Operand::Kind::Number;
        op.number = PyFloat_AS_DOUBLE(o);
        return op;
    }
    PyTypeObject* t = Py_TYPE(o);
    if (t == type_object_or_panic(ClassId::Variable) && !exclusively_borrowed(reinterpret_cast<CellBase*>(o))) {
        op.kind = Operand::Kind::Variable;
        op.var = &*value_of<VariableBox>(o);
        return op;
    }
    if (t == type_object_or_panic(ClassId::Expression)) {
        op.kind = Operand::Kind::Expression;
        op.obj = o;
        return op;
    }
    return classify_operand_slow(o);
}
// An object of the (final) Expression class: what classify_operand calls an
// Expression before any other check.
inline bool is_expression_object(PyObject* o) { return Py_TYPE(o) == type_object_or_panic(ClassId::Expression); }
// A value that float() accepts, or none (any failure is cleared, except an
// interruption, left set for unsupported_operand to raise).
std::optional<double> number_operand(PyObject* o);
Error unsupported_operand();

// --- shared by the Expression files (py_expr, py_expr_ops, py_expr_terms, py_quicksum)

VariableBox box_variable(const SharedEnvironment& env, VarId id);
Result<PyRef> create_expression_iterator(std::vector<ExpressionItem> items, SharedEnvironment env);

// The operator slots of Expression (+ - * and the in-place forms are ready
// slot functions).
PyObject* expression_add_slot(PyObject* a, PyObject* b);
PyObject* expression_sub_slot(PyObject* a, PyObject* b);
PyObject* expression_mul_slot(PyObject* a, PyObject* b);
Result<PyRef> expression_pow_slot(PyObject* a, PyObject* b, PyObject* c);
Result<PyRef> expression_neg(PyObject* self);
PyObject* expression_iadd(PyObject* self, PyObject* other);
PyObject* expression_isub(PyObject* self, PyObject* other);
PyObject* expression_imul(PyObject* self, PyObject* other);
enum class BinOp : uint8_t { Add, Sub, Mul };

// A holder's destruction: an owned expression's inline, a view's out of line.
void destroy_expression_view(ExpressionHolder& h);
inline void destroy_expression_holder(ExpressionHolder& h) {
    if (Expression* e = std::get_if<Expression>(&h)) [[likely]]
        std::destroy_at(e);
    else
        destroy_expression_view(h);
}

// Operators make and drop one object per call. The class is final, so
// every object is of its exact type.
inline ObjectPool<ExpressionHolder, &destroy_expression_holder> g_expression_pool;

// Memory for a new Expression object; nullptr with the error set.
inline PyObject* alloc_expression() { return g_expression_pool.alloc(type_object_or_panic(ClassId::Expression)); }

// A new Expression object whose value is made from args, then handed to
// fill (which may return an error: the object is then dropped).
template <class Fill, class... A>
[[gnu::always_inline]] inline Result<PyRef> create_filled_object(Fill&& fill, A&&... args) {
    PyObject* o = alloc_expression();
    if (!o) [[unlikely]] {
        if (PyErr_Occurred()) return fetch_pyerr();
        return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    }
    auto* h = new (&value_of<ExpressionHolder>(o))
        ExpressionHolder(std::in_place_index<0>, std::forward<A>(args)...);
    PyRef obj = PyRef::steal(o);  // released, with its value, should the fill fail or throw
    if constexpr (std::is_void_v<decltype(fill(std::get<0>(*h)))>) {
        fill(*std::get_if<0>(h));
    } else {
        MV_TRY(fill(*std::get_if<0>(h)));
    }
    return obj;
}

// Expression objects built in place: k + c * x; c * u + d * v; c * u * v.
inline Result<PyRef> create_single_term_object(const SharedEnvironment& env, VarId x, double c, double k) {
    return create_filled_object([](Expression&) {}, env, k, Expression::SingleTerm{x, c});
}
inline Result<PyRef> create_two_term_object(const SharedEnvironment& env, VarId u, VarId v, double c, double d) {
    return create_filled_object([&](Expression& e) { set_two_terms(e, u, v, c, d); }, env, 0.0);
}
inline Result<PyRef> create_product_object(const SharedEnvironment& env, VarId u, VarId v, double c) {
    return create_filled_object([&](Expression& e) { set_product_term(e, u, v, c); }, env, 0.0);
}

// e + k, e - k or e * k (as add_number, subtract_number, scale_expression),
// and e + c * x (as add_variable_to_expression), built in place.
inline Result<PyRef> create_number_result_object(const Expression& e, double k, BinOp op) {
    return create_filled_object(
        [&](Expression& r) {
            switch (op) {
                case BinOp::Add: add_assign_number(r, k); return;
                case BinOp::Sub: subtract_assign_number(r, k); return;
                case BinOp::Mul: break;
            }
            scale_expression_in_place(r, k);
        },
        e);
}
inline Result<PyRef> create_variable_sum_object(const Expression& e, const VariableRef& x, double c) {
    return create_filled_object([&](Expression& r) { return set_variable_sum(r, e, x, c); }, e.env, e.offset);
}
// e * x (as multiply_expression_by_variable), built in place.
inline Result<PyRef> create_variable_product_object(const Expression& e, const VariableRef& x) {
    return create_filled_object([&](Expression& r) { return set_variable_product(r, e, x); }, e.env, 0.0);
}
// The body of the in-place operators on a holder; self_obj is the left
// object (nullptr when the holder is no Python object's).
Result<void> apply_in_place(ExpressionHolder& h, PyObject* other, PyObject* self_obj, BinOp op);

}  // namespace mv::py
