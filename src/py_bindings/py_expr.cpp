// Expression: construction, queries, texts, operators, term access,
// substitution, separation, equality and quicksum.
#include "py_bindings/py_expr.hpp"

#include <algorithm>
#include <deque>
#include <string>

#include "core/environment/active.hpp"
#include "core/expression/expr_writer.hpp"
#include "core/model/model.hpp"
#include "py_bindings/module.hpp"
#include "py_bindings/py_compare.hpp"
#include "py_bindings/py_env.hpp"

namespace mv::py {

namespace {

ExpressionHolder copy_holder(const ExpressionHolder& h) { return h; }

PyTypeObject* expression_type() { return type_object_or_panic(ClassId::Expression); }

Error unsupported_operand() { return err::type_error("unsupported type for operation"); }

VariableBox box(const SharedEnvironment& env, VarId id) { return std::make_shared<const VariableRef>(VariableRef{env, id}); }

Result<PyRef> new_variable(const SharedEnvironment& env, VarId id) { return create_variable_object(box(env, id)); }

// ---------------------------------------------------------------------------
// Constructor and const

const ArgSpec expression_new_spec{"Expression", "__new__", {"env"}, 0};
Result<PyRef> expression_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    MV_TRY(parse_tuple_args(expression_new_spec, args, kwargs, a));
    auto env_arg = MV_TRY(extract_optional_environment_mut_arg(a[0], "env"));
    return call_guarded([&]() -> Result<PyRef> {
        SharedEnvironment env = env_arg ? **env_arg : MV_TRY(active_environment_for_expression());
        return create_object_of_type(type, ExpressionHolder(Expression(std::move(env))));
    });
}

const ArgSpec expression_const_spec{"Expression", "const", {"val", "env"}, 1};
Result<PyRef> expression_const(PyObject*, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(expression_const_spec, args, a));
    double val = MV_TRY(label(extract_f64(a[0]), "val"));
    auto env_arg = MV_TRY(extract_optional_environment_mut_arg(a[1], "env"));
    return call_guarded([&]() -> Result<PyRef> {
        SharedEnvironment env = env_arg ? **env_arg : MV_TRY(active_environment_for_constant());
        return create_expression_object(Expression(std::move(env), val));
    });
}

// ---------------------------------------------------------------------------
// Queries

template <class F>
Result<PyRef> query(PyObject* self, F&& f) {
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return read_view(*me, f); });
}

Result<PyRef> expression_environment(PyObject* self) {
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_environment_object(expression_holder_environment(*me)); });
}

Result<PyRef> expression_num_variables(PyObject* self) {
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py_uint(e.num_variables); });
}

const ArgSpec expression_degree_m_spec{"Expression", "degree", {}, 0};
Result<PyRef> expression_degree_m(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_degree_m_spec, args, nullptr));
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py_uint(expression_degree(e)); });
}

const ArgSpec expression_is_constant_m_spec{"Expression", "is_constant", {}, 0};
Result<PyRef> expression_is_constant_m(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_is_constant_m_spec, args, nullptr));
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py_bool(expression_is_constant(e)); });
}

const ArgSpec expression_has_quadratic_spec{"Expression", "has_quadratic", {}, 0};
Result<PyRef> expression_has_quadratic(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_has_quadratic_spec, args, nullptr));
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py_bool(e.quadratic.has_value()); });
}

const ArgSpec expression_has_higher_order_spec{"Expression", "has_higher_order", {}, 0};
Result<PyRef> expression_has_higher_order(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_has_higher_order_spec, args, nullptr));
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py_bool(e.higher_order.has_value()); });
}

const ArgSpec expression_get_offset_spec{"Expression", "get_offset", {}, 0};
Result<PyRef> expression_get_offset(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_get_offset_spec, args, nullptr));
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py(e.offset); });
}

const ArgSpec expression_variables_spec{"Expression", "variables", {}, 0};
Result<PyRef> expression_variables(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_variables_spec, args, nullptr));
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<uint32_t> ids = read_view(*me, [](const Expression& e) { return e.active.ids(); });
        SharedEnvironment env = expression_holder_environment(*me);
        std::vector<VariableBox> vars;
        vars.reserve(ids.size());
        for (uint32_t id : ids) vars.push_back(box(env, id));
        return variables_to_list(std::move(vars));
    });
}

Result<PyRef> expression_str(PyObject* self) {
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py(expression_to_string(e)); });
}

Result<PyRef> expression_repr(PyObject* self) {
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py(fmt_expression_debug(e, dbg::kPretty)); });
}

// ---------------------------------------------------------------------------
// Term access

struct IteratorValue {
    std::vector<ExpressionItem> items;
    SharedEnvironment env;
    uint64_t position = 0;
};

struct QuadraticValue {
    VariableBox a;
    VariableBox b;
};

