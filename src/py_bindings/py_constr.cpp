// Constraint, Comparator, ConstraintCollection and ConstraintCollectionIterator.
#include "py_bindings/py_encoding.hpp"
#include "py_bindings/py_constr.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/expression/expr_writer.hpp"
#include "py_bindings/py_compare.hpp"
#include "py_bindings/py_expr.hpp"
#include "py_bindings/py_var.hpp"

namespace mv::py {

namespace {

// ---------------------------------------------------------------------------
// Comparator

constexpr std::array<Comparator, 3> kComparators = {Comparator::Eq, Comparator::Le, Comparator::Ge};

// Serves `name`, `value` and repr alike, so these three agree, while str goes through
// comparator_symbol instead.
Result<PyRef> comparator_name_body(PyObject* self) {
    auto me = MV_TRY(borrow_ref<Comparator>(self, ClassId::Comparator));
    return call_guarded([&]() -> Result<PyRef> { return to_py(comparator_name(*me)); });
}

Result<PyRef> comparator_str(PyObject* self) {
    auto me = MV_TRY(borrow_ref<Comparator>(self, ClassId::Comparator));
    return call_guarded([&]() -> Result<PyRef> { return to_py(comparator_symbol(*me)); });
}

// --- docs

constexpr const char* kComparatorClassDoc = R"doc(Comparison operators used to define constraints.

A constraint compares its left-hand side with its right-hand side using one of
``Eq`` (==), ``Le`` (<=) or ``Ge`` (>=).

Examples
--------
>>> import morvane as mv
>>> c = mv.Constraint(x, 1.0, mv.Comparator.Le))doc";

// There is no Py_tp_new slot among these: the values are reached as class attributes, such as
// `Comparator.Le`, or come from create_comparator_object.
ClassMembers comparator_members() {
    ClassMembers m = ClassMembers::of<Comparator>();
    m.getsets = {getter<comparator_name_body>("name"), getter<comparator_name_body>("value")};
    m.slots = {
        slot<Py_tp_str, comparator_str>(),
        slot<Py_tp_repr, comparator_name_body>(),
        slot<Py_nb_int, enum_int<Comparator, ClassId::Comparator>>(),
        slot<Py_tp_richcompare, enum_compare<Comparator, ClassId::Comparator>>(),
    };
    // The attribute name is passed on as a bare pointer, so comparator_name must give
    // null-terminated text. c is captured by value because the callback can run after the loop has
    // ended.
    for (Comparator c : kComparators)
        m.class_attrs.push_back({comparator_name(c).data(), [c] { return create_comparator_object(c); }});
    return m;
}

ClassRegistration comparator_reg(ClassId::Comparator, {.doc = kComparatorClassDoc}, comparator_members);

// ---------------------------------------------------------------------------
// Constraint

const ArgSpec constraint_new_spec{"Constraint", "__new__", {"lhs", "rhs", "comparator", "name"}, 3};
// The argument order is lhs, rhs, comparator, name, so the comparator is a[2]. Comparator and name
// are converted before the operands are looked at, hence a wrong comparator is reported ahead of a
// wrong lhs. A plain number is accepted as rhs but not as lhs.
Result<PyRef> constraint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[4];
    MV_TRY(parse_tuple_args(constraint_new_spec, args, kwargs, a));
    Comparator cmp = MV_TRY(label(extract_comparator_value(a[2]), "comparator"));
    auto name = MV_TRY(label(extract_optional<std::string>(a[3], extract_str), "name"));
    return call_guarded([&]() -> Result<PyRef> {
        Expression lhs;
        if (is_instance(a[0], ClassId::Expression)) {
            auto h = MV_TRY(extract_expression_ref(a[0]));
            // A copy is needed because move_operand_left subtracts from lhs in place; without it
            // the caller's expression, or a model's objective behind a view, would change.
            lhs = clone_view(*h);
        } else if (is_instance(a[0], ClassId::Variable)) {
            VariableBox x = MV_TRY(extract_variable_value(a[0]));
            // Two variables give a constraint here even with Eq: `Constraint(x, y, Comparator.Eq)`
            // becomes x - y == 0, whereas the operator `x == y` gives a bool.
            lhs = expression_from_variable(x->env, x->id, 1.0);
        } else {
            return err::type_error("unsupported type for lhs in operation");
        }
        // Operands of different environments fail inside this call with their own error; only an
        // operand of an unsupported kind comes back empty and gets the message below.
        std::optional<double> rhs = MV_TRY(move_operand_left(lhs, a[1]));
        if (!rhs) return err::type_error("unsupported type for rhs in operation");
        Constraint c = MV_TRY(new_constraint(std::move(lhs), cmp, std::move(name), *rhs));
        // Uses the type Python passed in, so that a subclass gets an instance of itself.
        // create_constraint_object would make a plain Constraint.
        return create_object_of_type(type, SharedConstraint::make(std::move(c)));
    });
}

