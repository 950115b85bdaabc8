// Model: construction, properties (with live views of the objective and the
// constraints), variables, objective and constraint edits, substitution,
// specs, copies, equality and the model text.
#include "py_bindings/py_encoding.hpp"
#include "py_bindings/py_model.hpp"

#include <memory>
#include <utility>

#include "core/environment/active.hpp"
#include "core/solution/evaluation.hpp"
#include "core/writer/model_writer.hpp"
#include "hashing/model_hash.hpp"
#include "py_bindings/py_constr.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_model_specs.hpp"
#include "py_bindings/py_res.hpp"
#include "py_bindings/py_sample.hpp"
#include "py_bindings/py_sol.hpp"
#include "py_bindings/py_sense.hpp"
#include "py_bindings/py_var.hpp"
#include "py_bindings/py_vtype.hpp"
#include "translator/model/lp/model_repr.hpp"

namespace mv::py {

namespace {

// --- helpers

Result<Borrow<ModelValue>> model_ref(PyObject* self) { return borrow_ref<ModelValue>(self, ClassId::Model); }
// Two layers of access exist. The borrow guards the ModelValue held by one Python object, that is
// its model handle and its metadata; the lock inside `model` guards the contents, which live views
// reach as well. A method that reads or edits contents therefore takes a lock in addition to its
// borrow.
Result<Borrow<ModelValue>> model_mut(PyObject* self) { return borrow_mut<ModelValue>(self, ClassId::Model); }

// An argument left out (null) and an explicit None both give an empty optional. A failed
// conversion is labelled with the argument's name.
Result<std::optional<std::string>> optional_str(PyObject* o, const char* name) {
    if (!o || o == Py_None) return std::optional<std::string>{};
    return std::optional<std::string>(MV_TRY(label(extract_str(o), name)));
}


// The replacement of substitute: an Expression (tried first) or a Variable,
// as 1.0 times the variable.
Result<ExpressionHolder> extract_model_replacement(PyObject* obj) {
    auto e = extract_expression_value(obj);
    if (e.ok()) return std::move(e).value();
    // The failure of the first attempt is kept in e, so that an object that is neither kind gets
    // one error with both reasons.
    auto v = extract_variable_value(obj);
    if (v.ok()) {
        const VariableRef& x = *v.value();
        return ExpressionHolder(expression_from_variable(x.env, x.id, 1.0));
    }
    return variant_choice_error("Replacement", {{"Expr", std::move(e).error()}, {"Var", std::move(v).error()}});
}

// Boxes the reference and wraps it as a Python Variable, for the methods below that add or look up
// variables.
Result<PyRef> variable_object(VariableRef ref) {
    return create_variable_object(VariableBox(std::move(ref)));
}

// --- constructor and properties

const ArgSpec model_new_spec{"Model", "__new__", {"name", "sense", "env"}, 0};
// All arguments are converted before a model is built, so a bad one creates neither a model nor an
// environment.
Result<PyRef> model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    MV_TRY(parse_tuple_args(model_new_spec, args, kwargs, a));
    auto name = MV_TRY(optional_str(a[0], "name"));
    auto sense = MV_TRY(extract_optional_sense_arg(a[1], "sense"));
    std::optional<SharedEnvironment> env;
    if (a[2] && a[2] != Py_None) env = MV_TRY(label(extract_environment_value(a[2]), "env"));
    return call_guarded([&]() -> Result<PyRef> {
        // Order of choice for the environment: the given one, then the active one, then a new one.
        // Each step runs only if the previous one left env empty, so the dereference below holds a
        // value.
        if (!env) env = try_active_environment();
        if (!env) env = new_environment();
        Model m = new_model_in_environment(std::move(name), sense, std::move(*env));
        // The type comes from Python and may be a subclass of Model, so the object is created of
        // that type and not of the fixed class.
        return create_model_object_of_type(type, new_model_value(std::move(m)));
    });
}

Result<PyRef> model_get_name(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // Copied in a statement of its own: the lock is a temporary that ends there, before the
        // Python string is made. The getters for sense, environment and the counts follow the same
        // pattern.
        std::string name = me->model.lock_read()->name;
        return to_py(name);
    });
}

// The new name is converted before the model is borrowed or locked, so a value that is no string
// changes nothing.
Result<void> model_set_name(PyObject* self, PyObject* value) {
    auto name = MV_TRY(label(extract_str(value), "name"));
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<void> {
        me->model.try_lock()->name = std::move(name);
        return {};
    });
}

