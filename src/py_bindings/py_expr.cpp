// Expression: construction, queries, texts, term access, substitution,
// separation and equality. The operators are in py_expr_ops.cpp, the
// iterator and term classes in py_expr_terms.cpp, quicksum in py_quicksum.cpp.
#include "py_bindings/py_encoding.hpp"
#include "py_bindings/py_expr.hpp"

#include <string>

#include "core/environment/active.hpp"
#include "core/expression/expr_writer.hpp"
#include "core/model/model_view.hpp"
#include "core/solution/evaluation.hpp"
#include "py_bindings/py_compare.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_sol.hpp"
#include "py_bindings/py_utilities.hpp"

namespace mv::py {

namespace {

PyTypeObject* expression_type() { return type_object_or_panic(ClassId::Expression); }

// The counterpart of alloc_expression: both work on g_expression_pool, which is declared with
// destroy_expression_holder, so the value in the object is ended by that function and not by the
// variant's own destructor call here.
void expression_dealloc(PyObject* self) { g_expression_pool.release(self, expression_type()); }

Result<PyRef> new_variable(const SharedEnvironment& env, VarId id) { return create_variable_object(box_variable(env, id)); }

// ---------------------------------------------------------------------------
// Constructor and const

const ArgSpec expression_new_spec{"Expression", "__new__", {"env"}, 0};
// Arguments are parsed and borrowed first, outside call_guarded; the guarded part then makes the
// value. A failure in either stage comes back as an error Result and no object is made.
Result<PyRef> expression_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    MV_TRY(parse_tuple_args(expression_new_spec, args, kwargs, a));
    auto env_arg = MV_TRY(extract_optional_environment_mut_arg(a[0], "env"));
    return call_guarded([&]() -> Result<PyRef> {
        // The active environment is looked up only when no env was passed, so an explicit env
        // works even where none is active. If the lookup fails, its error leaves the lambda
        // through MV_TRY.
        SharedEnvironment env = env_arg ? **env_arg : MV_TRY(active_environment_for_expression());
        // The type Python asked for is passed on, where the other creators in this file take their
        // memory from alloc_expression.
        return create_object_of_type(type, ExpressionHolder(Expression(std::move(env))));
    });
}

const ArgSpec expression_const_spec{"Expression", "const", {"val", "env"}, 1};
Result<PyRef> expression_const(PyObject*, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(expression_const_spec, args, a));
    // label ties a failed conversion to the argument's name, so the caller learns that val was
    // refused.
    double val = MV_TRY(label(extract_f64(a[0]), "val"));
    auto env_arg = MV_TRY(extract_optional_environment_mut_arg(a[1], "env"));
    return call_guarded([&]() -> Result<PyRef> {
        // The same choice as in the constructor, but with the lookup meant for constants, so a
        // missing environment is reported through that function's own error.
        SharedEnvironment env = env_arg ? **env_arg : MV_TRY(active_environment_for_constant());
        return create_expression_object(Expression(std::move(env), val));
    });
}

// ---------------------------------------------------------------------------
// Queries

template <class F>
Result<PyRef> query(PyObject* self, F&& f) {
    // The shared path of the simple read-only members. The borrow is taken first and lives until
    // the guarded call returns; read_view then gives f a plain Expression, whether the holder owns
    // one or views a model. The reference is good only inside f, so f must return a finished
    // Python object and never a pointer into the expression.
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return read_view(*me, f); });
}

Result<PyRef> expression_environment(PyObject* self) {
    auto me = MV_TRY(extract_expression_ref(self));
    // This does not go through query: expression_holder_environment takes the read lock of a
    // viewed model itself, so it is called without read_view around it.
    return call_guarded([&]() -> Result<PyRef> { return create_environment_object(expression_holder_environment(*me)); });
}