// f(const Constraint&) under the cell's lock.
template <class F>
Result<PyRef> read_constraint(PyObject* self, F&& f) {
    // The borrow is taken outside the callback and so outlasts the read lock on the cell. f has to
    // return a finished Python object, since its reference to the constraint ends with the lock.
    auto me = MV_TRY(borrow_ref<SharedConstraint>(self, ClassId::Constraint));
    return call_guarded([&]() -> Result<PyRef> {
        auto c = me->lock_read();
        return f(*c);
    });
}

// Gives a copy, so an in-place change to the returned expression does not reach the constraint.
Result<PyRef> constraint_lhs(PyObject* self) {
    return read_constraint(self, [](const Constraint& c) { return create_expression_object(clone_expression(c.lhs)); });
}

Result<PyRef> constraint_rhs(PyObject* self) {
    return read_constraint(self, [](const Constraint& c) -> Result<PyRef> { return to_py(c.rhs); });
}

Result<PyRef> constraint_name(PyObject* self) {
    return read_constraint(self, [](const Constraint& c) -> Result<PyRef> {
        // A missing name is reported as None, so whatever text c.name holds in that case does not
        // reach Python through this getter.
        if (is_unnamed(c)) return PyRef::none();
        return to_py(c.name);
    });
}

Result<PyRef> constraint_comparator(PyObject* self) {
    return read_constraint(self, [](const Constraint& c) { return create_comparator_object(c.comparator); });
}

Result<PyRef> constraint_str(PyObject* self) {
    return read_constraint(self, [](const Constraint& c) -> Result<PyRef> {
        // The formatter has no way to report an error, so the ids in the left side are checked
        // against their environment first. A failed check raises instead of printing.
        MV_TRY(check_ids_in_environment(c.lhs));
        return to_py(fmt_constraint(c));
    });
}

Result<PyRef> constraint_repr(PyObject* self) {
    return read_constraint(self, [](const Constraint& c) -> Result<PyRef> {
        MV_TRY(check_ids_in_environment(c.lhs));
        return to_py(fmt_constraint_debug(c, dbg::kPretty));
    });
}

// An operand that is no Constraint gives NotImplemented rather than false, which lets Python try
// the other operand's comparison before it falls back to identity.
Result<PyRef> constraint_eq(PyObject* self, PyObject* other) {
    auto me = borrow_ref<SharedConstraint>(self, ClassId::Constraint);
    if (!me.ok()) return PyRef::not_implemented();
    if (!is_instance(other, ClassId::Constraint)) return PyRef::not_implemented();
    auto them = extract_constraint_value(other);
    if (!them.ok()) return PyRef::not_implemented();
    const SharedConstraint& a = *me.value();
    const SharedConstraint& b = them.value();
    return call_guarded([&]() -> Result<PyRef> {
        // Two Python objects can share one cell. Answering early avoids taking the same read lock
        // twice in one thread, and makes a constraint equal to itself whatever numbers it holds.
        if (a.same(b)) return PyRef::boolean(true);
        auto ga = a.lock_read();
        auto gb = b.lock_read();
        return PyRef::boolean(constraints_equal(*ga, *gb));
    });
}

Result<PyRef> constraint_compare(PyObject* self, PyObject* other, int op) {
    // negated_equality compares again with Py_EQ, which comes back to this function and ends in
    // constraint_eq. So == and != cannot disagree.
    if (op == Py_NE) return negated_equality(self, other);
    return dispatch_equality_compare(self, other, op, &constraint_eq);
}

// --- docs