Result<PyRef> model_get_sense(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        Sense s = me->model.lock_read()->sense;
        return create_sense_object(s);
    });
}

// Hands out a live view built on the shared model and not a copy, so edits through
// `model.objective` reach this model, and later changes of the model show in the view.
Result<PyRef> model_get_objective(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_expression_view_object(me->model); });
}

// A value from elsewhere is copied, prepared, checked and only then moved in. The order keeps the
// lock short and leaves the old objective in place if any step fails.
Result<void> model_set_objective_prop(PyObject* self, PyObject* value) {
    auto holder = MV_TRY(label(extract_expression_ref(value), "value"));
    auto me = MV_TRY(model_mut(self));
    return call_guarded([&]() -> Result<void> {
        // Its own objective (`m.objective += x` sets it back): nothing to copy,
        // but the lock is taken as a copy would take it.
        if (const SharedModel* vm = viewed_model(*holder); vm && vm->same(me->model)) {
            (void)me->model.lock_read();
            return {};
        }
        // Copied before this model is locked, so a view of its own objective works.
        Expression copy = clone_view(*holder);
        // Done on the private copy before the lock is taken, so other users of the model do not
        // wait for it.
        pack_quadratic(copy);
        auto g = me->model.try_lock();
        // The check runs under the same lock as the assignment below, and before it: an expression
        // of another environment is refused with the old objective still in place.
        MV_TRY(check_model_environment(*g, copy));
        g->objective = std::move(copy);
        return {};
    });
}

Result<PyRef> model_get_constraints(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        return create_constraint_collection_object(ConstraintCollectionView{me->model});
    });
}

// Follows the same order as the objective setter: recognise its own view, copy, lock, check the
// environment, then replace the whole collection.
Result<void> model_set_constraints(PyObject* self, PyObject* value) {
    auto holder = MV_TRY(label(extract_constraint_collection_ref(value), "value"));
    auto me = MV_TRY(model_mut(self));
    return call_guarded([&]() -> Result<void> {
        // Its own constraints (`m.constraints += c` sets them back): nothing to copy.
        if (const SharedModel* vm = viewed_model(*holder); vm && vm->same(me->model)) {
            (void)me->model.lock_read();
            return {};
        }
        // Cloned before this model is locked, because the source may be a view that needs the lock
        // of another model to be read.
        ConstraintCollection copy = clone_constraint_collection(*holder);
        auto g = me->model.try_lock();
        MV_TRY(check_model_environment(*g, copy));
        g->constraints = std::move(copy);
        return {};
    });
}

// Returns the shared environment handle, so variables added through the returned object belong to
// the environment this model uses.
Result<PyRef> model_get_environment(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        SharedEnvironment env = me->model.lock_read()->environment;
        return create_environment_object(std::move(env));
    });
}

// The count comes from model_num_variables on the locked model, whereas the number of constraints
// is simply the size of the collection.
Result<PyRef> model_get_num_variables(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        uint64_t n = model_num_variables(*me->model.lock_read());
        return to_py_uint(n);
    });
}

Result<PyRef> model_get_num_constraints(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        uint64_t n = me->model.lock_read()->constraints.size();
        return to_py_uint(n);
    });
}

// Takes no model lock: the metadata lies beside the model in ModelValue, so the borrow alone
// guards it.
Result<PyRef> model_get_metadata(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return create_model_metadata_object(me->metadata);
}

Result<void> model_set_metadata(PyObject* self, PyObject* value) {
    MetadataStore store = MV_TRY(label(extract_model_metadata_value(value), "_metadata"));
    {
        auto me = MV_TRY(model_mut(self));
        // After the swap `store` holds the old handle. It is declared outside the block, so its
        // destruction waits for the end of the function.
        std::swap(me->metadata, store);
    }
    // The old handle goes only after the borrow is released.
    return {};
}

// --- methods

const ArgSpec model_add_variable_spec{"Model", "add_variable", {"name", "vtype", "lower", "upper"}, 1,
                                      {"None", "...", "..."}};
// Takes the same arguments as add_variable but carries its own name, so argument errors name the
// method that was called.
const ArgSpec model_add_variable_with_fallback_spec{
    "Model", "add_variable_with_fallback", {"name", "vtype", "lower", "upper"}, 1, {"None", "...", "..."}};

