// The built-in pass classes (ChangeSensePass, MaxBiasAnalysis,
// BinarySpinPass) and the classification of pass objects.
#include "py_bindings/py_sense.hpp"
#include "py_bindings/py_transformations.hpp"
#include "py_bindings/py_vtype.hpp"
#include "py_records/py_passes.hpp"
#include "transformations/passes/analysis/max_bias.hpp"
#include "transformations/passes/transformation/binary_spin.hpp"
#include "transformations/passes/transformation/change_sense.hpp"

namespace mv::py {

namespace {

// A new empty list per call, so a caller that appends to the result changes its own copy and not
// what the next read returns.
PyRef string_list() { return checked(PyList_New(0)); }

// --- ChangeSensePass

Result<Borrow<ChangeSensePass>> cs_ref(PyObject* self) {
    return borrow_ref<ChangeSensePass>(self, ClassId::ChangeSensePass);
}

const ArgSpec cs_new_spec{"ChangeSensePass", "__new__", {"sense"}, 1};
Result<PyRef> cs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    MV_TRY(parse_tuple_args(cs_new_spec, args, kwargs, a));
    // Conversion comes before construction, so no pass object exists yet when the sense is
    // rejected; the error is labelled with the parameter's name.
    Sense s = MV_TRY(label(extract_sense_value(a[0]), "sense"));
    // The type received from the interpreter is passed on instead of a fixed ClassId, so the new
    // object has the class that Python asked for.
    return call_guarded([&]() -> Result<PyRef> { return create_object_of_type(type, ChangeSensePass{s}); });
}
Result<PyRef> cs_name(PyObject* self) {
    // The name is a constant, and me is not read again; the borrow still matters because it turns
    // a failed access to self into an error before anything is returned.
    auto me = MV_TRY(cs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(kChangeSenseName); });
}
Result<PyRef> cs_sense(PyObject* self) {
    auto me = MV_TRY(cs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_sense_object(me->sense); });
}
// Serves both requires and invalidates, which are empty for this pass. Should one of them gain
// entries, it needs a getter of its own.
Result<PyRef> cs_empty_list(PyObject* self) {
    auto me = MV_TRY(cs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return string_list(); });
}
Result<PyRef> cs_repr(PyObject* self) {
    auto me = MV_TRY(cs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(fmt_change_sense_pass(*me)); });
}

ClassMembers change_sense_members() {
    ClassMembers m = ClassMembers::of<ChangeSensePass>();
    m.getsets = {getter<cs_name>("name"), getter<cs_sense>("sense"), getter<cs_empty_list>("requires"),
                 getter<cs_empty_list>("invalidates")};
    m.slots = {slot<Py_tp_new, cs_new>(), slot<Py_tp_repr, cs_repr>()};
    return m;
}

ClassRegistration change_sense_reg(ClassId::ChangeSensePass, {.constructor = &cs_new_spec}, change_sense_members);

// --- MaxBiasAnalysis

Result<Borrow<MaxBiasAnalysis>> mb_ref(PyObject* self) {
    return borrow_ref<MaxBiasAnalysis>(self, ClassId::MaxBiasAnalysis);
}

const ArgSpec mb_new_spec{"MaxBiasAnalysis", "__new__", {}, 0};
Result<PyRef> mb_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // With no parameters in the spec there is nothing to store, hence the null output; the call
    // still has to run so that surplus arguments are refused.
    MV_TRY(parse_tuple_args(mb_new_spec, args, kwargs, nullptr));
    return call_guarded([&]() -> Result<PyRef> { return create_object_of_type(type, MaxBiasAnalysis{}); });
}
Result<PyRef> mb_name(PyObject* self) {
    auto me = MV_TRY(mb_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(kMaxBiasName); });
}
Result<PyRef> mb_requires(PyObject* self) {
    auto me = MV_TRY(mb_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return string_list(); });
}
Result<PyRef> mb_repr(PyObject* self) {
    auto me = MV_TRY(mb_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(fmt_max_bias_analysis()); });
}

ClassMembers max_bias_analysis_members() {
    ClassMembers m = ClassMembers::of<MaxBiasAnalysis>();
    // The analysis exposes requires but no invalidates, whereas the two transformation passes here
    // expose both.
    m.getsets = {getter<mb_name>("name"), getter<mb_requires>("requires")};
    m.slots = {slot<Py_tp_new, mb_new>(), slot<Py_tp_repr, mb_repr>()};
    return m;
}

