// Qubo and QuboTranslator: dense QUBO matrices to models and back.
#include <utility>
#include <variant>

#include "py_bindings/py_model.hpp"
#include "py_bindings/py_translator_bqm.hpp"
#include "py_bindings/py_utilities.hpp"
#include "py_bindings/py_vtype.hpp"
#include "translator/model/matrix_translator.hpp"

namespace mv::py {

namespace {

// --- Qubo

Result<Borrow<Qubo>> qubo_ref(PyObject* self) { return borrow_ref<Qubo>(self, ClassId::Qubo); }

// The borrow from qubo_ref is held in `me` until the getter returns, so the lambda can use the
// Qubo's fields directly. A self that cannot be borrowed ends the call at MV_TRY, before a Python
// object is made. The other getters follow the same pattern.
Result<PyRef> qubo_name(PyObject* self) {
    auto me = MV_TRY(qubo_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(me->name); });
}

Result<PyRef> qubo_vtype(PyObject* self) {
    auto me = MV_TRY(qubo_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return create_vtype_object(me->vtype); });
}

Result<PyRef> qubo_offset(PyObject* self) {
    auto me = MV_TRY(qubo_ref(self));
    return call_guarded([&]() -> Result<PyRef> { return to_py(me->offset); });
}

// Each call fills a fresh array, so changes made to it from Python do not reach the Qubo's own
// matrix.
Result<PyRef> qubo_matrix(PyObject* self) {
    auto me = MV_TRY(qubo_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        // every entry that is not +0.0 was written, so zeros plus those are a copy
        double* dst = nullptr;
        PyRef out = new_numpy_f64_zeros(me->n, me->n, &dst);
        const double* src = me->matrix.data();
        // `written` holds flat positions that index both buffers, so source and copy must share
        // one n by n layout. With n = 3 and written = {0, 5}, two of the nine doubles are copied.
        // Code that sets an entry of `matrix` has to record its position too, or Python reads 0.0
        // there.
        for (size_t pos : me->written) dst[pos] = src[pos];
        return out;
    });
}

Result<PyRef> qubo_variable_names(PyObject* self) {
    auto me = MV_TRY(qubo_ref(self));
    return call_guarded([&]() -> Result<PyRef> {
        return build_list(me->variable_names.size(), [&](size_t i) -> Result<PyRef> { return to_py(me->variable_names[i]); });
    });
}

// Starts from of<Qubo>() because instances carry a C++ Qubo; qubo_translator_members starts empty,
// since its methods are static.
ClassMembers qubo_members() {
    ClassMembers m = ClassMembers::of<Qubo>();
    m.getsets = {
        getter<qubo_name>("name", "The name of the model the matrix was made from."),
        getter<qubo_vtype>("vtype", "The type of the variables, binary or spin."),
        getter<qubo_offset>("offset", "The constant offset of the objective."),
        getter<qubo_matrix>("matrix", "A new (n, n) float64 array holding the QUBO matrix."),
        getter<qubo_variable_names>("variable_names", "The variable names, one per row of the matrix."),
    };
    return m;
}

ClassRegistration qubo_reg(ClassId::Qubo,
                           {.doc = R"doc(A wrapper around qubo matrices that holds all relevant metadata, e.g., the model offset.)doc"},
                           qubo_members);

// --- QuboTranslator

// The accepted matrices: float64 (tried first) or int64, two-dimensional.
using QuboType = std::variant<ArrayView<double>, ArrayView<int64_t>>;

// The first error is kept while int64 is tried, so that a failure of both can report why each type
// was refused. A one-dimensional float64 array, for instance, fails both attempts, as each asks
// for two dimensions.
Result<QuboType> extract_qubo_matrix(PyObject* o) {
    auto f = extract_f64_array(o, 2);
    if (f.ok()) return QuboType(std::move(f).value());
    auto i = extract_i64_array(o, 2);
    if (i.ok()) return QuboType(std::move(i).value());
    return variant_choice_error("QuboType", {{"F64", std::move(f).error()}, {"I64", std::move(i).error()}});
}

Result<std::optional<std::string>> optional_str(PyObject* o, const char* name) {
    return label(extract_optional<std::string>(o, extract_str), name);
}