// Body of both add methods; `fallback` picks the argument spec and the environment function. A
// shared borrow and a read lock are enough although a variable is added, because it goes into the
// environment, and the model is read only to reach that.
Result<PyRef> add_variable_common(PyObject* self, Args args, bool fallback) {
    PyObject* a[4];
    MV_TRY(parse_args(fallback ? model_add_variable_with_fallback_spec : model_add_variable_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    auto name = MV_TRY(label(extract_str(a[0]), "name"));
    std::optional<Vtype> vtype;
    // For the type, None means the same as leaving it out.
    if (a[1] && a[1] != Py_None) vtype = MV_TRY(label(extract_vtype_value(a[1]), "vtype"));
    std::optional<Bound> lower, upper;
    // For a bound, None is not skipped as it is for vtype: it is passed to extract_bound_input as
    // a value, and only an argument left out stays empty.
    if (a[2]) lower = MV_TRY(label(extract_bound_input(a[2]), "lower"));
    if (a[3]) upper = MV_TRY(label(extract_bound_input(a[3]), "upper"));
    return call_guarded([&]() -> Result<PyRef> {
        std::optional<LazyBounds> bounds;
        // Bounds exist as soon as one side is given, with the other left empty: lower=0 alone
        // gives {0, empty}. With neither, no bounds are passed at all, which matters for types
        // that refuse bounds, such as binary.
        if (lower || upper) bounds = LazyBounds{lower, upper};
        auto g = me->model.lock_read();
        VariableRef ref = fallback ? MV_TRY(add_variable_with_fallback(g->environment, name, vtype, bounds))
                                   : MV_TRY(add_variable(g->environment, name, vtype, bounds));
        return variable_object(std::move(ref));
    });
}

Result<PyRef> model_add_variable(PyObject* self, Args args) { return add_variable_common(self, args, false); }

Result<PyRef> model_add_variable_with_fallback(PyObject* self, Args args) {
    return add_variable_common(self, args, true);
}

const ArgSpec model_get_variable_spec{"Model", "get_variable", {"name"}, 1};
// An unknown name raises an error and does not return None, so a caller needs no test of the
// result.
Result<PyRef> model_get_variable(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_get_variable_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    auto name = MV_TRY(label(extract_str(a[0]), "name"));
    return call_guarded([&]() -> Result<PyRef> {
        auto g = me->model.lock_read();
        std::optional<VariableRef> ref = get_variable(g->environment, name);
        if (!ref) return err::variable_not_existing();
        return variable_object(std::move(*ref));
    });
}

const ArgSpec model_variables_spec{"Model", "variables", {"active"}, 0};
Result<PyRef> model_variables(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_variables_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    bool active = false;
    // Both None and a missing argument keep the default false, which lists every variable of the
    // environment, used or not.
    if (a[0] && a[0] != Py_None) active = MV_TRY(label(extract_bool(a[0]), "active"));
    return call_guarded([&]() -> Result<PyRef> {
        // Filled under the lock in the block below and turned into Python objects after it, so no
        // list is built while the model is locked.
        std::vector<VariableRef> refs;
        {
            auto g = me->model.lock_read();
            refs = variable_refs(g->environment);
            if (active) {
                // Only the ids that the objective's active set marks.
                const ActiveSet& set = g->objective.active;
                // The length test comes first because the set may be shorter than the range of
                // ids: with a length of 4, id 6 is removed without being looked up. A variable
                // used only in constraints is removed as well, since only the objective's set is
                // consulted.
                std::erase_if(refs, [&](const VariableRef& r) { return r.id >= set.len() || !set.test(r.id); });
            }
        }
        return variables_to_list(box_variable_refs(std::move(refs)));
    });
}

const ArgSpec model_vtypes_method_spec{"Model", "vtypes", {}, 0};
// The method has no arguments, so there is no array to fill; parse_args still runs, with null as
// its target.
Result<PyRef> model_vtypes_method(PyObject* self, Args args) {
    MV_TRY(parse_args(model_vtypes_method_spec, args, nullptr));
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::vector<Vtype> types;
        {
            auto g = me->model.lock_read();
            // The ids are checked before the types are collected, under the same lock, so the
            // collected types belong to the state that was checked.
            MV_TRY(check_ids_in_environment(*g));
            types = model_vtypes(*g);
        }
        return build_list(types.size(), [&](size_t i) { return create_vtype_object(types[i]); });
    });
}