constexpr const char* kConstraintClassDoc = R"doc(A symbolic constraint formed by comparing an expression to a constant.

The constant part of the left-hand side is moved to the right-hand side.

Examples
--------
>>> import morvane as mv
>>> with mv.Environment():
...     x = mv.Variable("x")
...     c = x + 1 <= 3)doc";
constexpr const char* kLhsDoc = "Get the left-hand side of the constraint";
constexpr const char* kRhsDoc = "Get the right-hand side of the constraint";
constexpr const char* kNameDoc = "Get the name of the constraint.";
constexpr const char* kComparatorDoc = "Get the comparator of the constraint";

// The attributes have getters only. In this binding a constraint's name changes through
// add_constraint_to, when a collection is given a constraint together with a name.
ClassMembers constraint_members() {
    ClassMembers m = ClassMembers::of<SharedConstraint>();
    m.getsets = {
        getter<constraint_lhs>("lhs", kLhsDoc),
        getter<constraint_rhs>("rhs", kRhsDoc),
        getter<constraint_name>("name", kNameDoc),
        getter<constraint_comparator>("comparator", kComparatorDoc),
    };
    m.slots = {
        slot<Py_tp_new, constraint_new>(),
        slot<Py_tp_str, constraint_str>(),
        slot<Py_tp_repr, constraint_repr>(),
        slot<Py_tp_richcompare, constraint_compare>(),
    };
    return m;
}

// The constructor's spec is passed by address, so it must stay a namespace-scope constant and not
// become a temporary.
ClassRegistration constraint_reg(ClassId::Constraint, {.constructor = &constraint_new_spec, .doc = kConstraintClassDoc},
                                 constraint_members);

// ---------------------------------------------------------------------------
// ConstraintCollection

using Holder = ConstraintCollectionHolder;

// Renames the given constraint when a name is given (the new name stays on it
// even if the insertion fails, unless memory ran out), then inserts a copy of
// it. A model's view refuses a constraint of another environment before
// renaming it.
Result<void> add_constraint_to(Holder& h, const SharedConstraint& c, const std::optional<std::string>& name) {
    {
        // The environment is copied out and the read lock ends with this statement. It must not be
        // held any longer, because the rename below takes the write lock on the same cell.
        SharedEnvironment env = c.lock_read()->lhs.env;
        MV_TRY(check_view_accepts(h, env));
    }
    // Created before the rename and kept until the insertion is over, because rename and guard
    // work as a pair: the first goes through it so that the second can put the old name back.
    RenameUndo undo(c);
    if (name) {
        // A returned reason means the name was refused, and nothing is inserted. The write lock is
        // released when this statement ends, so it is not held while write_view locks a model;
        // that would reverse the lock order used below.
        auto reason = with_write_lock(c, [&](Constraint& g) { return undo.rename(g, *name); });
        if (reason) return err::illegal_constraint_name(std::move(*reason));
    }
    // a view locks its model first, then the constraint's cell
    return undo.guard([&] {
        return write_view(h, [&](ConstraintCollection& cs) -> Result<void> {
            auto g = c.lock_read();
            return insert_constraint(cs, *g);
        });
    });
}

const ArgSpec collection_new_spec{"ConstraintCollection", "__new__", {}, 0};
Result<PyRef> collection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    MV_TRY(parse_tuple_args(collection_new_spec, args, kwargs, nullptr));
    // A collection made from Python holds its own constraints. The same Holder type can also be a
    // view of a model's constraints, which is why the other methods go through read_view and
    // write_view.
    return call_guarded([&] { return create_object_of_type(type, Holder(ConstraintCollection{})); });
}

const ArgSpec collection_add_constraint_spec{"ConstraintCollection", "add_constraint", {"constraint", "name"}, 1};
Result<PyRef> collection_add_constraint(PyObject* self, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(collection_add_constraint_spec, args, a));
    auto me = MV_TRY(extract_constraint_collection_mut(self));
    // This copies the handle, not the constraint behind it. With `cc.add_constraint(c, "limit")`
    // the caller's own c is therefore called limit afterwards, while the collection keeps a
    // separate copy.
    SharedConstraint c = MV_TRY(label(extract_constraint_value(a[0]), "constraint"));
    auto name = MV_TRY(label(extract_optional<std::string>(a[1], extract_str), "name"));
    return call_guarded([&]() -> Result<PyRef> {
        MV_TRY(add_constraint_to(*me, c, name));
        return PyRef::none();
    });
}