// The trailing 1 is the number of required arguments: `qubo` must be given, the other four may be
// left out. The array `a` in the function needs one slot per name, in this order.
const ArgSpec to_zeltik_spec{"QuboTranslator", "to_zeltik", {"qubo", "offset", "variable_names", "name", "vtype"}, 1};
Result<PyRef> qubo_to_zeltik(PyObject*, Args args) {
    PyObject* a[5];
    MV_TRY(parse_args(to_zeltik_spec, args, a));
    QuboType qubo = MV_TRY(label(extract_qubo_matrix(a[0]), "qubo"));
    auto offset = MV_TRY(label(extract_optional<double>(a[1], extract_f64), "offset"));
    auto names = MV_TRY(label(extract_optional<std::vector<std::string>>(
                                  a[2], [](PyObject* o) { return extract_list<std::string>(o, extract_str); }),
                              "variable_names"));
    auto name = MV_TRY(optional_str(a[3], "name"));
    auto vtype = MV_TRY(label(extract_optional<Vtype>(a[4], extract_vtype_value), "vtype"));
    return call_guarded([&]() -> Result<PyRef> {
        // Declared outside the branches because `values` may point into it until qubo_to_model has
        // run. It stays empty for float64 input.
        std::vector<double> converted;
        std::span<const double> values;
        size_t rows = 0;
        if (auto* f = std::get_if<0>(&qubo)) {
            // Checked before `rows` is set, because that one number then stands for both
            // dimensions. A 2 by 3 matrix is refused here.
            if (f->shape[0] != f->shape[1]) return err::value_error("the QUBO matrix must be square");
            rows = f->shape[0];
            // The memory order is not passed on, and need not be: reading a column-major matrix by
            // rows swaps (i, j) with (j, i), and the pair's coefficient is their sum. [[1, 2], [3,
            // 4]] may arrive as 1, 2, 3, 4 or as 1, 3, 2, 4; both give the diagonal 1 and 4 and
            // the pair 5.
            values = MV_TRY(f->flat());
        } else {
            auto& i = std::get<1>(qubo);
            if (i.shape[0] != i.shape[1]) return err::value_error("the QUBO matrix must be square");
            rows = i.shape[0];
            auto ints = MV_TRY(i.flat());
            // Converts each int64 to double, which is exact up to a magnitude of 2^53; beyond
            // that, values may be rounded, as 2^53 + 1 is to 2^53.
            converted.assign(ints.begin(), ints.end());
            values = converted;
        }
        // checked_u32 guards the narrowing of the row count from size_t. `name` is moved from
        // here, so it must not be read afterwards.
        Model m = MV_TRY(qubo_to_model(std::move(name), vtype, values, checked_u32(rows), offset, names));
        return create_model_object(new_model_value(std::move(m)));
    });
}

const ArgSpec from_zeltik_spec{"QuboTranslator", "from_zeltik", {"model"}, 1};
Result<PyRef> qubo_from_zeltik(PyObject*, Args args) {
    PyObject* a[1];
    MV_TRY(parse_args(from_zeltik_spec, args, a));
    auto model = MV_TRY(label(extract_model_ref(a[0]), "model"));
    return call_guarded([&]() -> Result<PyRef> {
        // The arrays are taken in one step under the model's lock and are then owned by this call,
        // so the slower build below works from a consistent state without holding the model.
        BqmArrays arrays = MV_TRY(locked_bqm_arrays(model));
        // The dense matrix is built after the model is released.
        return create_object(ClassId::Qubo, MV_TRY(qubo_from_bqm_arrays(std::move(arrays))));
    });
}

ClassMembers qubo_translator_members() {
    ClassMembers m;
    m.methods = {
        static_method<qubo_to_zeltik>(to_zeltik_spec, R"doc(Convert a dense QUBO matrix to a model.

Row and column i belong to the variable ``x_i``, or to the i-th of the given
names. The diagonal holds the linear terms; the coefficient of a pair i < j is
the sum of the entries (i, j) and (j, i).

Parameters
----------
qubo : numpy.ndarray
    A square two-dimensional float64 or int64 array.
offset : float, optional
    Added to the objective's constant.
variable_names : list[str], optional
    One unique name per row.
name : str, optional
    The model's name.
vtype : Vtype, optional
    The type of every variable; binary by default.

Raises
------
ValueError
    If the matrix is not square.
VariableNamesError
    If the number of names does not match the matrix, or a name is invalid.
VariableExistsError
    If a name is given twice.)doc"),
        static_method<qubo_from_zeltik>(from_zeltik_spec,
                                        from_zeltik_doc("Convert an unconstrained binary or spin model to a ``Qubo``.").c_str()),
    };
    return m;
}

ClassRegistration qubo_translator_reg(ClassId::QuboTranslator,
                                      {.doc = R"doc(Utility class for converting between dense QUBO matrices and symbolic models.

``to_zeltik`` makes a model from a QUBO matrix; ``from_zeltik`` makes a ``Qubo`` from a
binary or spin model.

Examples
--------
>>> import morvane as mv
>>> model = mv.translator.QuboTranslator.to_zeltik(matrix))doc"},
                                      qubo_translator_members);

}  // namespace

}  // namespace mv::py