const ArgSpec model_set_sense_spec{"Model", "set_sense", {"sense"}, 1};
// Converts the sense before the lock is taken, so an invalid one leaves the model as it was.
Result<PyRef> model_set_sense(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_set_sense_spec, args, a));
    auto me = MV_TRY(model_mut(self));
    Sense sense = MV_TRY(label(extract_sense_value(a[0]), "sense"));
    return call_guarded([&]() -> Result<PyRef> {
        me->model.try_lock()->sense = sense;
        return PyRef::none();
    });
}

const ArgSpec model_set_objective_spec{"Model", "set_objective", {"expression", "sense"}, 1};
// Differs from the property setter in taking the expression by value and in setting the sense in
// the same step, under one lock, so no reader sees the new objective with the old sense.
Result<PyRef> model_set_objective(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(model_set_objective_spec, args, a));
    auto me = MV_TRY(model_mut(self));
    ExpressionHolder holder = MV_TRY(label(extract_expression_value(a[0]), "expression"));
    auto sense = MV_TRY(extract_optional_sense_arg(a[1], "sense"));
    return call_guarded([&]() -> Result<PyRef> {
        // An owned copy first; a view (also of this model) is read under its own lock.
        Expression* own = std::get_if<Expression>(&holder);
        // An owned expression can be moved out because `holder` belongs to this call. A view is
        // cloned, which happens before this model's lock is taken below, so a view of this same
        // model can be read.
        Expression copy = own ? std::move(*own) : clone_view(holder);
        pack_quadratic(copy);
        auto g = me->model.try_lock();
        // Stands before both writes: an expression of another environment changes neither the
        // sense nor the objective.
        MV_TRY(check_model_environment(*g, copy));
        if (sense) g->sense = *sense;
        g->objective = std::move(copy);
        return PyRef::none();
    });
}

const ArgSpec model_add_objective_spec{"Model", "add_objective", {"expression"}, 1};
// Adds in place under the lock and makes no copy of the operand first, unlike set_objective. If
// the objective is 2x + 1, adding x + 3 gives 3x + 4.
Result<PyRef> model_add_objective(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_add_objective_spec, args, a));
    auto me = MV_TRY(model_mut(self));
    ExpressionHolder holder = MV_TRY(label(extract_expression_value(a[0]), "expression"));
    return call_guarded([&]() -> Result<PyRef> {
        auto g = me->model.try_lock();
        // The guarded model is passed along because the holder may be a view of this same model,
        // as in `m.add_objective(m.objective)`, whose lock is already held here.
        Result<void> r = read_view_beside(holder, me->model, *g,
                                          [&](const Expression& e) { return add_assign_expression(g->objective, e); });
        MV_TRY(std::move(r));
        return PyRef::none();
    });
}

const ArgSpec model_add_constraint_spec{"Model", "add_constraint", {"constraint", "name"}, 1};
// Works in three steps whose order matters: check the environment, set the name, insert. The name
// must be in place before the insertion, because that is where a duplicate name is found.
Result<PyRef> model_add_constraint(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(model_add_constraint_spec, args, a));
    auto me = MV_TRY(model_mut(self));
    SharedConstraint constraint = MV_TRY(label(extract_constraint_value(a[0]), "constraint"));
    auto name = MV_TRY(optional_str(a[1], "name"));
    return call_guarded([&]() -> Result<PyRef> {
        {
            // a constraint of another environment is refused before it is renamed
            SharedEnvironment env = me->model.lock_read()->environment;
            // The environment handle was copied out in the line above, so the model's lock is
            // already released while the constraint is read.
            MV_TRY(check_model_environment(env, *constraint.lock_read()));
        }
        if (name) {
            // This guard ends with the `if` block. It must be gone before the constraint is locked
            // again for the insertion below.
            auto c = constraint.try_lock();
            // set_constraint_name returns a reason only when it refuses the name; the call then
            // ends before anything is inserted into the model.
            if (auto reason = set_constraint_name(*c, *name)) return err::illegal_constraint_name(std::move(*reason));
        }
        // Both locks are held together for the insertion, the model's taken first, and the
        // constraint is read from under its own lock.
        auto g = me->model.try_lock();
        auto c = constraint.try_lock();
        MV_TRY(insert_constraint(g->constraints, *c));
        return PyRef::none();
    });
}

