// AnalysisCache and the records it holds: MaxBias, BinarySpinInfo, IfElseInfo.
#include "py_bindings/py_transformations.hpp"
#include "py_bindings/py_vtype.hpp"

namespace mv::py {

namespace {

// --- AnalysisCache

Result<Borrow<AnalysisCache>> cache_ref(PyObject* self) {
    return borrow_ref<AnalysisCache>(self, ClassId::AnalysisCache);
}

// Both get and the subscript operator end here, so an unknown key gives None in either form and
// cache["x"] raises no KeyError for a missing entry. A null pointer from find is how absence is
// told apart from a stored value.
Result<PyRef> cache_lookup(const AnalysisCache& cache, std::string_view key) {
    const AnalysisValue* v = cache.find(key);
    if (!v) return PyRef::none();
    return analysis_value_to_object(*v);
}

// The trailing number is how many of the listed names are required; here the single name, key,
// must be given.
const ArgSpec cache_get_spec{"AnalysisCache", "get", {"key"}, 1};
Result<PyRef> cache_get(PyObject* self, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(cache_get_spec, args, a));
    auto me = MV_TRY(cache_ref(self));
    // The key is converted before the guarded call, so an argument that is not a str fails here
    // with "key" as its label and the cache is not searched.
    std::string key = MV_TRY(label(extract_str(a[0]), "key"));
    return call_guarded([&]() -> Result<PyRef> { return cache_lookup(*me, key); });
}

// Serves Py_mp_subscript, where the interpreter passes the key itself, so there is no argument
// list to parse and no ArgSpec.
Result<PyRef> cache_getitem(PyObject* self, PyObject* key_obj) {
    auto me = MV_TRY(cache_ref(self));
    std::string key = MV_TRY(label(extract_str(key_obj), "key"));
    return call_guarded([&]() -> Result<PyRef> { return cache_lookup(*me, key); });
}

// The record under key when it is of kind T, else None.
template <class T>
Result<PyRef> cache_record(PyObject* self, const ArgSpec& spec, Args args, std::string_view key) {
    // The output array may be null because the specs handed to this template list no parameters; a
    // spec with a name would need room for its value.
    MV_TRY(parse_args(spec, args, nullptr));
    auto me = MV_TRY(cache_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        const AnalysisValue* v = me->find(key);
        // The kind is tested as well as the presence, so a caller of a typed accessor gets a
        // record of that kind or None. If a Python-made value sits under "max-bias", max_bias()
        // gives None while get("max-bias") gives that value.
        if (!v || !std::holds_alternative<T>(*v)) return PyRef::none();
        return analysis_value_to_object(*v);
    });
}

const ArgSpec cache_max_bias_spec{"AnalysisCache", "max_bias", {}, 0};
Result<PyRef> cache_max_bias(PyObject* self, Args args) {
    return cache_record<MaxBias>(self, cache_max_bias_spec, args, "max-bias");
}
const ArgSpec cache_binary_spin_info_spec{"AnalysisCache", "binary_spin_info", {}, 0};
Result<PyRef> cache_binary_spin_info(PyObject* self, Args args) {
    return cache_record<BinarySpinInfo>(self, cache_binary_spin_info_spec, args, "binary-spin");
}
const ArgSpec cache_if_else_info_spec{"AnalysisCache", "if_else_info", {}, 0};
Result<PyRef> cache_if_else_info(PyObject* self, Args args) {
    return cache_record<IfElseInfo>(self, cache_if_else_info_spec, args, "if-else-info");
}

// Passed to fmt_analysis_cache as the callback that renders values held as Python objects. It runs
// the object's own __repr__, so it can fail: an error that is_stop accepts is returned to the
// caller, while other failures go to panic with the error's text in the message.
Result<std::string> py_value_text(const PyAnalysisValue& v) {
    // PyObject_Repr returns a new reference, which steal takes over without adding another; null
    // means that __repr__ raised.
    PyRef r = PyRef::steal(PyObject_Repr(static_cast<PyObject*>(v.object.get())));
    if (!r) {
        Error e = fetch_pyerr();
        if (is_stop(e)) return e;
        std::string text = error_text(e);
        panic("called `Result::unwrap()` on an `Err` value: " + text);
    }
    // A repr that came back without an exception can still fail to convert to a std::string, and
    // that failure panics as well.
    auto s = extract_str(r.get());
    if (!s.ok()) panic("called `Result::unwrap()` on an `Err` value: " + s.error().msg);
    return std::move(s).value();
}

Result<PyRef> cache_repr(PyObject* self) {
    auto me = MV_TRY(cache_ref(self));
    // Formatting stays inside the guard because py_value_text may run Python code and may panic.
    // The inner MV_TRY leaves the lambda, so a stop error still comes out as an ordinary error
    // result.
    return call_guarded([&]() -> Result<PyRef> { return to_py(MV_TRY(fmt_analysis_cache(*me, py_value_text))); });
}

