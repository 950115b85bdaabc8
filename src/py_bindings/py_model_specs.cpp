// ModelSpecs: constructor, getters, satisfies and the text form.
#include "py_bindings/py_model_specs.hpp"

#include "py_bindings/py_sense.hpp"
#include "py_bindings/py_vtype.hpp"

namespace mv::py {

namespace {

// An unsigned 64-bit limit through the index protocol; a float is a
// TypeError, a value out of range the interpreter's OverflowError.
Result<uint64_t> extract_limit(PyObject* o) {
    // PyLong_AsUnsignedLongLong accepts only int objects, so the index step comes first; it also
    // admits other types that define __index__. A bool is an int, so True becomes 1.
    PyRef idx = PyRef::steal(PyNumber_Index(o));
    if (!idx) return fetch_pyerr();
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // The all-ones result is both the error marker and a valid limit, so the pending error
    // decides. 18446744073709551615 is returned as it is, while -1 and 18446744073709551616 fail
    // here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_pyerr();
    return static_cast<uint64_t>(v);
}

// An omitted argument (null) and an explicit None both mean no limit. Zero is different: it is
// kept as a limit that is set.
Result<std::optional<uint64_t>> optional_limit(PyObject* o, const char* name) {
    if (!o || o == Py_None) return std::optional<uint64_t>{};
    return std::optional<uint64_t>(MV_TRY(label(extract_limit(o), name)));
}

// The order of the names fixes the indices a[0] to a[5] read in specs_new. None of the six is
// required, so each entry there may be null.
const ArgSpec specs_new_spec{
    "ModelSpecs",
    "__new__",
    {"sense", "vtypes", "constraints", "max_degree", "max_constraint_degree", "max_num_variables"},
    0};
Result<PyRef> specs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[6];
    MV_TRY(parse_tuple_args(specs_new_spec, args, kwargs, a));
    ModelSpecs s;
    s.sense = MV_TRY(extract_optional_sense_arg(a[0], "sense"));
    // None leaves the field unset, but an empty list still goes through vtype_set_of. The list is
    // reduced to a bit set, so duplicates and the caller's order are not kept.
    if (a[1] && a[1] != Py_None) {
        auto list = MV_TRY(label(extract_list<Vtype>(a[1], extract_vtype_value), "vtypes"));
        s.vtypes = vtype_set_of(list);
    }
    if (a[2] && a[2] != Py_None) {
        auto list = MV_TRY(label(extract_list<ConstraintType>(a[2], extract_constraint_type_value), "constraints"));
        s.constraints = constraint_type_set_of(list);
    }
    s.max_degree = MV_TRY(optional_limit(a[3], "max_degree"));
    s.max_constraint_degree = MV_TRY(optional_limit(a[4], "max_constraint_degree"));
    s.max_num_variables = MV_TRY(optional_limit(a[5], "max_num_variables"));
    // Arguments are converted before the guarded call, so their errors return directly with the
    // argument's label; only building the object runs inside it.
    return call_guarded([&]() -> Result<PyRef> { return create_object_of_type(type, s); });
}

Result<Borrow<ModelSpecs>> specs_ref(PyObject* self) { return borrow_ref<ModelSpecs>(self, ClassId::ModelSpecs); }

PyRef optional_int(const std::optional<uint64_t>& v) { return v ? to_py_uint(*v) : PyRef::none(); }

// Turns a bit set back into a Python list, where each set bit's position is the code given to
// make. Bits 0b101 give codes 0 and 2, hence a list of two. An unset field gives None, while a set
// with no bits gives an empty list. Eight bits leave room for codes 0 to 7 only.
template <class F>
Result<PyRef> set_list(const std::optional<uint8_t>& bits, F&& make) {
    if (!bits) return PyRef::none();
    std::vector<uint8_t> codes = collect_set_bit_positions(*bits);
    return build_list(codes.size(), [&](size_t i) { return make(codes[i]); });
}

Result<PyRef> specs_sense(PyObject* self) {
    auto me = MV_TRY(specs_ref(self));
    // The lambda captures me by reference, which is sound because call_guarded's result is
    // returned while the borrow is still in scope.
    return call_guarded([&]() -> Result<PyRef> {
        if (!me->sense) return PyRef::none();
        return create_sense_object(*me->sense);
    });
}

Result<PyRef> specs_vtypes(PyObject* self) {
    auto me = MV_TRY(specs_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // The cast relies on the bit position being the numeric value of the Vtype, so
        // vtype_set_of must number its bits the same way.
        return set_list(me->vtypes, [](uint8_t c) { return create_vtype_object(static_cast<Vtype>(c)); });
    });
}

Result<PyRef> specs_constraints(PyObject* self) {
    auto me = MV_TRY(specs_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        return set_list(me->constraints,
                        [](uint8_t c) { return create_constraint_type_object(static_cast<ConstraintType>(c)); });
    });
}

Result<PyRef> specs_max_degree(PyObject* self) {
    auto me = MV_TRY(specs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return optional_int(me->max_degree); });
}

Result<PyRef> specs_max_constraint_degree(PyObject* self) {
    auto me = MV_TRY(specs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return optional_int(me->max_constraint_degree); });
}

Result<PyRef> specs_max_num_variables(PyObject* self) {
    auto me = MV_TRY(specs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return optional_int(me->max_num_variables); });
}

const ArgSpec specs_satisfies_spec{"ModelSpecs", "satisfies", {"other"}, 1};
Result<PyRef> specs_satisfies(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(specs_satisfies_spec, args, a));
    auto me = MV_TRY(specs_ref(self));
    // The argument is copied out, so the comparison works on a value of its own and holds a named
    // borrow on self only.
    ModelSpecs other = MV_TRY(label(extract_model_specs_value(a[0]), "other"));
    return call_guarded([&]() -> Result<PyRef> { return PyRef::boolean(specs_satisfy(*me, other)); });
}

Result<PyRef> specs_str(PyObject* self) {
    auto me = MV_TRY(specs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(fmt_model_specs(*me)); });
}

ClassMembers model_specs_members() {
    ClassMembers m = ClassMembers::of<ModelSpecs>();
    m.methods = {method<specs_satisfies>(specs_satisfies_spec)};
    // These are getters without setters, and no member here takes a mutable borrow, so the limits
    // stay as the constructor stored them.
    m.getsets = {
        getter<specs_sense>("sense"),
        getter<specs_vtypes>("vtypes"),
        getter<specs_constraints>("constraints"),
        getter<specs_max_degree>("max_degree"),
        getter<specs_max_constraint_degree>("max_constraint_degree"),
        getter<specs_max_num_variables>("max_num_variables"),
    };
    m.slots = {
        slot<Py_tp_new, specs_new>(),
        slot<Py_tp_str, specs_str>(),
    };
    return m;
}

ClassRegistration reg(ClassId::ModelSpecs, {.constructor = &specs_new_spec}, model_specs_members);

}  // namespace

Result<PyRef> create_model_specs_object(ModelSpecs specs) {
    return create_object(ClassId::ModelSpecs, specs);
}

// Returns a copy, so the caller may keep or change it without affecting the Python object.
Result<ModelSpecs> extract_model_specs_value(PyObject* obj) {
    return extract_copy<ModelSpecs>(obj, ClassId::ModelSpecs);
}

}  // namespace mv::py