const ArgSpec model_substitute_spec{"Model", "substitute", {"target", "replacement"}, 2};
// Rewrites the objective and the constraints in one step. With the objective 2x + 1, replacing x
// by y + 3 gives 2(y + 3) + 1 = 2y + 7. A variable as replacement arrives here already turned into
// an expression with coefficient 1.0.
Result<PyRef> model_substitute(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(model_substitute_spec, args, a));
    auto me = MV_TRY(model_mut(self));
    auto target = MV_TRY(label(extract_variable_ref(a[0]), "target"));
    ExpressionHolder replacement = MV_TRY(label(extract_model_replacement(a[1]), "replacement"));
    return call_guarded([&]() -> Result<PyRef> {
        const VariableRef& t = **target;
        // poisons only once the results are built and the model changes
        auto g = me->model.lock_write();
        // As in add_objective, the replacement may be a view of this model, so it is read beside
        // the guard already held. The inner callback lets substitute_in_model report the moment
        // from which a failure would leave the model half changed.
        Result<void> r = read_view_beside(replacement, me->model, *g, [&](const Expression& e) {
            return substitute_in_model(*g, t, e, [&] { g.changing(); });
        });
        MV_TRY(std::move(r));
        return PyRef::none();
    });
}

const ArgSpec model_deep_clone_spec{"Model", "deep_clone", {}, 0};
// Only the contents are cloned. new_model_value gives the copy a new metadata store, so the
// metadata of the original is not carried over.
Result<PyRef> model_deep_clone(PyObject* self, Args args) {
    MV_TRY(parse_args(model_deep_clone_spec, args, nullptr));
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        Model copy = deep_clone_model(*me->model.lock_read());
        return create_model_object(new_model_value(std::move(copy)));
    });
}

const ArgSpec model_get_specs_spec{"Model", "get_specs", {}, 0};
// The specs are computed as a value under the read lock, so the returned object does not follow
// later changes of the model.
Result<PyRef> model_get_specs(PyObject* self, Args args) {
    MV_TRY(parse_args(model_get_specs_spec, args, nullptr));
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        ModelSpecs s = model_specs_of(*me->model.lock_read());
        return create_model_specs_object(s);
    });
}

const ArgSpec model_satisfies_spec{"Model", "satisfies", {"specs"}, 1};
// Computes the model's specs anew at each call, so the answer fits its present contents. The order
// of the arguments to specs_satisfy matters: the model's own specs first, the required ones
// second.
Result<PyRef> model_satisfies(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_satisfies_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    ModelSpecs required = MV_TRY(label(extract_model_specs_value(a[0]), "specs"));
    return call_guarded([&]() -> Result<PyRef> {
        ModelSpecs s = model_specs_of(*me->model.lock_read());
        return PyRef::boolean(specs_satisfy(s, required));
    });
}

const ArgSpec model_equal_contents_spec{"Model", "equal_contents", {"other"}, 1};
// Both borrows are shared, so a model can be compared with itself. The two handles are passed on
// unlocked, which leaves the locking to the comparison; it sees both and can tell when they are
// the same model.
Result<PyRef> model_equal_contents(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_equal_contents_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    auto other = MV_TRY(label(extract_model_ref(a[0]), "other"));
    return call_guarded(
        [&]() -> Result<PyRef> { return PyRef::boolean(shared_models_equal_contents(me->model, other->model)); });
}

// --- slots

Result<PyRef> model_str(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        std::string text;
        {
            // The ids are checked and the text is written under one lock, so both see the same
            // state; the Python string is made after the block has released it.
            auto g = me->model.lock_read();
            MV_TRY(check_ids_in_environment(*g));
            text = fmt_model(*g);
        }
        return to_py(text);
    });
}

// Takes its text from the LP translator, whereas model_str uses the model writer, so the two forms
// of a model can differ.
Result<PyRef> model_repr(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(lp::model_repr_text(*me->model.lock_read())); });
}

// Whatever stands in the way of a comparison gives NotImplemented instead of an error, a failed
// borrow included. For `m == 3` Python then falls back to identity and answers False.
Result<PyRef> model_eq(PyObject* self, PyObject* other) {
    auto me = model_ref(self);
    if (!me.ok()) return PyRef::not_implemented();
    if (!is_instance(other, ClassId::Model)) return PyRef::not_implemented();
    auto them = label(extract_model_ref(other), "other");
    if (!them.ok()) return PyRef::not_implemented();
    return call_guarded([&]() -> Result<PyRef> {
        return PyRef::boolean(shared_models_equal(me.value()->model, them.value()->model));
    });
}