// No Py_tp_new slot is listed, unlike in the tables of the pass classes;
// create_analysis_cache_object is what wraps a C++ cache in an object.
ClassMembers analysis_cache_members() {
    ClassMembers m = ClassMembers::of<AnalysisCache>();
    m.methods = {
        method<cache_get>(cache_get_spec),
        method<cache_max_bias>(cache_max_bias_spec),
        method<cache_binary_spin_info>(cache_binary_spin_info_spec),
        method<cache_if_else_info>(cache_if_else_info_spec),
    };
    m.slots = {slot<Py_tp_repr, cache_repr>(), slot<Py_mp_subscript, cache_getitem>()};
    return m;
}

// A namespace-scope object, so the class is registered during static initialisation; the member
// table is handed over as a function, not as a finished table.
ClassRegistration analysis_cache_reg(ClassId::AnalysisCache, ClassDoc{}, analysis_cache_members);

// --- MaxBias (plain field reads, no guarded call)

Result<PyRef> max_bias_val(PyObject* self) {
    auto me = MV_TRY(borrow_ref<MaxBias>(self, ClassId::MaxBias));
    return to_py(me->val);
}
Result<PyRef> max_bias_repr(PyObject* self) {
    auto me = MV_TRY(borrow_ref<MaxBias>(self, ClassId::MaxBias));
    return to_py(fmt_max_bias(*me));
}

ClassMembers max_bias_members() {
    ClassMembers m = ClassMembers::of<MaxBias>();
    m.getsets = {getter<max_bias_val>("val")};
    m.slots = {slot<Py_tp_repr, max_bias_repr>()};
    return m;
}

ClassRegistration max_bias_reg(ClassId::MaxBias, ClassDoc{}, max_bias_members);

// --- BinarySpinInfo

Result<Borrow<BinarySpinInfo>> info_ref(PyObject* self) {
    return borrow_ref<BinarySpinInfo>(self, ClassId::BinarySpinInfo);
}

Result<PyRef> info_map(PyObject* self) {
    auto me = MV_TRY(info_ref(self));
    // A new dict is built on each read, so changes a Python caller makes to it do not reach the
    // record.
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return fetch_pyerr();
    for (const auto& [k, v] : me->map) {
        PyRef key = to_py(k), val = to_py(v);
        // PyDict_SetItem takes its own references, so key and val release theirs at the end of
        // each round. On failure d drops the partly filled dict.
        if (!key || !val || PyDict_SetItem(d.get(), key.get(), val.get()) < 0) return fetch_pyerr();
    }
    return d;
}
Result<PyRef> info_old_vtype(PyObject* self) {
    auto me = MV_TRY(info_ref(self));
    return create_vtype_object(me->old_vtype);
}
Result<PyRef> info_new_vtype(PyObject* self) {
    auto me = MV_TRY(info_ref(self));
    return create_vtype_object(me->new_vtype);
}
Result<PyRef> info_repr(PyObject* self) {
    auto me = MV_TRY(info_ref(self));
    return to_py(fmt_binary_spin_info(*me));
}

ClassMembers binary_spin_info_members() {
    ClassMembers m = ClassMembers::of<BinarySpinInfo>();
    m.getsets = {getter<info_map>("map"), getter<info_old_vtype>("old_vtype"), getter<info_new_vtype>("new_vtype")};
    m.slots = {slot<Py_tp_repr, info_repr>()};
    return m;
}

ClassRegistration binary_spin_info_reg(ClassId::BinarySpinInfo, ClassDoc{}, binary_spin_info_members);

// --- IfElseInfo

Result<PyRef> if_else_info_fulfilled(PyObject* self) {
    auto me = MV_TRY(borrow_ref<IfElseInfo>(self, ClassId::IfElseInfo));
    return PyRef::boolean(me->fulfilled_condition);
}
Result<PyRef> if_else_info_repr(PyObject* self) {
    auto me = MV_TRY(borrow_ref<IfElseInfo>(self, ClassId::IfElseInfo));
    return to_py(fmt_if_else_info(*me));
}

ClassMembers if_else_info_members() {
    ClassMembers m = ClassMembers::of<IfElseInfo>();
    m.getsets = {getter<if_else_info_fulfilled>("fulfilled_condition")};
    m.slots = {slot<Py_tp_repr, if_else_info_repr>()};
    return m;
}

ClassRegistration if_else_info_reg(ClassId::IfElseInfo, ClassDoc{}, if_else_info_members);

}  // namespace

Result<PyRef> create_analysis_cache_object(AnalysisCache c) {
    return create_object(ClassId::AnalysisCache, std::move(c));
}

Result<PyRef> analysis_value_to_object(const AnalysisValue& v) {
    // The built-in records are copied into new objects, so two lookups of one key give two
    // distinct objects that do not refer back to the cache entry.
    if (const auto* m = std::get_if<MaxBias>(&v)) return create_object(ClassId::MaxBias, *m);
    if (const auto* b = std::get_if<BinarySpinInfo>(&v)) return create_object(ClassId::BinarySpinInfo, *b);
    if (const auto* i = std::get_if<IfElseInfo>(&v)) return create_object(ClassId::IfElseInfo, *i);
    // PyAnalysisValue is what remains after the three tests above. A further alternative in the
    // variant needs its own branch before this line, since std::get throws when the held type
    // differs.
    return PyRef::borrow(static_cast<PyObject*>(std::get<PyAnalysisValue>(v).object.get()));
}

}  // namespace mv::py