Result<PyRef> expression_num_variables(PyObject* self) {
    return query(self, [](const Expression& e) -> Result<PyRef> { return to_py_uint(e.num_variables()); });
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
    // The answer is whether the optional part is present. The coefficients stored in it are not
    // looked at.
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
        // The ids are copied out so that read_view is finished before the next line, which locks a
        // viewed model again by itself. The boxes and the Python list are then made from the copy,
        // with no view open.
        std::vector<uint32_t> ids = read_view(*me, [](const Expression& e) { return e.active.ids(); });
        SharedEnvironment env = expression_holder_environment(*me);
        std::vector<VariableBox> vars;
        vars.reserve(ids.size());
        for (uint32_t id : ids) vars.push_back(box_variable(env, id));
        // The list follows the order of ids, because the boxes were pushed in that order.
        return variables_to_list(std::move(vars));
    });
}

Result<PyRef> expression_str(PyObject* self) {
    return query(self, [](const Expression& e) -> Result<PyRef> {
        // The check comes before the text is built: if it fails, its error is raised and
        // expression_to_string never sees the expression. expression_repr keeps the same order.
        MV_TRY(check_ids_in_environment(e));
        return to_py(expression_to_string(e));
    });
}

Result<PyRef> expression_repr(PyObject* self) {
    return query(self, [](const Expression& e) -> Result<PyRef> {
        MV_TRY(check_ids_in_environment(e));
        return to_py(fmt_expression_debug(e, dbg::kPretty));
    });
}

// ---------------------------------------------------------------------------
// Term access

const ArgSpec expression_items_m_spec{"Expression", "items", {}, 0};
Result<PyRef> expression_items_m(PyObject* self, Args args) {
    MV_TRY(parse_args(expression_items_m_spec, args, nullptr));
    auto me = MV_TRY(extract_expression_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The iterator gets its own vector of terms and its own environment handle. It is a
        // snapshot: changing the expression, or the model behind a view, while iterating does not
        // alter the items still to come.
        std::vector<ExpressionItem> items = read_view(*me, [](const Expression& e) { return expression_items(e); });
        return create_expression_iterator(std::move(items), expression_holder_environment(*me));
    });
}

Result<PyRef> variable_list(const SharedEnvironment& env, const std::vector<VarId>& ids) {
    // Makes one Variable object per id, in the order of ids; part_items uses it for the variables
    // of a higher-order term.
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
        // The terms are copied out first, so the Python objects below are made after read_view has
        // ended, and expression_holder_environment can take its own lock on a viewed model.
        std::vector<ExpressionItem> terms = read_view(*me, [](const Expression& e) { return expression_part_items(e, Part); });
        SharedEnvironment env = expression_holder_environment(*me);
        // One tuple per term, in the order of terms; no terms gives an empty list. For example, a
        // linear term 2 * x becomes (x, 2.0), a quadratic term 3 * x * y becomes (x, y, 3.0), and
        // a higher-order term 4 * x * y * z becomes ([x, y, z], 4.0).
        return build_list(terms.size(), [&](size_t i) -> Result<PyRef> {
            const ExpressionItem& t = terms[i];
            PyRef c = to_py(t.coef);
            // Part is a template argument, so each instance compiles just one of the three tuple
            // shapes. A new part would need its own branch, or it would fall into the linear one
            // and lose all ids but the first.
            if constexpr (Part == ExpressionPart::HigherOrder) {
                PyRef vars = MV_TRY(variable_list(env, t.ids));
                // get() only lends the pointers. The PyRefs drop their references when this scope
                // ends, so the tuple has to hold references of its own.
                return build_tuple({vars.get(), c.get()});
            } else if constexpr (Part == ExpressionPart::Quadratic) {
                // Relies on a quadratic term carrying two ids; they are read without a size check,
                // as ids[0] is in the linear branch.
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
    // The template argument picks the terms and the tuple shape, while the spec supplies the names
    // used in parsing. The two must name the same part.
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
        // The variable's id is the whole lookup key. It is read before read_view, so the lambda
        // works with a plain value.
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
            // An expression without a quadratic part answers 0.0 instead of failing, so callers
            // may ask for any pair: for 2 * x + 1, get_quadratic(x, y) gives 0.0.
            return e.quadratic ? quadratic_coefficient(*e.quadratic, iu, iv) : 0.0;
        }));
    });
}