const ArgSpec expression_items_m_spec{"Expression", "items", {}, 0};
Result<PyRef> expression_items_m(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_items_m_spec, args, nullptr));
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        IteratorValue it;
        it.items = read_view(*me, [](const Expression& e) { return expression_items(e); });
        it.env = expression_holder_environment(*me);
        return create_object(ClassId::ExpressionIterator, std::move(it));
    });
}

Result<PyRef> variable_list(const SharedEnvironment& env, const std::vector<VarId>& ids) {
    return build_list(ids.size(), [&](size_t i) { return new_variable(env, ids[i]); });
}

// linear_items, quadratic_items and higher_order_items: the part's non-zero
// terms as (variable, ..., coefficient) tuples, or (variables, coefficient)
// for the higher-order part.
template <ExpressionPart Part>
Result<PyRef> part_items(PyObject* self, Args args, const ArgSpec& spec) {
    MV_TRY(parse_args(spec, args, nullptr));
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<ExpressionItem> terms = read_view(*me, [](const Expression& e) { return expression_part_items(e, Part); });
        SharedEnvironment env = expression_holder_environment(*me);
        return build_list(terms.size(), [&](size_t i) -> Result<PyRef> {
            const ExpressionItem& t = terms[i];
            PyRef c = to_py(t.coef);
            if constexpr (Part == ExpressionPart::HigherOrder) {
                PyRef vars = MV_TRY(variable_list(env, t.ids));
                return build_tuple({vars.get(), c.get()});
            } else if constexpr (Part == ExpressionPart::Quadratic) {
                PyRef u = MV_TRY(new_variable(env, t.ids[0]));
                PyRef v = MV_TRY(new_variable(env, t.ids[1]));
                return build_tuple({u.get(), v.get(), c.get()});
            } else {
                PyRef v = MV_TRY(new_variable(env, t.ids[0]));
                return build_tuple({v.get(), c.get()});
            }
        });
    });
}

const ArgSpec expression_linear_items_spec{"Expression", "linear_items", {}, 0};
Result<PyRef> expression_linear_items(PyObject* self, Args args) {
    return part_items<ExpressionPart::Linear>(self, args, expression_linear_items_spec);
}
const ArgSpec expression_quadratic_items_spec{"Expression", "quadratic_items", {}, 0};
Result<PyRef> expression_quadratic_items(PyObject* self, Args args) {
    return part_items<ExpressionPart::Quadratic>(self, args, expression_quadratic_items_spec);
}
const ArgSpec expression_higher_order_items_spec{"Expression", "higher_order_items", {}, 0};
Result<PyRef> expression_higher_order_items(PyObject* self, Args args) {
    return part_items<ExpressionPart::HigherOrder>(self, args, expression_higher_order_items_spec);
}

