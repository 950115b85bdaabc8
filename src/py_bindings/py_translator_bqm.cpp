// BqmTranslator: dimod binary quadratic models to models and back, through
// embedded snippets and plain arrays.
#include <utility>

#include "py_bindings/py_model.hpp"
#include "py_bindings/py_translator_bqm.hpp"
#include "py_bindings/py_snippet.hpp"
#include "embedded_snippets.hpp"  // generated from snippets/*.py
#include "py_bindings/py_utilities.hpp"
#include "translator/model/matrix_translator.hpp"

namespace mv::py {

namespace {

// One of the two names is required, so name may be left out.
const ArgSpec to_zeltik_spec{"BqmTranslator", "to_zeltik", {"bqm", "name"}, 1};
Result<PyRef> bqm_to_zeltik(PyObject*, Args args) {
    PyObject* a[2];
    MV_TRY(parse_args(to_zeltik_spec, args, a));
    return call_guarded([&]() -> Result<PyRef> {
        // An omitted name leaves a[1] null, which is not a Python object; None takes its place so
        // that the snippet receives two arguments in either case.
        return run_extract_snippet(snippets::bqm_to_model, "extract", {a[0], a[1] ? a[1] : Py_None});
    });
}

// "SPIN" or "BINARY" after Python's upper-casing.
Result<Vtype> bqm_vartype(const std::string& text) {
    PyRef s = to_py(text);
    // Upper-casing makes the match ignore case, so "spin" and "Spin" both give Vtype::Spin. The
    // call can fail, in which case its Python error is passed on.
    PyRef upper = PyRef::steal(PyObject_CallMethod(s.get(), "upper", nullptr));
    if (!upper) return fetch_pyerr();
    // u is a view into the text owned by upper, so upper has to stay alive until the comparisons
    // are done.
    auto u = MV_TRY(extract_str_view(upper.get()));
    if (u == "SPIN") return Vtype::Spin;
    if (u == "BINARY") return Vtype::Binary;
    // The message quotes the caller's spelling, not the upper-cased one: "ising" is reported as
    // 'ising'.
    return err::type_error("unknown vartype '" + text + "'");
}

// Eight of the nine names are required; the last, name, is optional. The positions in this list
// are the indices into a below, so a reordering here must be repeated there.
const ArgSpec translate_spec{"BqmTranslator",
                             "translate",
                             {"vars", "offset", "linears", "linear_indices", "quads", "quads_rows", "quads_cols",
                              "vartype", "name"},
                             8};
Result<PyRef> bqm_translate(PyObject*, Args args) {
    PyObject* a[9];
    MV_TRY(parse_args(translate_spec, args, a));
    // Conversion starts at a[1]; the variable names in a[0] are read later, inside the guarded
    // call. A call with both a bad offset and bad vars therefore reports the offset.
    double offset = MV_TRY(label(extract_f64(a[1]), "offset"));
    auto linears = MV_TRY(label(extract_f64_array(a[2], 1), "linears"));
    auto linear_indices = MV_TRY(label(extract_u64_array(a[3], 1), "linear_indices"));
    auto quads = MV_TRY(label(extract_f64_array(a[4], 1), "quads"));
    auto quads_rows = MV_TRY(label(extract_u64_array(a[5], 1), "quads_rows"));
    auto quads_cols = MV_TRY(label(extract_u64_array(a[6], 1), "quads_cols"));
    std::string vartype_text = MV_TRY(label(extract_str(a[7]), "vartype"));
    auto name = MV_TRY(label(extract_optional<std::string>(a[8], extract_str), "name"));
    return call_guarded([&]() -> Result<PyRef> {
        // The vartype is settled before the names are read, so an unknown vartype is reported
        // ahead of a fault in vars.
        Vtype vtype = MV_TRY(bqm_vartype(vartype_text));
        auto names = MV_TRY(extract_list<std::string>(a[0], extract_str));
        // Flattening is a second step that can fail by itself after the arrays were accepted
        // above; its errors carry no parameter label.
        auto l = MV_TRY(linears.flat());
        auto li = MV_TRY(linear_indices.flat());
        auto q = MV_TRY(quads.flat());
        auto qr = MV_TRY(quads_rows.flat());
        auto qc = MV_TRY(quads_cols.flat());
        Model m = MV_TRY(bqm_arrays_to_model(names, vtype, l, li, offset, q, qr, qc, std::move(name)));
        return create_model_object(new_model_value(std::move(m)));
    });
}

const ArgSpec from_zeltik_spec{"BqmTranslator", "from_zeltik", {"model"}, 1};
Result<PyRef> bqm_from_zeltik(PyObject*, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(from_zeltik_spec, args, a));
    auto model = MV_TRY(label(extract_model_ref(a[0]), "model"));
    return call_guarded([&]() -> Result<PyRef> {
        // The read lock is taken and dropped inside this call, so the steps below work on the
        // returned arrays and not on the live model. Keeping the lock through the snippet could
        // block Python code that needs the same model.
        BqmArrays arrays = MV_TRY(locked_bqm_arrays(model));
        // The model is released before any Python code runs.
        PyRef offset = to_py(arrays.offset);
        // The coefficients go out as doubles and the row and column indices as int32, while
        // translate reads its indices as unsigned 64-bit values.
        PyRef linear = list_to_numpy_array(std::span<const double>(arrays.linear));
        PyRef quad = list_to_numpy_array(std::span<const double>(arrays.quad));
        PyRef rows = list_to_numpy_array(std::span<const int32_t>(arrays.rows));
        PyRef cols = list_to_numpy_array(std::span<const int32_t>(arrays.cols));
        PyRef vtype = to_py(vtype_name(arrays.vtype));
        PyRef names = MV_TRY(build_list(arrays.names.size(), [&](size_t i) -> Result<PyRef> { return to_py(arrays.names[i]); }));
        // The list passes raw pointers and the PyRef variables above keep the objects alive, so
        // they must last until the snippet returns. The arguments are positional: their order has
        // to agree with the parameters of to_bqm.
        return run_extract_snippet(snippets::bqm_from_model, "to_bqm",
                                   {offset.get(), linear.get(), quad.get(), rows.get(), cols.get(), vtype.get(), names.get()});
    });
}

ClassMembers bqm_translator_members() {
    ClassMembers m;
    // The methods are static and ignore their first parameter, so they are called on the class and
    // no translator object is needed.
    m.methods = {
        static_method<bqm_to_zeltik>(to_zeltik_spec, R"doc(Convert a dimod ``BinaryQuadraticModel`` to a model.

The model's variables are the BQM's labels, in the BQM's variable order.

Parameters
----------
bqm : dimod.BinaryQuadraticModel
    A binary or spin BQM whose labels are all str.
name : str, optional
    The model's name.

Raises
------
TypeError
    If ``bqm`` is not a BQM, or a label is not a str.
VariableNamesError
    If a label is not a valid variable name.)doc"),
        static_method<bqm_translate>(translate_spec),
        static_method<bqm_from_zeltik>(from_zeltik_spec,
                                        from_zeltik_doc("Convert an unconstrained binary or spin model to a dimod ``BinaryQuadraticModel``.").c_str()),
    };
    return m;
}

// No constructor spec is given here, in contrast to the pass classes, as the class serves to group
// static methods.
ClassRegistration bqm_translator_reg(ClassId::BqmTranslator,
                                     {.doc = R"doc(Utility class for converting between dimod.BinaryQuadraticModel (BQM) and symbolic
models.

``to_zeltik`` makes a model from a BQM, ``translate`` from the arrays of one;
``from_zeltik`` makes a BQM from a model.

Examples
--------
>>> import morvane as mv
>>> bqm = mv.translator.BqmTranslator.from_zeltik(model))doc"},
                                     bqm_translator_members);

}  // namespace

}  // namespace mv::py
