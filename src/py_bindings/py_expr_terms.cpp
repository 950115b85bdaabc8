// ExpressionIterator and the match classes of its terms: Constant, Linear,
// Quadratic and HigherOrder.
#include <string>

#include "py_bindings/py_expr.hpp"

namespace mv::py {

namespace {

// State of one iteration. It owns its items, so the sequence is fixed when the iterator is
// created, and it keeps the environment that the items' variable ids refer to, which is needed to
// turn an id into a variable.
struct IteratorValue {
    std::vector<ExpressionItem> items;
    SharedEnvironment env;
    // Index of the item the next step will read. It also moves on past the end, so a finished
    // iterator stays finished.
    uint64_t position = 0;
};

// The two variables of a term of degree two, in the order of the item's ids. That order is what
// `Quadratic(x, y)` binds in a match.
struct QuadraticValue {
    VariableBox a;
    VariableBox b;
};

// An iterator returns itself, so a second `for` over the same object goes on where the first
// stopped and does not start again. The borrow serves only as a check of the type and the borrow
// state.
Result<PyRef> iterator_iter(PyObject* self) {
    MV_TRY(borrow_ref<IteratorValue>(self, ClassId::ExpressionIterator));
    return PyRef::borrow(self);
}

// Needs the exclusive borrow because each step changes the position. The result is a pair of term
// object and coefficient.
Result<PyRef> iterator_next(PyObject* self) {
    auto me = MV_TRY(borrow_mut<IteratorValue>(self, ClassId::ExpressionIterator));
    return call_guarded([&]() -> Result<PyRef> {
        // The position moves before the term is built, so an item whose object cannot be created
        // is passed over by the next call. With 3 items the calls see p = 0, 1, 2, and p = 3 ends
        // the iteration.
        uint64_t p = me->position++;
        if (p >= me->items.size()) return PyRef();  // end: no exception set
        const ExpressionItem& item = me->items[p];
        const auto& ids = item.ids;
        PyRef term;
        // The number of ids is the degree and picks the class: for 3xy + 2x + 5 the pairs are
        // (Quadratic, 3), (Linear, 2) and (Constant, 5), in whatever order the items lie. Three or
        // more ids give HigherOrder.
        if (ids.empty()) {
            term = MV_TRY(create_object(ClassId::Constant, Empty{}));
        } else if (ids.size() == 1) {
            term = MV_TRY(create_object(ClassId::Linear, box_variable(me->env, ids[0])));
        } else if (ids.size() == 2) {
            term = MV_TRY(create_object(ClassId::Quadratic, QuadraticValue{box_variable(me->env, ids[0]), box_variable(me->env, ids[1])}));
        } else {
            std::vector<VariableBox> vars;
            vars.reserve(ids.size());
            for (VarId id : ids) vars.push_back(box_variable(me->env, id));
            term = MV_TRY(create_object(ClassId::HigherOrder, std::move(vars)));
        }
        PyRef c = to_py(item.coef);
        // The tuple is built from raw pointers, so term and c must both stay alive until this call
        // has finished.
        return build_tuple({term.get(), c.get()});
    });
}

// Joins the names with ", " for the text forms below: x and y give "x, y", a single variable gives
// just its name, and an empty list gives an empty string.
Result<std::string> names_text(const std::vector<VariableBox>& vars) {
    std::string out;
    for (size_t i = 0; i < vars.size(); ++i) {
        std::optional<std::string> n = variable_name_by_ref(*vars[i]);
        // Names are looked up when the text is asked for and are not stored in the term. A
        // variable without a name to find makes the whole text fail, and the part already built is
        // dropped.
        if (!n) return err::variable_not_existing();
        if (i) out += ", ";
        out += *n;
    }
    return out;
}

// There is no value to read: the borrow only confirms the type, and the text is fixed.
Result<PyRef> constant_str(PyObject* self) {
    MV_TRY(borrow_ref<Empty>(self, ClassId::Constant));
    return call_guarded([&]() -> Result<PyRef> { return to_py("Constant()"); });
}

// The Variable object is made from the stored box at each access; the term itself keeps no Python
// object.
Result<PyRef> linear_var(PyObject* self) {
    auto me = MV_TRY(borrow_ref<VariableBox>(self, ClassId::Linear));
    return call_guarded([&]() -> Result<PyRef> { return create_variable_object(*me); });
}

// Wraps the single variable in a one-element list so that names_text serves it as well. A variable
// named x gives "Linear(x)".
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

// A new list is built at each access, so a caller who changes the list does not change the term.
Result<PyRef> higher_order_vars(PyObject* self) {
    auto me = MV_TRY(borrow_ref<std::vector<VariableBox>>(self, ClassId::HigherOrder));
    return call_guarded([&]() -> Result<PyRef> { return variables_to_list(*me); });
}

Result<PyRef> higher_order_str(PyObject* self) {
    auto me = MV_TRY(borrow_ref<std::vector<VariableBox>>(self, ClassId::HigherOrder));
    return call_guarded([&]() -> Result<PyRef> { return to_py("HigherOrder(" + MV_TRY(names_text(*me)) + ")"); });
}

// Builds the tuple for `__match_args__`. Its order decides which attribute a positional pattern
// reads: with {"var_a", "var_b"}, `Quadratic(x, y)` binds x to var_a and y to var_b, so the names
// must equal the getters' names.
Result<PyRef> match_args(std::initializer_list<const char*> names) {
    PyRef t = checked(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference, hence the release; keeping ownership here as well
    // would drop it twice.
    for (const char* n : names) PyTuple_SET_ITEM(t.get(), i++, to_py(n).release());
    return t;
}


// Both slots are needed: tp_iternext makes the object usable by next(), and tp_iter lets a `for`
// loop accept it directly.
ClassMembers iterator_members() {
    ClassMembers m = ClassMembers::of<IteratorValue>();
    m.slots = {
        slot<Py_tp_iter, iterator_iter>(),
        slot<Py_tp_iternext, iterator_next>(),
    };
    return m;
}

// Has no `__match_args__`, so the pattern is written `Constant()`; there is no attribute for a
// positional part to read.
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

// One positional name for the whole list: `HigherOrder(ho)` binds all variables to ho, however
// many there are, rather than one variable per position.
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


// Adjacent string literals join at compile time, so the class text and the macro's example form
// one docstring. The same holds for the four registrations below.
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

// Takes over the items and starts at position 0. env must be the environment the ids in items
// belong to, because iterator_next boxes each id against it.
Result<PyRef> create_expression_iterator(std::vector<ExpressionItem> items, SharedEnvironment env) {
    return create_object(ClassId::ExpressionIterator, IteratorValue{std::move(items), std::move(env), 0});
}

}  // namespace mv::py