// (Constraint, str or None)
std::optional<std::pair<SharedConstraint, std::optional<std::string>>> constraint_name_pair(PyObject* o) {
    // Only a tuple of exactly two items counts; a list does not. A mismatch gives nullopt and no
    // error, because the caller still has to try the operand as a single constraint. `(c, 5)`
    // fails both attempts and ends as a TypeError in collection_iadd.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return std::nullopt;
    auto c = extract_constraint_value(PyTuple_GET_ITEM(o, 0));
    if (!c.ok()) return std::nullopt;
    PyObject* n = PyTuple_GET_ITEM(o, 1);
    // `(c, None)` means the same as c alone: it is inserted without a rename.
    if (n == Py_None) return std::make_pair(std::move(c).value(), std::optional<std::string>());
    auto name = extract_str(n);
    if (!name.ok()) return std::nullopt;
    return std::make_pair(std::move(c).value(), std::optional<std::string>(std::move(name).value()));
}

// Accepts `cc += c` and `cc += (c, "limit")`. An unusable left side gives NotImplemented, but an
// unsupported right side raises at once, so Python tries no other operator for it.
Result<PyRef> collection_iadd(PyObject* self, PyObject* other) {
    auto me = extract_constraint_collection_mut(self);
    if (!me.ok()) return PyRef::not_implemented();
    Holder& h = *me.value();
    return call_guarded([&]() -> Result<PyRef> {
        SharedConstraint c;
        std::optional<std::string> name;
        if (auto pair = constraint_name_pair(other)) {
            c = std::move(pair->first);
            name = std::move(pair->second);
        } else if (auto single = extract_constraint_value(other); single.ok()) {
            c = std::move(single).value();
        } else {
            return err::type_error("unsupported type for operation");
        }
        MV_TRY(add_constraint_to(h, c, name));
        // Python binds the left-hand name to the result of an in-place operator, so self has to be
        // returned; None would replace the caller's collection.
        return PyRef::borrow(self);
    });
}

// Shared by `cc[key]` and `cc.get(key)`. Both report a failed lookup in the same way, and get
// takes no default value.
Result<PyRef> lookup(const Holder& h, const ConstraintKey& key) {
    return call_guarded([&]() -> Result<PyRef> {
        // The constraint is taken out under read_view, and the Python object is made after that
        // has ended. The object gets a cell of its own, so renaming it later does not rename the
        // entry in the collection.
        Constraint c = MV_TRY(read_view(h, [&](const ConstraintCollection& cs) { return get_constraint_by_key(cs, key); }));
        return create_constraint_object(std::move(c));
    });
}

Result<PyRef> collection_getitem(PyObject* self, PyObject* key) {
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    ConstraintKey k = MV_TRY(label(extract_constraint_key(key), "n"));
    return lookup(*me, k);
}

const ArgSpec collection_get_spec{"ConstraintCollection", "get", {"item"}, 1};
Result<PyRef> collection_get(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(collection_get_spec, args, a));
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    ConstraintKey k = MV_TRY(label(extract_constraint_key(a[0]), "item"));
    return lookup(*me, k);
}

// Python uses this slot for `del cc[key]` too, with a null value. That case is refused before the
// key is converted; deleting goes through remove. Unlike add_constraint, an assignment does not
// rename the constraint that was passed in.
Result<void> collection_setitem(PyObject* self, PyObject* key, PyObject* value) {
    if (!value) return cannot_delete_item();
    auto me = MV_TRY(extract_constraint_collection_mut(self));
    ConstraintKey k = MV_TRY(label(extract_constraint_key(key), "n"));
    SharedConstraint c = MV_TRY(label(extract_constraint_value(value), "c"));
    Holder& h = *me;
    return call_guarded([&]() -> Result<void> {
        // copied under the value's lock, which is released before a view's model is locked
        Constraint copy = clone_constraint(*c.lock_read());
        // Has to come before write_view, so that a constraint of another environment is refused
        // while the model is still untouched.
        MV_TRY(check_view_accepts(h, copy.lhs.env));
        return write_view(h, [&](ConstraintCollection& cs) { return replace_constraint_by_key(cs, k, std::move(copy)); });
    });
}