ClassRegistration max_bias_analysis_reg(ClassId::MaxBiasAnalysis, {.constructor = &mb_new_spec},
                                        max_bias_analysis_members);

// --- BinarySpinPass

Result<Borrow<BinarySpinPass>> bs_ref(PyObject* self) {
    return borrow_ref<BinarySpinPass>(self, ClassId::BinarySpinPass);
}

// Both names are required, so leaving out prefix is an argument error; a caller who wants no
// prefix passes None explicitly.
const ArgSpec bs_new_spec{"BinarySpinPass", "__new__", {"vtype", "prefix"}, 2};
Result<PyRef> bs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    MV_TRY(parse_tuple_args(bs_new_spec, args, kwargs, a));
    Vtype v = MV_TRY(label(extract_vtype_value(a[0]), "vtype"));
    auto prefix = MV_TRY(label(extract_optional<std::string>(a[1], extract_str), "prefix"));
    // The lambda moves prefix out of the enclosing function's variable, so it can be run just once
    // and prefix must not be read after it.
    return call_guarded(
        [&]() -> Result<PyRef> { return create_object_of_type(type, BinarySpinPass{v, std::move(prefix)}); });
}
Result<PyRef> bs_name(PyObject* self) {
    auto me = MV_TRY(bs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(kBinarySpinName); });
}
Result<PyRef> bs_vtype(PyObject* self) {
    auto me = MV_TRY(bs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_vtype_object(me->vtype); });
}
Result<PyRef> bs_prefix(PyObject* self) {
    auto me = MV_TRY(bs_ref(self));
    // The test is whether a prefix is present, not whether it has characters: an empty string
    // comes back as an empty string, and None stands for no prefix.
    return call_guarded([&]() -> Result<PyRef> { return me->prefix ? to_py(*me->prefix) : PyRef::none(); });
}
Result<PyRef> bs_empty_list(PyObject* self) {
    auto me = MV_TRY(bs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return string_list(); });
}
Result<PyRef> bs_repr(PyObject* self) {
    auto me = MV_TRY(bs_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(fmt_binary_spin_pass(*me)); });
}

ClassMembers binary_spin_members() {
    ClassMembers m = ClassMembers::of<BinarySpinPass>();
    m.getsets = {getter<bs_name>("name"), getter<bs_vtype>("vtype"), getter<bs_prefix>("prefix"),
                 getter<bs_empty_list>("requires"), getter<bs_empty_list>("invalidates")};
    m.slots = {slot<Py_tp_new, bs_new>(), slot<Py_tp_repr, bs_repr>()};
    return m;
}

ClassRegistration binary_spin_reg(ClassId::BinarySpinPass, {.constructor = &bs_new_spec}, binary_spin_members);

// --- classification

// The kinds in the order they are tried, with the class each accepts.
struct KindRow {
    // The label under which this kind's failure is listed in the TypeError; it is not the Python
    // class name, as "ChangeSense" beside ClassId::ChangeSensePass shows.
    std::string_view kind;
    ClassId cls;
};
// The first four rows are tied by position to kPyKinds and to the bound 4 in try_kind. A row
// inserted among them, or a reordering, has to be made in all three places, or an object would be
// held under the wrong PyPassKind.
constexpr KindRow kAnyPassKinds[] = {
    {"PyAnalysisPass", ClassId::AnalysisPass},     {"PyTransformationPass", ClassId::TransformationPass},
    {"PyPipeline", ClassId::Pipeline},             {"PyMetaAnalysisPass", ClassId::MetaAnalysisPass},
    {"ChangeSense", ClassId::ChangeSensePass},     {"MaxBias", ClassId::MaxBiasAnalysis},
    {"BinarySpin", ClassId::BinarySpinPass},       {"IfElse", ClassId::IfElsePass},
};
// Indexed with the same i as kAnyPassKinds: i = 2, for example, pairs ClassId::Pipeline with
// PyPassKind::Pipeline.
constexpr PyPassKind kPyKinds[] = {PyPassKind::Analysis, PyPassKind::Transformation, PyPassKind::Pipeline,
                                   PyPassKind::MetaAnalysis};

