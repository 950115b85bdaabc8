// quicksum: the sum of an iterable's items into one expression.
#include <cmath>
#include <deque>

#include "core/environment/active.hpp"
#include "core/expression/logged_sum.hpp"
#include "py_bindings/module.hpp"
#include "py_bindings/py_expr.hpp"

namespace mv::py {

namespace {

// The drained items, and the exception the iterator raised after them.
// Nothing after the first exception is ever looked at (the scan and the
// additions both stop there), so draining stops at it.
struct Drained {
    std::vector<PyRef> items;
    std::optional<Error> error;
};

Drained collect_quicksum_operands(PyObject* iter, Py_ssize_t hint) {
    Drained d;
    d.items.reserve(claimed_room(hint));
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

// A model's objective as the accumulator, item by item: each item is added in
// place, the model locked for each addition, and a copy of the objective
// taken first puts it back when memory runs out part way.
Result<PyRef> quicksum_into_view_by_item(ExpressionHolder acc, Drained drained) {
    std::optional<Expression> before;
    MV_TRY(call_guarded([&]() -> Result<PyRef> {
        before = clone_view(acc);
        return PyRef();
    }));
    for (const PyRef& item : drained.items) {
        Result<PyRef> r = call_guarded([&]() -> Result<PyRef> {
            MV_TRY(apply_in_place(acc, item.get(), nullptr, BinOp::Add));
            return PyRef();
        });
        if (!r.ok()) {
            if (r.error().cls == ExcClass::MemoryError)
                MV_TRY(call_guarded([&]() -> Result<PyRef> {
                    write_view(acc, [&](Expression& e) { e = std::move(*before); });
                    return PyRef();
                }));
            return std::move(r).error();
        }
    }
    if (drained.error) return *drained.error;
    return create_expression_holder_object(std::move(acc));
}

// Whether a coefficient or the offset of f is NaN.
bool holds_nan(const Expression& f) {
    if (std::isnan(f.offset)) return true;
    for (const auto& l : f.linear.entries.settled())
        if (std::isnan(l.coef)) return true;
    if (f.quadratic)
        for (const auto r : f.quadratic->rows())
            for (const auto& q : r.entries)
                if (std::isnan(q.coef)) return true;
    if (f.higher_order)
        for (size_t i = 0; i < f.higher_order->size(); ++i)
            if (std::isnan(f.higher_order->coef(i))) return true;
    return false;
}

// An item the merged addition below takes: reading it runs no Python code
// (a float, an int, a bool, a Variable, an owned Expression) and it holds no
// NaN. Where two NaNs meet, a sum keeps the one its operand order gives,
// which the merge does not follow: such items are added one by one.
bool mergeable_item(PyObject* o) {
    if (PyFloat_Check(o)) return !std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o) || PyBool_Check(o)) return true;
    if (Py_TYPE(o) == type_object_or_panic(ClassId::Variable)) return true;
    if (!is_expression_object(o)) return false;
    auto b = extract_expression_ref(o);
    if (!b.ok()) return false;
    const ExpressionHolder& h = *b.value();
    const Expression* f = std::get_if<Expression>(&h);
    return f && !holds_nan(*f);
}

// One item into the sum, as the in-place addition takes it.
Result<void> add_item(LoggedSum& sum, PyObject* item) {
    Operand o = classify_operand(item);
    switch (o.kind) {
        case Operand::Kind::Number:
            sum.add_number(o.number);
            return {};
        case Operand::Kind::Variable: return sum.add_variable(*o.var);
        case Operand::Kind::Expression: {
            auto f = MV_TRY(borrow_expression_operand(o.obj));
            return read_view(*f, [&](const Expression& g) { return sum.add_expression(g); });
        }
        case Operand::Kind::Other: break;
    }
    return unsupported_operand();
}

// A model's objective as the accumulator: every item is drained first, then
// the items are added with the model locked once, their linear and quadratic
// terms merged at the end. The result is the one of adding them one by one;
// after a failure the items before it stay added, and when memory runs out
// the objective is put back as it was. The cost follows the items.
Result<PyRef> quicksum_into_view(ExpressionHolder acc, PyObject* iterable, PyObject* iter) {
    Py_ssize_t hint = PyObject_LengthHint(iterable, 0);
    if (hint < 0) {
        if (stop_pending()) return fetch_pyerr();
        PyErr_Clear();
        hint = 0;
    }
    Drained drained = collect_quicksum_operands(iter, hint);
    for (const PyRef& item : drained.items)
        if (!mergeable_item(item.get())) return quicksum_into_view_by_item(std::move(acc), std::move(drained));
    std::optional<Error> failure;
    MV_TRY(call_guarded([&]() -> Result<PyRef> {
        write_view(acc, [&](Expression& e) {
            LoggedSum sum(e);
            try {
                for (const PyRef& item : drained.items) {
                    Result<void> r = add_item(sum, item.get());
                    if (!r.ok()) {
                        failure = std::move(r).error();
                        break;
                    }
                }
                sum.commit();
            } catch (...) {
                sum.rollback();
                throw;
            }
        });
        return PyRef();
    }));
    if (failure) return *failure;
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
        // The scan's record of an item's environment.
        auto note_env = [&](const SharedEnvironment& env) __attribute__((always_inline)) {
            if (!any_env) {
                any_env = true;
                first_env_index = index;
                first_env = env;
            }
            if (!last_env.same(env)) last_env = env;
        };
        // Without a start, the accumulator begins at the first item with an environment.
        auto start_at = [&](size_t at) {
            if (infer && !sum && any_env && at == first_env_index) {
                acc.emplace(first_env, pending);
                sum.emplace(*acc);
            }
        };
        auto record = [&](size_t at, Result<void> added) {
            if (!added.ok()) {
                failure = std::move(added).error();
                fail_index = at;
            }
        };
        auto add = [&](size_t at, PyObject* o) {
            if (failure) return;
            start_at(at);
            if (!sum) {
                Operand op = classify_operand(o);
                if (op.kind == Operand::Kind::Number) {
                    pending += op.number;
                    return;
                }
                record(at, unsupported_operand());
                return;
            }
            record(at, accumulate(*sum, o));
        };
        PyTypeObject* const expr_type = type_object_or_panic(ClassId::Expression);
        for (;; ++index) {
            PyObject* raw = PyIter_Next(iter);
            if (!raw) break;
            PyRef item = PyRef::steal(raw);
            PyObject* o = item.get();
            // The common item, a fresh expression only this call holds (c * x):
            // one borrow serves the scan and the addition.
            if (Py_TYPE(o) == expr_type && Py_REFCNT(o) == 1 && kept.empty()) {
                auto b = try_borrow_instance<ExpressionHolder>(o, ClassId::Expression);
                const Expression* e = b ? std::get_if<Expression>(&**b) : nullptr;
                if (e) {
                    if (infer) note_env(e->env);
                    if (failure) continue;
                    start_at(index);
                    // one linear term and nothing else (c * x)
                    if (sum && !e->quadratic && !e->higher_order && e->env.same(acc->env)) {
                        const auto& lin = e->linear.entries.settled();
                        if (lin.size() == 1) {
                            const LinearEntry t = *lin.data();
                            sum->add_single_term(e->offset, e->active.len(), t.id, t.coef);
                            continue;
                        }
                    }
                    record(index, sum ? sum->add_expression(*e) : Result<void>(unsupported_operand()));
                    continue;
                }
            }
            if (infer) {
                if (auto env = item_env(o)) note_env(*env);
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

}  // namespace

}  // namespace mv::py