const ArgSpec collection_remove_spec{"ConstraintCollection", "remove", {"item"}, 1};
Result<PyRef> collection_remove(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(collection_remove_spec, args, a));
    auto me = MV_TRY(extract_constraint_collection_mut(self));
    ConstraintKey k = MV_TRY(label(extract_constraint_key(a[0]), "item"));
    Holder& h = *me;
    return call_guarded([&]() -> Result<PyRef> {
        // The callback passes no result on, so the None returned to Python does not tell whether
        // an entry matched the key.
        write_view(h, [&](ConstraintCollection& cs) { remove_constraint_by_key(cs, k); });
        return PyRef::none();
    });
}

Result<uint64_t> collection_len(PyObject* self) {
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    const Holder& h = *me;
    return call_guarded([&]() -> Result<uint64_t> {
        return static_cast<uint64_t>(read_view(h, [](const ConstraintCollection& cs) { return cs.size(); }));
    });
}

// The snapshot behind an iterator.
struct CollectionIter {
    // Copies made when items() was called. Adding or removing constraints during the loop neither
    // disturbs the iteration nor shows up in it.
    std::vector<std::pair<std::string, Constraint>> items;
    // Index of the next item to hand out, from 0 up to items.size(). Constraints before it have
    // been moved from and must not be read again.
    size_t pos = 0;
};

const ArgSpec collection_items_spec{"ConstraintCollection", "items", {}, 0};
// Every call copies the whole collection and starts at its beginning, so two iterators do not
// affect each other. With three constraints present the iterator yields three, even if the
// collection is emptied meanwhile.
Result<PyRef> collection_items(PyObject* self, Args args) {
    MV_TRY(parse_args(collection_items_spec, args, nullptr));
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    const Holder& h = *me;
    return call_guarded([&]() -> Result<PyRef> {
        return create_object(ClassId::ConstraintCollectionIterator, CollectionIter{collect_constraint_items(h), 0});
    });
}

const ArgSpec collection_ctypes_spec{"ConstraintCollection", "ctypes", {}, 0};
Result<PyRef> collection_ctypes(PyObject* self, Args args) {
    MV_TRY(parse_args(collection_ctypes_spec, args, nullptr));
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    const Holder& h = *me;
    return call_guarded([&]() -> Result<PyRef> {
        // Only the comparators are gathered under read_view; the Python list is built afterwards.
        // Two Le constraints and one Eq give a list of two, and an empty collection gives an empty
        // list.
        std::vector<Comparator> found =
            read_view(h, [](const ConstraintCollection& cs) { return collect_distinct_comparators(cs); });
        return build_list(found.size(), [&](size_t i) { return create_comparator_object(found[i]); });
    });
}

const ArgSpec collection_equal_contents_spec{"ConstraintCollection", "equal_contents", {"other"}, 1};
// Differs from == in two ways: it uses holders_collections_equal instead of holders_maps_equal,
// and an argument that is no collection raises an error naming `other` instead of giving
// NotImplemented.
Result<PyRef> collection_equal_contents(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(collection_equal_contents_spec, args, a));
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    auto other = MV_TRY(label(extract_constraint_collection_ref(a[0]), "other"));
    // Both holders are handed over whole, without read_view around them. Either may be a view,
    // perhaps of the same model, so locking the two sides is left to the helper.
    return call_guarded([&]() -> Result<PyRef> { return PyRef::boolean(holders_collections_equal(*me, *other)); });
}

Result<PyRef> collection_eq(PyObject* self, PyObject* other) {
    auto me = extract_constraint_collection_ref(self);
    if (!me.ok()) return PyRef::not_implemented();
    if (!is_instance(other, ClassId::ConstraintCollection)) return PyRef::not_implemented();
    // The type is known to match here, so a failure means that the object could not be borrowed.
    // It is raised as an error, whereas constraint_eq answers NotImplemented in the same
    // situation.
    auto them = MV_TRY(extract_constraint_collection_ref(other));
    return call_guarded([&]() -> Result<PyRef> { return PyRef::boolean(holders_maps_equal(*me.value(), *them)); });
}