// One kind's attempt.
Result<AnyPass> try_kind(size_t i, PyObject* obj) {
    const KindRow& row = kAnyPassKinds[i];
    // Rows 0 to 3 keep the Python object itself, so its state and identity survive; the later rows
    // copy a C++ value out of the object.
    if (i < 4) {
        // The type is checked before hold_py, so an object that does not fit is not held during a
        // failed attempt.
        MV_TRY(check_type(obj, row.cls));
        return AnyPass(PyHeldPass{kPyKinds[i], hold_py(obj)});
    }
    switch (row.cls) {
        case ClassId::ChangeSensePass:
            return AnyPass(MV_TRY(extract_copy<ChangeSensePass>(obj, row.cls)));
        case ClassId::MaxBiasAnalysis:
            return AnyPass(MV_TRY(extract_copy<MaxBiasAnalysis>(obj, row.cls)));
        case ClassId::BinarySpinPass:
            return AnyPass(MV_TRY(extract_copy<BinarySpinPass>(obj, row.cls)));
        // This branch stands for the IfElse row. A new built-in row needs a case above, since
        // otherwise its objects would be extracted here as IfElsePass.
        default:
            return AnyPass(MV_TRY(extract_copy<IfElsePass>(obj, row.cls)));
    }
}

}  // namespace

// The first kind that fits wins and earlier failures are dropped. A BinarySpinPass object sits at
// index 6, so six failures are gathered before it is accepted; an int fails all eight rows and its
// error carries eight entries.
Result<AnyPass> extract_any_pass(PyObject* obj) {
    std::vector<std::pair<std::string_view, Error>> failures;
    for (size_t i = 0; i < std::size(kAnyPassKinds); ++i) {
        Result<AnyPass> r = try_kind(i, obj);
        if (r.ok()) return r;
        // The loop has already returned on success, so r holds an error that can be moved out. The
        // kind is stored as a view into the literals of the constant table, which outlive the
        // vector.
        failures.emplace_back(kAnyPassKinds[i].kind, std::move(r).error());
    }
    return variant_choice_error("AnyPass", failures);
}

// Takes the pass by value so that the visitor can move from it. Python-held passes go through
// py_pass_entry, which can fail in validation; an IfElsePass is moved straight into its entry; the
// remaining built-in kinds go to builtin_pass_entry.
Result<PassEntry> any_pass_to_pass_entry(AnyPass p) {
    return std::visit(
        [](auto& v) -> Result<PassEntry> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PyHeldPass>)
                return py_pass_entry(v);
            else if constexpr (std::is_same_v<T, IfElsePass>)
                return PassEntry(std::move(v));
            else
                return builtin_pass_entry(v);
        },
        p);
}

// For a Python-held pass the caller gets the very object that was given in, so an identity check
// in Python still holds; for the others, two calls give two objects. The last branch takes
// whatever is left, so a new kind in AnyPass needs a branch before it.
Result<PyRef> any_pass_to_object(const AnyPass& p) {
    return std::visit(
        [](const auto& v) -> Result<PyRef> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PyHeldPass>)
                return PyRef::borrow(static_cast<PyObject*>(v.object.get()));
            else if constexpr (std::is_same_v<T, ChangeSensePass>)
                return create_object(ClassId::ChangeSensePass, v);
            else if constexpr (std::is_same_v<T, MaxBiasAnalysis>)
                return create_object(ClassId::MaxBiasAnalysis, v);
            else if constexpr (std::is_same_v<T, IfElsePass>)
                return create_object(ClassId::IfElsePass, IfElsePass(v));
            else
                return create_object(ClassId::BinarySpinPass, v);
        },
        p);
}

Result<std::vector<PassEntry>> extract_pass_entries(PyObject* obj) {
    // Classification of the whole sequence ends before the first conversion. With a wrong object
    // at index 2, the TypeError for it comes before the Python pass at index 0 is validated.
    std::vector<AnyPass> kinds = MV_TRY(extract_list<AnyPass>(obj, extract_any_pass));
    std::vector<PassEntry> out;
    out.reserve(kinds.size());
    // Entries keep the order of the sequence. The first conversion that fails ends the loop, and
    // the entries built so far are discarded with out.
    for (AnyPass& k : kinds) out.push_back(MV_TRY(any_pass_to_pass_entry(std::move(k))));
    return out;
}

}  // namespace mv::py