const ArgSpec model_evaluate_spec{"Model", "evaluate", {"solution"}, 1};
// The results are written into a clone, so the given solution stays unchanged, and a failed
// evaluation simply drops the clone.
Result<PyRef> model_evaluate(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_evaluate_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    SharedSolution sol = MV_TRY(label(extract_solution_value(a[0]), "solution"));
    return call_guarded([&]() -> Result<PyRef> {
        Solution copy;
        {
            auto g = me->model.lock_read();
            // The solution's lock is a temporary that ends with this statement; the evaluation
            // that follows works on the clone and holds the model's lock alone.
            copy = clone_solution(*sol.lock_read());
            MV_TRY(evaluate_solution(*g, copy));
        }
        return create_solution_object(std::move(copy));
    });
}

// Runs the owned or the row form of an operation on a sample: an owned
// sample is copied and the model locked; a row view locks its solution
// first, checks the row, then locks the model.
template <class R, class Owned, class Row>
Result<R> on_sample(const ModelValue& me, const Sample& sample, Owned&& owned, Row&& row) {
    if (const auto* o = std::get_if<SampleOwned>(&sample)) {
        // Copied before the model is locked. The copy is passed on as a modifiable value, so the
        // operation may alter it without touching the caller's sample.
        SampleOwned copy = *o;
        auto g = me.model.lock_read();
        return owned(*g, copy);
    }
    const auto& v = std::get<SampleRowView>(sample);
    auto s = v.sol.lock_read();
    // A row index outside the solution must be caught before the row is read. It is tested while
    // the solution is locked, so the solution cannot change between the test and the use.
    MV_TRY(check_row(*s, v.row));
    auto g = me.model.lock_read();
    return row(*g, *s, v.row);
}

const ArgSpec model_evaluate_sample_spec{"Model", "evaluate_sample", {"sample"}, 1};
// Hands on_sample one function for each form of sample; the form is found at run time, and both
// give the same kind of result.
Result<PyRef> model_evaluate_sample(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_evaluate_sample_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    auto sample = MV_TRY(label(extract_sample_ref(a[0]), "sample"));
    return call_guarded([&]() -> Result<PyRef> {
        OwnedResult r = MV_TRY(on_sample<OwnedResult>(*me, *sample, evaluate_sample_owned, evaluate_sample_row));
        return create_result_object(std::move(r));
    });
}

const ArgSpec model_violated_constraints_spec{"Model", "violated_constraints", {"sample"}, 1};
// The returned collection owns its constraints, in contrast to the view from `model.constraints`,
// so editing it does not change the model.
Result<PyRef> model_violated_constraints(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(model_violated_constraints_spec, args, a));
    auto me = MV_TRY(model_ref(self));
    auto sample = MV_TRY(label(extract_sample_ref(a[0]), "sample"));
    return call_guarded([&]() -> Result<PyRef> {
        ConstraintCollection c = MV_TRY(
            on_sample<ConstraintCollection>(*me, *sample, violated_constraints_owned, violated_constraints_row));
        return create_constraint_collection_object(ConstraintCollectionHolder(std::move(c)));
    });
}

// The model hash as a signed number, -1 given as -2.
Result<int64_t> model_hash(PyObject* self) {
    auto me = MV_TRY(model_ref(self));
    // Python reads -1 from a hash slot as a sign that an error was raised, so a valid hash must
    // never have that value.
    return call_guarded([&]() -> Result<int64_t> { return python_hash_of(hash_model(me->model)); });
}

// model_eq is the one comparison supplied; no function for an ordering such as `<` is passed
// along.
Result<PyRef> model_compare(PyObject* self, PyObject* other, int op) {
    return dispatch_equality_compare(self, other, op, &model_eq);
}

// --- docs

constexpr const char* kModelClassDoc = R"doc(A symbolic optimization model consisting of an objective and constraints.

A model has a name, a sense, an objective expression and a collection of
constraints over the variables of one environment.

Parameters
----------
env : Environment, optional
    The environment of the model's variables; the active one, or a new one, by default.
name : str, optional
    The model's name, "unnamed" by default.

Examples
--------
>>> import morvane as mv
>>> model = mv.Model("knapsack")

Notes
-----
The objective and the constraints are read and changed in place through
``model.objective`` and ``model.constraints``.)doc";
constexpr const char* kAddVariableDoc =
    "Add a new variable to the model's environment.\n\n"
    "Parameters\n----------\nname : str\n    The name of the variable.\n"
    "vtype : Vtype, optional\n    The type of the variable; binary by default.\n"
    "lower : float, optional\n    The lower bound, ``None`` for the type's default or ``Unbounded``.\n"
    "upper : float, optional\n    The upper bound, ``None`` for the type's default or ``Unbounded``.\n\n"
    "Returns\n-------\nVariable\n    The new variable.\n\n"
    "Raises\n------\nVariableExistsError\n    If a variable of that name exists already.\n"
    "VariableCreationError\n    If bounds are given for a binary or spin variable.";