const ArgSpec expression_get_linear_spec{"Expression", "get_linear", {"variable"}, 1};
Result<PyRef> expression_get_linear(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(expression_get_linear_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto var = MV_TRY(label(extract_variable_ref(a[0]), "variable"));
    return call_guarded([&]() -> Result<PyRef> {
        VarId id = (*var)->id;
        return to_py(read_view(*me, [&](const Expression& e) { return linear_coefficient(e.linear, id); }));
    });
}

const ArgSpec expression_get_quadratic_spec{"Expression", "get_quadratic", {"u", "v"}, 2};
Result<PyRef> expression_get_quadratic(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(expression_get_quadratic_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto u = MV_TRY(label(extract_variable_ref(a[0]), "u"));
    auto v = MV_TRY(label(extract_variable_ref(a[1]), "v"));
    return call_guarded([&]() -> Result<PyRef> {
        VarId iu = (*u)->id, iv = (*v)->id;
        return to_py(read_view(*me, [&](const Expression& e) {
            return e.quadratic ? quadratic_coefficient(*e.quadratic, iu, iv) : 0.0;
        }));
    });
}

const ArgSpec expression_get_higher_order_spec{"Expression", "get_higher_order", {"variables"}, 1};
Result<PyRef> expression_get_higher_order(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(expression_get_higher_order_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto vars = MV_TRY(label(extract_list<VariableBox>(a[0], extract_variable_value), "variables"));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<VarId> key;
        key.reserve(vars.size());
        for (const auto& v : vars) key.push_back(v->id);
        std::sort(key.begin(), key.end());
        return to_py(read_view(*me, [&](const Expression& e) {
            if (!e.higher_order) return 0.0;
            const double* c = e.higher_order->find(key);
            return c ? *c : 0.0;
        }));
    });
}

// ---------------------------------------------------------------------------
// Substitution, separation, equality, batch copy

// The refusal of a replacement that is neither an Expression nor a Variable:
// one line per variant with the failure of its extraction.
Error replacement_error(PyObject* obj) {
    return variant_choice_error("Replacement", {{"Expr", extract_expression_ref(obj).error()},
                                                {"Var", extract_variable_ref(obj).error()}});
}

const ArgSpec expression_substitute_spec{"Expression", "substitute", {"target", "replacement"}, 2};
Result<PyRef> expression_substitute(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(expression_substitute_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto target = MV_TRY(label(extract_variable_ref(a[0]), "target"));
    std::optional<ExpressionHolder> rep_expr;
    VariableBox rep_var;
    if (auto r = extract_expression_value(a[1]); r.ok()) {
        rep_expr = std::move(r).value();
    } else if (auto v = extract_variable_value(a[1]); v.ok()) {
        rep_var = std::move(v).value();
    } else {
        return label_argument_error(replacement_error(a[1]), "replacement");
    }
    return call_guarded([&]() -> Result<PyRef> {
        ExpressionHolder rep = rep_expr ? std::move(*rep_expr)
                                        : ExpressionHolder(expression_from_variable(rep_var->env, rep_var->id, 1.0));
        Expression out = MV_TRY(read_view_pair(*me, rep, [&](const Expression& e, const Expression& r) {
            return substitute_variable(e, **target, r);
        }));
        return create_expression_object(std::move(out));
    });
}

const ArgSpec expression_separate_spec{"Expression", "separate", {"variables"}, 1};
Result<PyRef> expression_separate(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(expression_separate_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto vars = MV_TRY(label(extract_list<VariableBox>(a[0], extract_variable_value), "variables"));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<VariableRef> refs;
        refs.reserve(vars.size());
        for (const auto& v : vars) refs.push_back(*v);
        auto parts = MV_TRY(read_view(*me, [&](const Expression& e) { return separate_expression(e, refs); }));
        PyRef w = MV_TRY(create_expression_object(std::move(parts.first)));
        PyRef o = MV_TRY(create_expression_object(std::move(parts.second)));
        return build_tuple({w.get(), o.get()});
    });
}

const ArgSpec expression_is_equal_spec{"Expression", "is_equal", {"other"}, 1};
const ArgSpec expression_equal_contents_spec{"Expression", "equal_contents", {"other"}, 1};

template <bool (*Test)(const Expression&, const Expression&)>
Result<PyRef> compare_method(PyObject* self, Args args, const ArgSpec& spec) {
    PyObject* a[1];
    MV_TRY(parse_args(spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto other = MV_TRY(label(extract_expression_ref(a[0]), "other"));
    return call_guarded([&]() -> Result<PyRef> {
        const auto* v1 = viewed_model(*me);
        const auto* v2 = viewed_model(*other);
        if (v1 && v2 && v1->same(*v2)) return to_py_bool(true);
        return to_py_bool(read_view_pair(*me, *other, [](const Expression& x, const Expression& y) { return Test(x, y); }));
    });
}

Result<PyRef> expression_is_equal(PyObject* self, Args args) {
    return compare_method<expressions_equal>(self, args, expression_is_equal_spec);
}
Result<PyRef> expression_equal_contents(PyObject* self, Args args) {
    return compare_method<expressions_equal_contents>(self, args, expression_equal_contents_spec);
}

const ArgSpec expression_deep_clone_many_spec{"Expression", "deep_clone_many", {"py_exprs"}, 1};
Result<PyRef> expression_deep_clone_many(PyObject*, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(expression_deep_clone_many_spec, args, a));
    auto holders = MV_TRY(label(extract_list<ExpressionHolder>(a[0], extract_expression_value), "py_exprs"));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<Expression> copies;
        copies.reserve(holders.size());
        for (const auto& h : holders)
            if (viewed_model(h)) copies.push_back(clone_view(h));
        std::vector<const Expression*> refs;
        refs.reserve(holders.size());
        size_t next = 0;
        for (const auto& h : holders) {
            if (const Expression* e = std::get_if<Expression>(&h))
                refs.push_back(e);
            else
                refs.push_back(&copies[next++]);
        }
        auto out = deep_clone_expressions(refs);
        if (!out) return err::model_env_mismatch();
        return build_list(out->size(), [&](size_t i) { return create_expression_object(std::move((*out)[i])); });
    });
}

// ---------------------------------------------------------------------------
// Operators

enum class BinOp : uint8_t { Add, Sub, Mul };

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

std::optional<int64_t> integer_operand(PyObject* o) {
    auto v = extract_i64(o);
    if (!v.ok()) return std::nullopt;
    return v.value();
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
        if (const Expression* e = std::get_if<Expression>(&h)) return create_expression_object(power_expression(*e, k));
        if (k == 0) return create_expression_object(Expression(expression_holder_environment(h), 1.0));
        // A view's objective is copied first: a power too large for memory
        // must not unwind through the model's lock (that would poison it).
        return create_expression_object(power_expression(clone_view(h), k));
    });
}