const ArgSpec expression_get_higher_order_spec{"Expression", "get_higher_order", {"variables"}, 1};
Result<PyRef> expression_get_higher_order(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(expression_get_higher_order_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    // The variables are extracted by value, so no borrow on the list's elements is kept while the
    // expression is read.
    auto vars = MV_TRY(label(extract_list<VariableBox>(a[0], extract_variable_value), "variables"));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<VarId> key;
        key.reserve(vars.size());
        for (const auto& v : vars) key.push_back(v->id);
        // The lookup uses a sorted key, so the order of the variables given does not matter: ids
        // 7, 2, 5 become 2, 5, 7. Repeated ids are kept, since a variable given twice is a
        // different key from the same variable given once.
        std::sort(key.begin(), key.end());
        return to_py(read_view(*me, [&](const Expression& e) {
            // Two ways lead to 0.0: the expression has no higher-order part, or the part has no
            // entry for the key, for which find returns null.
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
    // Runs both extractions again just to collect their errors. Call it only for an object that
    // both refuse, because error() is taken without checking that there is one.
    return variant_choice_error("Replacement", {{"Expr", extract_expression_ref(obj).error()},
                                                {"Var", extract_variable_ref(obj).error()}});
}

const ArgSpec expression_substitute_spec{"Expression", "substitute", {"target", "replacement"}, 2};
Result<PyRef> expression_substitute(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(expression_substitute_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto target = MV_TRY(label(extract_variable_ref(a[0]), "target"));
    // After the chain below exactly one of these two is filled, or the method has returned. The
    // guarded part relies on this: an empty rep_expr means that rep_var is set.
    std::optional<ExpressionHolder> rep_expr;
    VariableBox rep_var;
    // Expression is tried before Variable. Taking the value, not a borrow, makes the replacement
    // independent of the argument object, so an owned expression can be substituted into itself.
    if (auto r = extract_expression_value(a[1]); r.ok()) {
        rep_expr = std::move(r).value();
    } else if (auto v = extract_variable_value(a[1]); v.ok()) {
        rep_var = std::move(v).value();
    } else {
        return label_argument_error(replacement_error(a[1]), "replacement");
    }
    return call_guarded([&]() -> Result<PyRef> {
        // A Variable becomes the expression 1.0 * variable, so one substitution routine serves
        // both kinds. Replacing x by y in 2 * x + 1 thus runs as replacing x by the expression 1.0
        // * y and gives 2 * y + 1.
        ExpressionHolder rep = rep_expr ? std::move(*rep_expr)
                                        : ExpressionHolder(expression_from_variable(rep_var->env, rep_var->id, 1.0));
        // Either side may be a model view, perhaps both of the same model, so the two are read
        // through one paired call and not through nested read_view calls. Both are const here: the
        // result is a new expression and self keeps its terms.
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
        // separate_expression takes plain refs, so the boxes are unpacked into a vector of their
        // own; vars stays alive beside it for the whole call.
        std::vector<VariableRef> refs;
        refs.reserve(vars.size());
        for (const auto& v : vars) refs.push_back(*v);
        auto parts = MV_TRY(read_view(*me, [&](const Expression& e) { return separate_expression(e, refs); }));
        // first holds the terms that contain one of the variables and second those that contain
        // none: separating 2 * x + 3 * y by [x] puts 2 * x in the first and 3 * y in the second.
        // If making the second object fails, the PyRef of the first releases it.
        PyRef w = MV_TRY(create_expression_object(std::move(parts.first)));
        PyRef o = MV_TRY(create_expression_object(std::move(parts.second)));
        return build_tuple({w.get(), o.get()});
    });
}

const ArgSpec expression_is_equal_spec{"Expression", "is_equal", {"other"}, 1};
const ArgSpec expression_equal_contents_spec{"Expression", "equal_contents", {"other"}, 1};

template <bool (*Test)(const Expression&, const Expression&)>
Result<PyRef> compare_method(PyObject* self, Args args, const ArgSpec& spec) {
    // The shared body of is_equal and equal_contents; Test, fixed at compile time, is the one
    // difference in how they compare. An argument that is no Expression raises an error and does
    // not count as unequal.
    PyObject* a[1];
    MV_TRY(parse_args(spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto other = MV_TRY(label(extract_expression_ref(a[0]), "other"));
    return call_guarded([&]() -> Result<PyRef> {
        // viewed_model gives null for an owned expression, so the shortcut below needs views on
        // both sides. Two views of one model are equal by identity, and the answer is given
        // without reading the objective or running Test.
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
    // Extraction by value already deep-copies the owned expressions, but a view stays a view, so
    // the views need the extra pass below.
    auto holders = MV_TRY(label(extract_list<ExpressionHolder>(a[0], extract_expression_value), "py_exprs"));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<Expression> copies;
        // copies holds the contents of the views alone. It is filled completely before any pointer
        // into it is taken; joining the two loops would make those pointers depend on the vector
        // never growing.
        copies.reserve(holders.size());
        for (const auto& h : holders)
            if (viewed_model(h)) copies.push_back(clone_view(h));
        std::vector<const Expression*> refs;
        refs.reserve(holders.size());
        // next counts the views met so far, and both loops walk holders in the same order, so
        // copies[next] belongs to the current view. For owned A, view B, owned C, view D, copies
        // is [B, D] and refs becomes A, copies[0], C, copies[1].
        size_t next = 0;
        for (const auto& h : holders) {
            if (const Expression* e = std::get_if<Expression>(&h))
                refs.push_back(e);
            else
                refs.push_back(&copies[next++]);
        }
        auto out = deep_clone_expressions(refs);
        // An empty result means that the batch could not be cloned as a whole; it is reported as
        // an environment mismatch, and no partial list is returned.
        if (!out) return err::model_env_mismatch();
        // The clones are moved into their Python objects one by one, so out must not be read
        // afterwards.
        return build_list(out->size(), [&](size_t i) { return create_expression_object(std::move((*out)[i])); });
    });
}

const ArgSpec expression_evaluate_spec{"Expression", "evaluate", {"sol"}, 1};
Result<PyRef> expression_evaluate(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(expression_evaluate_spec, args, a));
    auto me = MV_TRY(extract_expression_ref(self));
    auto sol = MV_TRY(label(extract_solution_ref(a[0]), "sol"));
    return call_guarded([&]() -> Result<PyRef> {
        // Fetched before read_view because expression_holder_environment locks a viewed model
        // itself; the evaluation then uses this copy.
        SharedEnvironment env = expression_holder_environment(*me);
        // a view's model stays locked while the solution is read
        std::vector<double> values = MV_TRY(read_view(*me, [&](const Expression& e) {
            // The read lock on the solution is a temporary of the return statement, so it lasts
            // until the evaluation has finished. The lock order is model first, then solution.
            return evaluate_expression_on_solution(e, env, *sol->lock_read());
        }));
        return list_to_numpy_array(std::span<const double>(values));
    });
}

// --- docs

constexpr const char* kExpressionClassDoc = R"doc(Polynomial expression supporting symbolic arithmetic, constraint creation, and encoding.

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
...     e = 2 * x + 1)doc";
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

constexpr const char* kEvaluateDoc =
    "Evaluate the expression on every sample of a solution.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    One value per sample.\n\n"
    "Raises\n------\nEvaluationError\n    If the solution's variables differ from the environment's.";
constexpr const char* kEncodeDoc =
    "Serialize the expression into a compact binary format.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output, by default True.\n"
    "level : int, optional\n    The zstd compression level, by default 3.\n\n"
    "Returns\n-------\nbytes\n    The encoded expression.";
constexpr const char* kDecodeDoc =
    "Reconstruct an expression from bytes made by `Expression.encode()`, on the given environment.\n\n"
    "Parameters\n----------\ndata : bytes\n    The encoded expression.\nenv : Environment\n"
    "    The environment whose variables the expression's ids name.\n\n"
    "Returns\n-------\nExpression\n    The decoded expression.";

using Codec = CodecMethods<ExpressionCodec>;

// Builds the table that makes up the Python class: methods, read-only properties and type slots. A
// new method needs its ArgSpec and function above and an entry here; without the entry Python does
// not see it.
ClassMembers expression_members() {
    ClassMembers m = ClassMembers::of<ExpressionHolder>();
    m.dealloc = &expression_dealloc;
    // static_method is used for the two functions that ignore their first parameter, const and
    // deep_clone_many. The others get the Expression object as self.
    m.methods = {
        static_method<expression_const>(expression_const_spec, kConstDoc),
        method<expression_degree_m>(expression_degree_m_spec, kDegreeDoc),
        method<expression_evaluate>(expression_evaluate_spec, kEvaluateDoc),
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
        Codec::encode_method(kEncodeDoc), Codec::serialize_method(kSerializeAliasDoc),
        Codec::decode_method(kDecodeDoc), Codec::deserialize_method(kDeserializeAliasDoc),
        Codec::pickle_decode_method(kPickleDecodeDoc), Codec::reduce_method(),
    };
    // These two are read as attributes, without parentheses, and have no setter.
    m.getsets = {getter<expression_environment>("environment"), getter<expression_num_variables>("num_variables")};
    // Python calls the binary number slots for either side, so an add, subtract, multiply or power
    // function may get the Expression as its second argument. The in-place slots get it as the
    // first.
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
        slot<Py_nb_inplace_add, expression_iadd>(),
        slot<Py_nb_inplace_subtract, expression_isub>(),
        slot<Py_nb_inplace_multiply, expression_imul>(),
    };
    return m;
}

// Nothing refers to this object by name: its constructor runs during static initialisation and
// enters the class. The member table is handed over as a function, not as a finished value.
ClassRegistration g_expression_reg(ClassId::Expression,
                                   {.constructor = &expression_new_spec, .doc = kExpressionClassDoc},
                                   expression_members);

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

VariableBox box_variable(const SharedEnvironment& env, VarId id) {
    // An id has a meaning only within its environment, so the box carries both.
    return VariableBox(VariableRef{env, id});
}

// Kept out of line so that destroy_expression_holder, inlined where objects are dropped, stays
// small for the common owned case. After either path the holder's lifetime is over, and the memory
// may be used again only through placement new.
[[gnu::noinline]] void destroy_expression_view(ExpressionHolder& h) { h.~ExpressionHolder(); }

// Call this right after a classification that ended in Other. A pending Python exception wins over
// the type error, so an interruption is not hidden behind an unsupported type message.
Error unsupported_operand() {
    if (PyErr_Occurred()) return fetch_pyerr();  // an interruption met while classifying
    return err::type_error("unsupported type for operation");
}

Result<PyRef> create_expression_object(Expression&& e) {
    PyObject* o = alloc_expression();
    // A null here normally comes with a Python error, which is passed on. The SystemError covers a
    // null without one, so the caller still gets an error it can raise.
    if (!o) {
        if (PyErr_Occurred()) return fetch_pyerr();
        return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    }
    // The allocation gives raw storage for the value, so it is built with placement new and not
    // assigned. Index 0 is the owned alternative; the expression is moved straight into it. This
    // has to happen before the PyRef exists, since dropping the object destroys the holder.
    new (&value_of<ExpressionHolder>(o)) ExpressionHolder(std::in_place_index<0>, std::move(e));
    return PyRef::steal(o);
}

Result<PyRef> create_expression_view_object(SharedModel m) {
    // No terms are copied: the object keeps the model handle, and later reads see the objective as
    // it is then.
    return create_expression_holder_object(ExpressionHolder(ExpressionView{std::move(m)}));
}

Result<PyRef> create_expression_holder_object(ExpressionHolder h) {
    PyObject* o = alloc_expression();
    if (!o) {
        if (PyErr_Occurred()) return fetch_pyerr();
        return err::plain(ExcClass::SystemError, "attempted to fetch exception but none was set");
    }
    // Moves the whole variant, so an owned expression and a view both keep their kind. The order
    // is the one in create_expression_object: allocate, build the value, then hand the reference
    // to a PyRef.
    new (&value_of<ExpressionHolder>(o)) ExpressionHolder(std::move(h));
    return PyRef::steal(o);
}

Result<Borrow<ExpressionHolder>> borrow_expression_operand(PyObject* obj) {
    // The casts check nothing. For an object of another type the cell would be misread, so the
    // caller must have tested the type, as classify_operand does before it sets obj.
    auto* c = static_cast<Cell<ExpressionHolder>*>(reinterpret_cast<CellBase*>(obj));
    // The Borrow is made only after the shared borrow has been granted. On refusal the error
    // returns from here, and there is nothing to give back.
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
    // The holder is not an owned expression, so viewed_model is not null. The lock is a temporary
    // that lasts until the environment has been copied into the return value. Call this outside
    // read_view, or a viewed model would be locked twice.
    return viewed_model(h)->lock_read()->environment;
}

std::optional<double> number_operand(PyObject* o) {
    // The most frequent case first: an exact float is read directly and cannot fail.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    PyTypeObject* t = Py_TYPE(o);
    // Floats, ints and their subclasses go straight to the conversion. Other types need __float__
    // or __index__, the two hooks PyFloat_AsDouble can use. A str has neither and is turned away
    // here, without the cost of raising an exception and clearing it.
    if (!PyFloat_Check(o) && !PyLong_Check(o)) {
        PyNumberMethods* nb = t->tp_as_number;
        if (!nb || (!nb->nb_float && !nb->nb_index)) return std::nullopt;
    }
    double v = PyFloat_AsDouble(o);
    // -1.0 is both the error mark of PyFloat_AsDouble and a proper value, so the error flag
    // decides. The int -1 gives -1.0 with no error and is returned; 10**400 overflows, gives -1.0
    // with an error set, and ends as no number.
    if (v == -1.0 && PyErr_Occurred()) {
        // an interruption stays set: the caller's failure raises it
        if (!stop_pending()) PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

// Handles what the inline classify_operand leaves over: numbers that are not exact floats,
// subclasses, and a Variable that is exclusively borrowed. The order of the tests is part of the
// behaviour, as the first match wins.
Operand classify_operand_slow(PyObject* o) {
    Operand op;
    PyTypeObject* t = Py_TYPE(o);
    PyTypeObject* expr_t = expression_type();
    PyTypeObject* const var_t = type_object_or_panic(ClassId::Variable);
    // Objects of exactly the two known classes skip the number test. A subclass of Variable does
    // not: if it defines __float__, it is taken as a number before the Variable test is reached.
    if (t != expr_t && t != var_t) {
        if (std::optional<double> k = number_operand(o)) {
            op.kind = Operand::Kind::Number;
            op.number = *k;
            return op;
        }
        if (PyErr_Occurred()) return op;  // interrupted: Other, raised by unsupported_operand
    }
    if (t == expr_t) {  // the class is final and no Variable
        op.kind = Operand::Kind::Expression;
        op.obj = o;
        return op;
    }
    if (t == var_t || PyType_IsSubtype(t, var_t)) {
        // read in place: a variable's ref never changes once it is made, and
        // the caller holds o for the call; refused as a borrow would be
        if (!exclusively_borrowed(reinterpret_cast<CellBase*>(o))) {
            op.kind = Operand::Kind::Variable;
            op.var = &*value_of<VariableBox>(o);
            return op;
        }
    }
    if (t == expr_t || PyType_IsSubtype(t, expr_t)) {
        op.kind = Operand::Kind::Expression;
        op.obj = o;
        return op;
    }
    // Nothing matched, so op still has its default kind, Other, with var and obj null.
    return op;
}

}  // namespace mv::py