Result<PyRef> collection_compare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) return negated_equality(self, other);
    return dispatch_equality_compare(self, other, op, &collection_eq);
}

Result<PyRef> collection_str(PyObject* self) {
    auto me = MV_TRY(extract_constraint_collection_ref(self));
    const Holder& h = *me;
    return call_guarded([&]() -> Result<PyRef> {
        // The id check and the formatting share one read_view call, so the text describes the very
        // state that was checked. The string owns its characters and can be converted once the
        // view is released.
        std::string text = MV_TRY(read_view(h, [](const ConstraintCollection& cs) -> Result<std::string> {
            MV_TRY(check_ids_in_environment(cs));
            return fmt_constraint_collection(cs);
        }));
        return to_py(text);
    });
}

// --- docs

constexpr const char* kConstraintCollectionClassDoc = R"doc(A collection of symbolic constraints used to define a model.

Constraints are kept in insertion order under their names.

Examples
--------
>>> import morvane as mv
>>> cc = mv.ConstraintCollection()
>>> cc += x <= 1)doc";
constexpr const char* kAddConstraintDoc = "Add a constraint to the collection.";
constexpr const char* kItemsDoc = "Iterate over all items (`(name, constraint)`) in the collection.";
constexpr const char* kCtypesDoc = "Get all unique constraint types identified using their comparator.";
constexpr const char* kEncodeDoc = "Serialize the constraint collection to a binary blob.";
constexpr const char* kDecodeDoc =
    "Reconstruct a constraint collection from bytes made by `ConstraintCollection.encode()`, on the given "
    "environment.";

using Codec = CodecMethods<ConstraintCollectionCodec>;

// str and repr use the same function. No Py_tp_iter slot is set, so loops go through items(). The
// encoding and pickling methods come from Codec and have no functions of their own here.
ClassMembers collection_members() {
    ClassMembers m = ClassMembers::of<Holder>();
    m.methods = {
        method<collection_add_constraint>(collection_add_constraint_spec, kAddConstraintDoc),
        method<collection_get>(collection_get_spec),
        method<collection_remove>(collection_remove_spec),
        method<collection_items>(collection_items_spec, kItemsDoc),
        method<collection_ctypes>(collection_ctypes_spec, kCtypesDoc),
        method<collection_equal_contents>(collection_equal_contents_spec),
        Codec::encode_method(kEncodeDoc), Codec::serialize_method(kSerializeAliasDoc),
        Codec::decode_method(kDecodeDoc), Codec::deserialize_method(kDeserializeAliasDoc),
        Codec::pickle_decode_method(kPickleDecodeDoc), Codec::reduce_method(),
    };
    m.slots = {
        slot<Py_tp_new, collection_new>(),
        slot<Py_tp_str, collection_str>(),
        slot<Py_tp_repr, collection_str>(),
        slot<Py_tp_richcompare, collection_compare>(),
        slot<Py_nb_inplace_add, collection_iadd>(),
        slot<Py_mp_subscript, collection_getitem>(),
        slot<Py_mp_ass_subscript, collection_setitem>(),
        slot<Py_mp_length, collection_len>(),
    };
    return m;
}

ClassRegistration collection_reg(ClassId::ConstraintCollection,
                                 {.constructor = &collection_new_spec, .doc = kConstraintCollectionClassDoc},
                                 collection_members);

// ---------------------------------------------------------------------------
// ConstraintCollectionIterator

Result<PyRef> iterator_iter(PyObject* self) { return PyRef::borrow(self); }

// Needs a mutable borrow because each step advances pos and moves a constraint out of the
// snapshot.
Result<PyRef> iterator_next(PyObject* self) {
    auto me = MV_TRY(borrow_mut<CollectionIter>(self, ClassId::ConstraintCollectionIterator));
    return call_guarded([&]() -> Result<PyRef> {
        // pos stays at the end, so calling next again on an exhausted iterator stops again.
        if (me->pos >= me->items.size()) return PyRef();  // exhausted: StopIteration
        // pos advances before the conversion, so if making the Python object fails, the next call
        // goes on with the following item and does not return to one that has been moved from.
        auto& [key, c] = me->items[me->pos++];
        PyRef k = to_py(key);
        // Each item is visited once, so its constraint is moved, not copied. k and obj keep their
        // references until the tuple has been built from the raw pointers.
        PyRef obj = MV_TRY(create_constraint_object(std::move(c)));
        return build_tuple({k.get(), obj.get()});
    });
}