Result<PyRef> expression_neg(PyObject* self) {
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        return create_expression_object(read_view(*me, [](const Expression& e) { return negate_expression(e); }));
    });
}

Result<void> assign_expression(Expression& e, const Expression& f, BinOp op) {
    switch (op) {
        case BinOp::Add: return add_assign_expression(e, f);
        case BinOp::Sub: return subtract_assign_expression(e, f);
        case BinOp::Mul: break;
    }
    return multiply_assign_expression(e, f);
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

// ---------------------------------------------------------------------------
// Iterator and match classes

Result<PyRef> iterator_iter(PyObject* self) {
    MV_TRY(borrow_ref<IteratorValue>(self, ClassId::ExpressionIterator));
    return PyRef::borrow(self);
}

Result<PyRef> iterator_next(PyObject* self) {
    auto me = MV_TRY(borrow_mut<IteratorValue>(self, ClassId::ExpressionIterator));
    return call_guarded([&]() -> Result<PyRef> {
        uint64_t p = me->position++;
        if (p >= me->items.size()) return PyRef();  // end: no exception set
        const ExpressionItem& item = me->items[p];
        const auto& ids = item.ids;
        PyRef term;
        if (ids.empty()) {
            term = MV_TRY(create_object(ClassId::Constant, Empty{}));
        } else if (ids.size() == 1) {
            term = MV_TRY(create_object(ClassId::Linear, box(me->env, ids[0])));
        } else if (ids.size() == 2) {
            term = MV_TRY(create_object(ClassId::Quadratic, QuadraticValue{box(me->env, ids[0]), box(me->env, ids[1])}));
        } else {
            std::vector<VariableBox> vars;
            vars.reserve(ids.size());
            for (VarId id : ids) vars.push_back(box(me->env, id));
            term = MV_TRY(create_object(ClassId::HigherOrder, std::move(vars)));
        }
        PyRef c = to_py(item.coef);
        return build_tuple({term.get(), c.get()});
    });
}

Result<std::string> names_text(const std::vector<VariableBox>& vars) {
    std::string out;
    for (size_t i = 0; i < vars.size(); ++i) {
        std::optional<std::string> n = variable_name_by_ref(*vars[i]);
        if (!n) return err::variable_not_existing();
        if (i) out += ", ";
        out += *n;
    }
    return out;
}

Result<PyRef> constant_str(PyObject* self) {
    MV_TRY(borrow_ref<Empty>(self, ClassId::Constant));
    return call_guarded([&]() -> Result<PyRef> { return to_py("Constant()"); });
}

Result<PyRef> linear_var(PyObject* self) {
    auto me = MV_TRY(borrow_ref<VariableBox>(self, ClassId::Linear));
    return call_guarded([&]() -> Result<PyRef> { return create_variable_object(*me); });
}

Result<PyRef> linear_str(PyObject* self) {
    auto me = MV_TRY(borrow_ref<VariableBox>(self, ClassId::Linear));
    return call_guarded([&]() -> Result<PyRef> { return to_py("Linear(" + MV_TRY(names_text({*me})) + ")"); });
}

Result<PyRef> quadratic_var_a(PyObject* self) {
    auto me = MV_TRY(borrow_ref<QuadraticValue>(self, ClassId::Quadratic));
    return call_guarded([&]() -> Result<PyRef> { return create_variable_object(me->a); });
}

Result<PyRef> quadratic_var_b(PyObject* self) {
    auto me = MV_TRY(borrow_ref<QuadraticValue>(self, ClassId::Quadratic));
    return call_guarded([&]() -> Result<PyRef> { return create_variable_object(me->b); });
}

Result<PyRef> quadratic_str(PyObject* self) {
    auto me = MV_TRY(borrow_ref<QuadraticValue>(self, ClassId::Quadratic));
    return call_guarded([&]() -> Result<PyRef> { return to_py("Quadratic(" + MV_TRY(names_text({me->a, me->b})) + ")"); });
}

Result<PyRef> higher_order_vars(PyObject* self) {
    auto me = MV_TRY(borrow_ref<std::vector<VariableBox>>(self, ClassId::HigherOrder));
    return call_guarded([&]() -> Result<PyRef> { return variables_to_list(*me); });
}

Result<PyRef> higher_order_str(PyObject* self) {
    auto me = MV_TRY(borrow_ref<std::vector<VariableBox>>(self, ClassId::HigherOrder));
    return call_guarded([&]() -> Result<PyRef> { return to_py("HigherOrder(" + MV_TRY(names_text(*me)) + ")"); });
}

Result<PyRef> match_args(std::initializer_list<const char*> names) {
    PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t.get(), i++, to_py(n).release());
    return t;
}

// ---------------------------------------------------------------------------
// quicksum