constexpr const char* kAddVariableWithFallbackDoc =
    "Add a new variable to the model's environment; a taken name gets a suffix.\n\n"
    "Returns\n-------\nVariable\n    The new variable.";
constexpr const char* kGetVariableDoc =
    "Get a variable of the model's environment by its name.\n\n"
    "Raises\n------\nVariableNotExistingError\n    If no variable of that name exists.";
constexpr const char* kVariablesDoc =
    "Get the variables of the model's environment.\n\n"
    "Parameters\n----------\nactive : bool, optional\n    Only the variables the objective uses.\n\n"
    "Returns\n-------\nlist[Variable]\n    The variables in the order of their ids.";
constexpr const char* kVtypesDoc = "Get the types of the variables used by the objective and the constraints, each once.";
constexpr const char* kSetSenseDoc = "Set the optimization sense of the model.";
constexpr const char* kSetObjectiveDoc = "Set the objective of the model, and its sense when one is given.";
constexpr const char* kAddObjectiveDoc =
    "Add an expression to the objective of the model.\n\n"
    "Raises\n------\nVariablesFromDifferentEnvsError\n    If the expression belongs to another environment.";
constexpr const char* kAddConstraintDoc =
    "Add a constraint to the model, optionally under a name.\n\n"
    "Raises\n------\nIllegalConstraintNameError\n    If the name is not allowed.\nDuplicateConstraintNameError\n    If the model holds a constraint of that name already.";
constexpr const char* kSubstituteDoc =
    "Replace a variable by an expression or another variable in the objective and in\nevery constraint. The variable is removed from the environment unless the\nreplacement contains it.\n\n"
    "Raises\n------\nDifferentEnvsError\n    If the variables belong to different environments; the model is then\n    left unchanged.";
constexpr const char* kEvaluateDoc =
    "Evaluate the model on every sample of a solution.\n\n"
    "Returns\n-------\nSolution\n    A new solution with objective values, constraint and bound satisfaction,\n"
    "    feasibility and the best sample; the given solution is unchanged.\n\n"
    "Raises\n------\nEvaluationError\n    If the solution's variables differ from the model's.";
constexpr const char* kEvaluateSampleDoc =
    "Evaluate the model on one sample.\n\n"
    "Returns\n-------\nResult\n    The objective value, constraint and bound satisfaction and feasibility.\n\n"
    "Raises\n------\nEvaluationError\n    If the sample's variables differ from the model's.";
constexpr const char* kViolatedConstraintsDoc =
    "Get the constraints of the model that a sample violates.\n\n"
    "Returns\n-------\nConstraintCollection\n    Copies of the violated constraints, in the model's order.";
constexpr const char* kEncodeDoc =
    "Serialize the model into a compact binary format.\n\n"
    "Parameters\n----------\ncompress : bool, optional\n    Whether to compress the binary output, by default True.\n"
    "level : int, optional\n    The zstd compression level, by default 3.\n\n"
    "Returns\n-------\nbytes\n    The encoded model (metadata is not encoded).";
constexpr const char* kDecodeDoc =
    "Reconstruct a model from bytes made by `Model.encode()`.\n\n"
    "Parameters\n----------\ndata : bytes\n    The encoded model.\n\n"
    "Returns\n-------\nModel\n    The decoded model, on a new environment, with empty metadata.";
constexpr const char* kNameDoc = "Return the name of the model.";
constexpr const char* kSenseDoc = "Get the sense of the model";
constexpr const char* kObjectiveDoc = "Get the objective expression of the model.";
constexpr const char* kConstraintsDoc = "Access the set of constraints associated with the model.";
constexpr const char* kEnvironmentDoc = "Get the environment in which this model is defined.";
constexpr const char* kNumVariablesDoc = "Return the number of variables defined in the model.";
constexpr const char* kNumConstraintsDoc = "Return the number of constraints defined in the model.";

using Codec = CodecMethods<ModelCodec>;