// --- docs

constexpr const char* kConstraintCollectionIteratorClassDoc = R"doc(Iterate over the name, constraint tuples of a constraint collection.

Examples
--------
>>> for name, constraint in collection.items():
...     print(name, constraint))doc";

// Python expects an iterator to return itself from iter(), so both slots are needed for the result
// of items() to work in a for loop.
ClassMembers iterator_members() {
    ClassMembers m = ClassMembers::of<CollectionIter>();
    m.slots = {
        slot<Py_tp_iter, iterator_iter>(),
        slot<Py_tp_iternext, iterator_next>(),
    };
    return m;
}

ClassRegistration iterator_reg(ClassId::ConstraintCollectionIterator, {.doc = kConstraintCollectionIteratorClassDoc},
                               iterator_members);

// ---------------------------------------------------------------------------
// Keys


Result<uint64_t> extract_u64_index(PyObject* o) {
    // Takes integers and objects with `__index__`, but no floats: 1.0 is refused rather than cut
    // to 1. A bool is an integer in Python, so True means position 1.
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // The value -1 signals failure but is also what the largest 64-bit number, 2^64 - 1, looks
    // like, so only a pending exception tells them apart. Negative Python integers overflow here,
    // so `cc[-1]` does not count from the end.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<uint64_t>(v);
}

}  // namespace

// The type decides the meaning: 0 is a position, while "0" is a name. The integer is tried first,
// and ordinary text falls through because str has no `__index__`.
Result<ConstraintKey> extract_constraint_key(PyObject* obj) {
    auto as_int = extract_u64_index(obj);
    if (as_int.ok()) return ConstraintKey::position(as_int.value());
    // An error that is_stop picks out ends the attempt at once; trying the string next would hide
    // it behind a message about types.
    if (is_stop(as_int.error())) return std::move(as_int).error();
    auto as_str = extract_str(obj);
    if (as_str.ok()) return ConstraintKey::key(std::move(as_str).value());
    // Both failures are kept, so the message can say why the key was neither an integer nor a
    // string.
    return variant_choice_error("ConstraintKey", {{"Int", std::move(as_int).error()}, {"Str", std::move(as_str).error()}});
}

// Puts the constraint into a new cell, so the object shares its state with no existing one.
// Callers that read from a collection or an iterator pass in a constraint of their own.
Result<PyRef> create_constraint_object(Constraint c) {
    return create_object(ClassId::Constraint, SharedConstraint::make(std::move(c)));
}

// The result refers to the same cell as the Python object, so a change made through it is seen
// there. Where an independent constraint is needed, clone it under the read lock as
// collection_setitem does.
Result<SharedConstraint> extract_constraint_value(PyObject* obj) {
    return extract_copy<SharedConstraint>(obj, ClassId::Constraint);
}

Result<PyRef> create_comparator_object(Comparator c) {
    return create_object(ClassId::Comparator, c);
}

// Only Comparator objects are accepted; text such as "<=" is not converted.
Result<Comparator> extract_comparator_value(PyObject* obj) { return extract_copy<Comparator>(obj, ClassId::Comparator); }

// The holder is moved in as it is, so a view stays a view and the new object keeps working on its
// model.
Result<PyRef> create_constraint_collection_object(ConstraintCollectionHolder h) {
    return create_object(ClassId::ConstraintCollection, std::move(h));
}

// The borrow covers only the holder inside the Python object. The constraints still have to be
// read through read_view, which takes the model's lock for a view.
Result<Borrow<ConstraintCollectionHolder>> extract_constraint_collection_ref(PyObject* obj) {
    return borrow_ref<ConstraintCollectionHolder>(obj, ClassId::ConstraintCollection);
}

// Needed by the methods that go on to write_view: adding, assigning and removing. Like the shared
// borrow, it does not lock a view's model by itself.
Result<Borrow<ConstraintCollectionHolder>> extract_constraint_collection_mut(PyObject* obj) {
    return borrow_mut<ConstraintCollectionHolder>(obj, ClassId::ConstraintCollection);
}

}  // namespace mv::py