// The drained items, and the exception the iterator raised after them.
// Nothing after the first exception is ever looked at (the scan and the
// additions both stop there), so draining stops at it.
struct Drained {
    std::vector<PyRef> items;
    std::optional<Error> error;
};

Drained collect_quicksum_operands(PyObject* iter, Py_ssize_t hint) {
    Drained d;
    if (hint > 0) d.items.reserve(static_cast<size_t>(hint));
    while (PyObject* raw = PyIter_Next(iter)) d.items.push_back(PyRef::steal(raw));
    if (PyErr_Occurred()) d.error = fetch_pyerr();
    return d;
}

// Adds one item into an owned accumulator.
Result<void> accumulate(ExpressionAccumulator& acc, PyObject* item) {
    Operand o = classify_operand(item);
    switch (o.kind) {
        case Operand::Kind::Number:
            acc.add_constant(o.number);
            return {};
        case Operand::Kind::Variable: return acc.add_variable(*o.var, 1.0);
        case Operand::Kind::Expression: {
            auto f = MV_TRY(borrow_expression_operand(o.obj));
            return read_view(*f, [&](const Expression& e) { return acc.add_expression(e); });
        }
        case Operand::Kind::Other: break;
    }
    return unsupported_operand();
}

// A model's objective as the accumulator: every item is drained first, then
// added in place, the model locked for each addition.
Result<PyRef> quicksum_into_view(ExpressionHolder acc, PyObject* iterable, PyObject* iter) {
    Py_ssize_t hint = PyObject_LengthHint(iterable, 0);
    if (hint < 0) {
        PyErr_Clear();
        hint = 0;
    }
    Drained drained = collect_quicksum_operands(iter, hint);
    for (const PyRef& item : drained.items) {
        MV_TRY(call_guarded([&]() -> Result<PyRef> {
            MV_TRY(apply_in_place(acc, item.get(), nullptr, BinOp::Add));
            return PyRef();
        }));
    }
    if (drained.error) return *drained.error;
    return create_expression_holder_object(std::move(acc));
}

// An item whose value nothing else can change before the iterator ends: a
// plain number, a Variable (an immutable handle), or an object only this call
// holds that is not a view of a model's objective.
bool settled_item(PyObject* o) {
    if (PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o)) return true;
    if (Py_TYPE(o) == type_object_or_panic(ClassId::Variable)) return true;
    if (Py_REFCNT(o) != 1) return false;
    if (!is_instance(o, ClassId::Expression)) return true;
    auto e = extract_expression_ref(o);
    return e.ok() && viewed_model(*e.value()) == nullptr;
}

// An owned accumulator: the items are added as the iterator yields them, so
// each is released at once, with the outcome of draining everything first and
// then adding. An item whose value could still change while the iterator
// runs (one the generator or a container still holds, or a view) is kept, and
// so is every later one, until it has settled or the iterator has ended;
// they are added in order. After a failure the iterator is still drained to
// its end (or its first exception) before the failure is raised. Without an
// environment to start from, the accumulator is placed in the first
// environment met; the last one met decides, as the scan would, which failure
// is raised.
Result<PyRef> quicksum_streaming(std::optional<Expression> acc, PyObject* iter) {
    const bool infer = !acc.has_value();
    std::optional<Panic> scan_panic;
    std::optional<Error> failure;
    std::optional<Error> iter_error;
    size_t index = 0, fail_index = 0, first_env_index = 0;
    bool any_env = false;
    SharedEnvironment first_env, last_env;
    double pending = 0.0;  // numbers met before the accumulator exists
    std::deque<std::pair<size_t, PyRef>> kept;  // items not added yet, in order

    // The environment an item gives the scan (none for other items).
    auto item_env = [&](PyObject* o) -> std::optional<SharedEnvironment> {
        if (is_instance(o, ClassId::Variable)) {
            auto v = extract_variable_ref(o);
            if (v.ok()) return (*v.value())->env;
        } else if (is_instance(o, ClassId::Expression)) {
            auto e = extract_expression_ref(o);
            if (e.ok()) {
                try {
                    return expression_holder_environment(*e.value());
                } catch (const Panic& p) {
                    scan_panic = p;
                    throw;
                }
            }
        }
        return std::nullopt;
    };

    Result<PyRef> r = call_guarded([&]() -> Result<PyRef> {
        std::optional<ExpressionAccumulator> sum;
        if (acc) sum.emplace(*acc);
        auto add = [&](size_t at, PyObject* o) {
            if (failure) return;
            if (infer && !sum && any_env && at == first_env_index) {
                acc.emplace(first_env, pending);
                sum.emplace(*acc);
            }
            if (!sum) {
                Operand op = classify_operand(o);
                if (op.kind == Operand::Kind::Number) {
                    pending += op.number;
                    return;
                }
                failure = unsupported_operand();
                fail_index = at;
                return;
            }
            Result<void> added = accumulate(*sum, o);
            if (!added.ok()) {
                failure = std::move(added).error();
                fail_index = at;
            }
        };
        for (;; ++index) {
            PyObject* raw = PyIter_Next(iter);
            if (!raw) break;
            PyRef item = PyRef::steal(raw);
            PyObject* o = item.get();
            if (infer) {
                if (auto env = item_env(o)) {
                    if (!any_env) {
                        any_env = true;
                        first_env_index = index;
                        first_env = *env;
                    }
                    last_env = std::move(*env);
                }
            }
            if (failure) continue;
            if (kept.empty() && settled_item(o)) {
                add(index, o);
                continue;
            }
            kept.emplace_back(index, std::move(item));
            while (!kept.empty() && settled_item(kept.front().second.get())) {
                add(kept.front().first, kept.front().second.get());
                kept.pop_front();
            }
        }
        if (PyErr_Occurred()) iter_error = fetch_pyerr();
        for (auto& [at, item] : kept) add(at, item.get());
        kept.clear();
        if (sum && !failure && !iter_error) sum->finish();
        return PyRef();
    });
    if (scan_panic) throw *scan_panic;
    MV_TRY(std::move(r));

    if (infer) {
        if (iter_error) return *iter_error;
        if (!any_env) return err::start_cannot_be_inferred();
        if (failure) {
            if (first_env_index < fail_index && !same_env_id(last_env, acc->env))
                return err::variables_from_different_envs();
            return *failure;
        }
    } else {
        if (failure) return *failure;
        if (iter_error) return *iter_error;
    }
    return create_expression_object(std::move(*acc));
}