// Ties each Python name to its function, spec and docstring. The spec given here must be the one
// the function itself parses with, since the two are named separately.
ClassMembers model_members() {
    ClassMembers m = ClassMembers::of<ModelValue>();
    m.methods = {
        method<model_add_variable>(model_add_variable_spec, kAddVariableDoc),
        method<model_add_variable_with_fallback>(model_add_variable_with_fallback_spec, kAddVariableWithFallbackDoc),
        method<model_get_variable>(model_get_variable_spec, kGetVariableDoc),
        method<model_variables>(model_variables_spec, kVariablesDoc),
        method<model_vtypes_method>(model_vtypes_method_spec, kVtypesDoc),
        method<model_set_sense>(model_set_sense_spec, kSetSenseDoc),
        method<model_set_objective>(model_set_objective_spec, kSetObjectiveDoc),
        method<model_add_objective>(model_add_objective_spec, kAddObjectiveDoc),
        method<model_add_constraint>(model_add_constraint_spec, kAddConstraintDoc),
        method<model_substitute>(model_substitute_spec, kSubstituteDoc),
        method<model_deep_clone>(model_deep_clone_spec),
        method<model_get_specs>(model_get_specs_spec),
        method<model_satisfies>(model_satisfies_spec),
        method<model_equal_contents>(model_equal_contents_spec),
        method<model_evaluate>(model_evaluate_spec, kEvaluateDoc),
        method<model_evaluate_sample>(model_evaluate_sample_spec, kEvaluateSampleDoc),
        method<model_violated_constraints>(model_violated_constraints_spec, kViolatedConstraintsDoc),
        Codec::encode_method(kEncodeDoc), Codec::serialize_method(kSerializeAliasDoc),
        Codec::decode_method(kDecodeDoc), Codec::deserialize_method(kDeserializeAliasDoc),
        Codec::reduce_method(),
    };
    // `sense` has a getter only and is changed through set_sense or set_objective. The environment
    // and the two counts are read-only too, while name, objective, constraints and metadata can be
    // assigned.
    m.getsets = {
        property<model_get_name, model_set_name>("name", kNameDoc),
        getter<model_get_sense>("sense", kSenseDoc),
        property<model_get_objective, model_set_objective_prop>("objective", kObjectiveDoc),
        property<model_get_constraints, model_set_constraints>("constraints", kConstraintsDoc),
        getter<model_get_environment>("environment", kEnvironmentDoc),
        getter<model_get_num_variables>("num_variables", kNumVariablesDoc),
        getter<model_get_num_constraints>("num_constraints", kNumConstraintsDoc),
        property<model_get_metadata, model_set_metadata>("_metadata"),
    };
    // Comparison and hash are registered together: Python does not inherit a hash for a type that
    // defines its own comparison, so without the hash slot models could not be dictionary keys.
    m.slots = {
        slot<Py_tp_new, model_new>(),
        slot<Py_tp_str, model_str>(),
        slot<Py_tp_repr, model_repr>(),
        slot<Py_tp_richcompare, model_compare>(),
        slot<Py_tp_hash, model_hash>(),
    };
    return m;
}

ClassRegistration reg(ClassId::Model, {.constructor = &model_new_spec, .doc = kModelClassDoc}, model_members);

}  // namespace

// The common way from a plain Model to the value a Python object holds. It always attaches new
// metadata, so models from the constructor, from deep_clone and from LP text all start without any
// of their own.
ModelValue new_model_value(Model m) { return ModelValue{new_shared_model(std::move(m)), new_model_metadata()}; }

Result<PyRef> create_model_object(ModelValue v) {
    return create_object(ClassId::Model, std::move(v));
}

// For constructors called through Python, where the requested type may be a subclass;
// create_model_object above always makes a plain Model.
Result<PyRef> create_model_object_of_type(PyTypeObject* type, ModelValue v) {
    return create_object_of_type(type, std::move(v));
}

// The same borrows as used in this file, offered to other bindings; the result must be kept for as
// long as the ModelValue is used.
Result<Borrow<ModelValue>> extract_model_ref(PyObject* obj) { return model_ref(obj); }
Result<Borrow<ModelValue>> extract_model_mut(PyObject* obj) { return model_mut(obj); }
// Gives a ModelValue of the caller's own, so no borrow stays open. Its model member is a shared
// handle, so the copy refers to the same model and is no clone; deep_clone_model is the way to an
// independent one.
Result<ModelValue> extract_model_value(PyObject* obj) { return extract_copy<ModelValue>(obj, ClassId::Model); }

}  // namespace mv::py