const ArgSpec quicksum_spec{nullptr, "quicksum", {"iterable", "start"}, 1};
Result<PyRef> quicksum_body(PyObject*, Args args) {
    const ArgSpec& spec = quicksum_spec;
    PyObject* a[2];
    MV_TRY(parse_args(spec, args, a));
    std::optional<ExpressionHolder> start;
    if (a[1] && a[1] != Py_None) start = MV_TRY(label(extract_expression_value(a[1]), "start"));
    PyRef iter = PyRef::steal(PyObject_GetIter(a[0]));
    if (!iter) return fetch_pyerr();
    if (start && viewed_model(*start)) return quicksum_into_view(std::move(*start), a[0], iter.get());
    std::optional<Expression> acc;
    if (start) {
        acc = std::move(std::get<Expression>(*start));
    } else if (std::optional<SharedEnvironment> env = try_active_environment()) {
        acc.emplace(std::move(*env));
    }
    return quicksum_streaming(std::move(acc), iter.get());
}

PyMethodDef g_quicksum_def = function<quicksum_body>(quicksum_spec);
FunctionRegistration g_quicksum_reg(&g_quicksum_def);

// ---------------------------------------------------------------------------
// Registration

constexpr const char* kConstDoc = "An expression holding only the constant `val`.";
constexpr const char* kDegreeDoc = "The degree of the expression.";
constexpr const char* kIsConstantDoc = "Whether the expression holds no terms.";
constexpr const char* kHasQuadraticDoc = "Whether the expression has a quadratic part.";
constexpr const char* kHasHigherOrderDoc = "Whether the expression has a higher-order part.";
constexpr const char* kGetOffsetDoc = "The constant term of the expression.";
constexpr const char* kVariablesDoc = "The variables marked active in the expression.";
constexpr const char* kItemsDoc = "Iterate over the single components of an expression.";
constexpr const char* kLinearItemsDoc = "Get all linear components.";
constexpr const char* kQuadraticItemsDoc = "Get all quadratic components.";
constexpr const char* kHigherOrderItemsDoc = "Get all higher-order components.";
constexpr const char* kGetLinearDoc = "Get the coefficient of a linear term for a given variable.";
constexpr const char* kGetQuadraticDoc = "Get the coefficient for a quadratic term (u * v).";
constexpr const char* kGetHigherOrderDoc = "Get the coefficient for a higher-order term (degree \xe2\x89\xa5 3).";
constexpr const char* kSubstituteDoc = "Substitute every occurrence of a variable in an expression with another expression.";
constexpr const char* kSeparateDoc =
    "Separates expression into two expressions based on presence of variables.\n\n"
    "Returns\n-------\ntuple[Expression, Expression]\n    (contains, does not contain)";
constexpr const char* kIsEqualDoc = "Compare two expressions for equality.";

ClassMembers expression_members() {
    ClassMembers m = ClassMembers::of<ExpressionHolder>();
    m.methods = {
        static_method<expression_const>(expression_const_spec, kConstDoc),
        method<expression_degree_m>(expression_degree_m_spec, kDegreeDoc),
        method<expression_is_constant_m>(expression_is_constant_m_spec, kIsConstantDoc),
        method<expression_has_quadratic>(expression_has_quadratic_spec, kHasQuadraticDoc),
        method<expression_has_higher_order>(expression_has_higher_order_spec, kHasHigherOrderDoc),
        method<expression_get_offset>(expression_get_offset_spec, kGetOffsetDoc),
        method<expression_variables>(expression_variables_spec, kVariablesDoc),
        method<expression_items_m>(expression_items_m_spec, kItemsDoc),
        method<expression_linear_items>(expression_linear_items_spec, kLinearItemsDoc),
        method<expression_quadratic_items>(expression_quadratic_items_spec, kQuadraticItemsDoc),
        method<expression_higher_order_items>(expression_higher_order_items_spec, kHigherOrderItemsDoc),
        method<expression_get_linear>(expression_get_linear_spec, kGetLinearDoc),
        method<expression_get_quadratic>(expression_get_quadratic_spec, kGetQuadraticDoc),
        method<expression_get_higher_order>(expression_get_higher_order_spec, kGetHigherOrderDoc),
        method<expression_substitute>(expression_substitute_spec, kSubstituteDoc),
        method<expression_separate>(expression_separate_spec, kSeparateDoc),
        method<expression_is_equal>(expression_is_equal_spec, kIsEqualDoc),
        method<expression_equal_contents>(expression_equal_contents_spec),
        static_method<expression_deep_clone_many>(expression_deep_clone_many_spec),
    };
    m.getsets = {getter<expression_environment>("environment"), getter<expression_num_variables>("num_variables")};
    m.slots = {
        slot<Py_tp_new, expression_new>(),
        slot<Py_tp_str, expression_str>(),
        slot<Py_tp_repr, expression_repr>(),
        slot<Py_tp_richcompare, expression_richcompare>(),
        slot<Py_nb_add, expression_add_slot>(),
        slot<Py_nb_subtract, expression_sub_slot>(),
        slot<Py_nb_multiply, expression_mul_slot>(),
        slot<Py_nb_power, expression_pow_slot>(),
        slot<Py_nb_negative, expression_neg>(),
        slot<Py_nb_inplace_add, expression_inplace<BinOp::Add>>(),
        slot<Py_nb_inplace_subtract, expression_inplace<BinOp::Sub>>(),
        slot<Py_nb_inplace_multiply, expression_inplace<BinOp::Mul>>(),
    };
    return m;
}

ClassMembers iterator_members() {
    ClassMembers m = ClassMembers::of<IteratorValue>();
    m.slots = {
        slot<Py_tp_iter, iterator_iter>(),
        slot<Py_tp_iternext, iterator_next>(),
    };
    return m;
}

ClassMembers constant_members() {
    ClassMembers m = ClassMembers::of<Empty>();
    m.slots = {slot<Py_tp_str, constant_str>()};
    return m;
}

ClassMembers linear_members() {
    ClassMembers m = ClassMembers::of<VariableBox>();
    m.getsets = {getter<linear_var>("var")};
    m.slots = {slot<Py_tp_str, linear_str>()};
    m.class_attrs = {{"__match_args__", [] { return match_args({"var"}); }}};
    return m;
}

ClassMembers quadratic_members() {
    ClassMembers m = ClassMembers::of<QuadraticValue>();
    m.getsets = {getter<quadratic_var_a>("var_a"), getter<quadratic_var_b>("var_b")};
    m.slots = {slot<Py_tp_str, quadratic_str>()};
    m.class_attrs = {{"__match_args__", [] { return match_args({"var_a", "var_b"}); }}};
    return m;
}

ClassMembers higher_order_members() {
    ClassMembers m = ClassMembers::of<std::vector<VariableBox>>();
    m.getsets = {getter<higher_order_vars>("vars")};
    m.slots = {slot<Py_tp_str, higher_order_str>()};
    m.class_attrs = {{"__match_args__", [] { return match_args({"vars"}); }}};
    return m;
}

// The example shared by the iterator and the term classes.
#define MV_ITEMS_EXAMPLE \
    "\n" \
    "\n" \
    "Examples\n" \
    "--------\n" \
    ">>> from morvane import Constant, Expression, HigherOrder, Linear, Quadratic\n" \
    ">>> for vars, bias in expr.items():\n" \
    "...     match vars:\n" \
    "...         case Constant():\n" \
    "...             print(\"constant\", bias)\n" \
    "...         case Linear(x):\n" \
    "...             print(x, bias)\n" \
    "...         case Quadratic(x, y):\n" \
    "...             print(x, y, bias)\n" \
    "...         case HigherOrder(ho):\n" \
    "...             print(ho, bias)"

ClassRegistration g_expression_reg(ClassId::Expression, {.constructor = &expression_new_spec, .doc = R"doc(Polynomial expression supporting symbolic arithmetic, constraint creation, and encoding.

An expression holds a constant offset and linear, quadratic and higher-order
terms over the variables of one environment.

Supported Arithmetic
--------------------
``+``, ``-``, ``*``, ``**`` and unary ``-`` with numbers, variables and
expressions.

Examples
--------
>>> import morvane as mv
>>> with mv.Environment():
...     x = mv.Variable("x")
...     e = 2 * x + 1)doc"}, expression_members);
ClassRegistration g_iterator_reg(ClassId::ExpressionIterator, {.doc = R"doc(Iterate over the single components of an expression.

Each step yields a pair of a term and its coefficient.)doc" MV_ITEMS_EXAMPLE}, iterator_members);
ClassRegistration g_constant_reg(ClassId::Constant, {.doc = R"doc(Convenience class to indicate the empty set of variables of an expression's
constant term when iterating over the expression's components.

The bias (the coefficient) of the term is not part of the object.)doc" MV_ITEMS_EXAMPLE}, constant_members);
ClassRegistration g_linear_reg(ClassId::Linear, {.doc = R"doc(Convenience class to indicate the variable of an expression's linear term when
iterating over the expression's components.

The bias (the coefficient) of the term is not part of the object.)doc" MV_ITEMS_EXAMPLE}, linear_members);
ClassRegistration g_quadratic_reg(ClassId::Quadratic, {.doc = R"doc(Convenience class to indicate the variables of an expression's quadratic term when
iterating over the expression's components.

The bias (the coefficient) of the term is not part of the object.)doc" MV_ITEMS_EXAMPLE}, quadratic_members);
ClassRegistration g_higher_order_reg(ClassId::HigherOrder, {.doc = R"doc(Convenience class to indicate the set of variables of an expression's higher-order
term when iterating over the expression's components.

The bias (the coefficient) of the term is not part of the object.)doc" MV_ITEMS_EXAMPLE}, higher_order_members);
#undef MV_ITEMS_EXAMPLE

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

Result<PyRef> create_expression_object(Expression e) {
    PyObject* o = alloc_instance(expression_type());
    if (!o) {
        if (PyErr_Occurred()) return fetch_pyerr();
        return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    }
    auto* c = static_cast<Cell<ExpressionHolder>*>(reinterpret_cast<CellBase*>(o));
    new (&c->value) ExpressionHolder(std::in_place_index<0>, std::move(e));
    return PyRef::steal(o);
}

Result<PyRef> create_expression_view_object(SharedModel m) {
    return create_object_of_type(expression_type(), ExpressionHolder(ExpressionView{std::move(m)}));
}

Result<PyRef> create_expression_holder_object(ExpressionHolder h) {
    return create_object_of_type(expression_type(), std::move(h));
}

Result<Borrow<ExpressionHolder>> borrow_expression_operand(PyObject* obj) {
    auto* c = static_cast<Cell<ExpressionHolder>*>(reinterpret_cast<CellBase*>(obj));
    MV_TRY(take_shared(c));
    return Borrow<ExpressionHolder>(c, false);
}

Result<Borrow<ExpressionHolder>> extract_expression_ref(PyObject* obj) {
    return borrow_ref<ExpressionHolder>(obj, ClassId::Expression);
}

Result<ExpressionHolder> extract_expression_value(PyObject* obj) {
    return extract_copy<ExpressionHolder>(obj, ClassId::Expression);
}

SharedEnvironment expression_holder_environment(const ExpressionHolder& h) {
    if (const Expression* e = std::get_if<Expression>(&h)) return e->env;
    return viewed_model(h)->try_lock()->environment;
}

std::optional<double> number_operand(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    PyTypeObject* t = Py_TYPE(o);
    if (!PyFloat_Check(o) && !PyLong_Check(o)) {
        PyNumberMethods* nb = t->tp_as_number;
        if (!nb || (!nb->nb_float && !nb->nb_index)) return std::nullopt;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

Operand classify_operand(PyObject* o) {
    Operand op;
    PyTypeObject* t = Py_TYPE(o);
    PyTypeObject* expr_t = expression_type();
    PyTypeObject* var_t = type_object_or_panic(ClassId::Variable);
    if (t != expr_t && t != var_t) {
        if (std::optional<double> k = number_operand(o)) {
            op.kind = Operand::Kind::Number;
            op.number = *k;
            return op;
        }
    }
    if (t == var_t || PyType_IsSubtype(t, var_t)) {
        auto v = extract_variable_value(o);
        if (v.ok()) {
            op.kind = Operand::Kind::Variable;
            op.var = std::move(v).value();
            return op;
        }
    }
    if (t == expr_t || PyType_IsSubtype(t, expr_t)) {
        op.kind = Operand::Kind::Expression;
        op.obj = o;
        return op;
    }
    return op;
}

}  // namespace mv::py
