// The solver-result translators: DwaveTranslator, NumpyTranslator,
// AwsTranslator, IbmTranslator, QctrlTranslator and ZibTranslator. Each
// to_zeltik runs an embedded snippet that reads the outside object and calls
// a translate, which builds the Solution natively.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/environment/active.hpp"
#include "core/expression/expr.hpp"
#include "py_bindings/frame.hpp"
#include "py_bindings/py_env.hpp"
#include "py_bindings/py_sense.hpp"
#include "py_bindings/py_snippet.hpp"
#include "embedded_snippets.hpp"  // generated from snippets/*.py
#include "py_bindings/py_sol.hpp"
#include "py_bindings/py_timing.hpp"
#include "py_bindings/py_utilities.hpp"
#include "py_bindings/py_var.hpp"
#include "translator/solution/dwave_translator.hpp"
#include "translator/solution/ibm_translator.hpp"
#include "translator/solution/np_array_translator.hpp"
#include "translator/solution/qctrl_translator.hpp"
#include "translator/solution/zib_translator.hpp"

namespace mv::py {

namespace {

// --- the common frame

// `env` of a call: None or an Environment (TypeError for argument 'env').
Result<std::optional<SharedEnvironment>> optional_env_arg(PyObject* o) {
    // An omitted argument arrives as a null pointer and an explicit None as Py_None; both give an
    // empty optional. Falling back to the active environment is left to the caller.
    if (!o || o == Py_None) return std::optional<SharedEnvironment>{};
    return std::optional<SharedEnvironment>(MV_TRY(label(extract_environment_value(o), "env")));
}

// The environment of a translate: env, else the thread's active one.
Result<SharedEnvironment> choose_environment(const std::optional<SharedEnvironment>& env,
                                             Result<SharedEnvironment> (*active)()) {
    // `active` is called only when no environment was given, so a caller who passes one never gets
    // an error about a missing active environment.
    if (env) return *env;
    return active();
}

// An empty optional becomes Python's None rather than the active environment, so the receiver can
// still tell that nothing was given.
Result<PyRef> optional_env_object(const std::optional<SharedEnvironment>& env) {
    if (!env) return PyRef::borrow(Py_None);
    return create_environment_object(*env);
}

Result<PyRef> optional_timing_object(const std::optional<Timing>& t) {
    if (!t) return PyRef::borrow(Py_None);
    return create_timing_object(*t);
}

Result<PyRef> solution_or_error(Result<Solution> r) {
    // Passes a failed translation on unchanged, so each translate can wrap its core call in this
    // function without handling the error itself.
    if (!r.ok()) return std::move(r).error();
    return create_solution_object(std::move(r).value());
}

template <class T>
Result<translate::TableView<T>> table_of(const ArrayView<T>& a) {
    // The view stores a raw pointer into the array's data, so `a` must outlive it. The `fortran`
    // flag travels along because the flat data keeps the array's memory order: in a 2 by 3 table,
    // entry (0, 1) is at position 1 when stored by rows and at position 2 when stored by columns.
    auto flat = MV_TRY(a.flat());
    return translate::TableView<T>{flat.data(), a.shape[0], a.shape[1], a.fortran};
}

// The given environment, else the active one if any (a snippet that reads
// variables from it).
std::optional<SharedEnvironment> env_or_active(std::optional<SharedEnvironment> env) {
    if (env) return env;
    // Having no active environment is no error here; the result is then empty and the snippet
    // receives None.
    return try_active_environment();
}

// Given hands over the caller's environment as it is, None included. GivenOrActive looks up the
// active one first, for snippets that need an environment object before they call translate.
enum class SnippetEnv { Given, GivenOrActive };

// A to_zeltik of N leading arguments, then timing and env: both converted at
// the call, then handed to the snippet after the leading arguments.
template <size_t N>
Result<PyRef> snippet_to_zeltik(const ArgSpec& spec, Args args, const char* snippet, SnippetEnv env_kind) {
    // The call below forwards either one or two leading arguments. A larger N would compile
    // without this check and silently drop the rest.
    static_assert(N == 1 || N == 2);
    // The spec has to list the N leading names, then timing, then env, as the slots are read by
    // position. With N = 1, timing is a[1] and env is a[2]; with N = 2 they are a[2] and a[3].
    PyObject* a[N + 2];
    MV_TRY(parse_args(spec, args, a));
    // Timing and env are converted before the snippet starts, so a wrong type is reported under
    // its argument name and before any Python code reads the result object.
    auto timing = MV_TRY(extract_optional_timing_arg(a[N], "timing"));
    auto env = MV_TRY(optional_env_arg(a[N + 1]));
    return call_guarded([&]() -> Result<PyRef> {
        // `t` and `e` own the objects whose raw pointers go into the argument list, so they must
        // live until the snippet has returned. They are rebuilt from the converted values, which
        // also turns an omitted argument into None.
        PyRef t = MV_TRY(optional_timing_object(timing));
        PyRef e = MV_TRY(optional_env_object(env_kind == SnippetEnv::GivenOrActive ? env_or_active(env) : env));
        // Chosen at compile time, since N is a template parameter. For N = 1, a[1] is the raw
        // timing argument and must not be passed as a leading one.
        if constexpr (N == 1)
            return run_extract_snippet(snippet, "extract", {a[0], t.get(), e.get()});
        else
            return run_extract_snippet(snippet, "extract", {a[0], a[1], t.get(), e.get()});
    });
}

// A translate's body under the call guard, given the environment it works in:
// env, else the one `active` gives.
template <class F>
Result<PyRef> translate_in(const std::optional<SharedEnvironment>& given_env, Result<SharedEnvironment> (*active)(),
                           F&& body) {
    // The environment is chosen inside the guard and after the caller has converted its arguments,
    // so a badly typed argument is reported before a missing environment. `env` lives in this
    // lambda, which is long enough for the body because the body runs to its end here.
    return call_guarded([&]() -> Result<PyRef> {
        SharedEnvironment env = MV_TRY(choose_environment(given_env, active));
        return body(env);
    });
}

// Builds the same two-method table for every translator in this file. The functions are template
// arguments while the specs are ordinary ones, so nothing checks that they match: pairing a
// function with another translator's spec would still compile.
template <Body ToZeltik, Body Translate>
ClassMembers translator_members(const ArgSpec& to_zeltik, const char* to_zeltik_doc, const ArgSpec& translate) {
    ClassMembers m;
    m.methods = {static_method<ToZeltik>(to_zeltik, to_zeltik_doc), static_method<Translate>(translate)};
    return m;
}

// The parameters timing and env and the first error of every to_zeltik doc.
#define MV_TIMING_ENV_AND_RAISES_DOC \
    "timing : Timing, optional\n" \
    "    The timing of the solve, copied into the solution.\n" \
    "env : Environment, optional\n" \
    "    The environment of the variables. Defaults to the active environment.\n" \
    "\n" \
    "Raises\n" \
    "------\n" \
    "NoActiveEnvironmentFoundError\n" \
    "    If no environment is given and none is active.\n"

// --- DwaveTranslator

const ArgSpec dwave_to_zeltik_spec{"DwaveTranslator", "to_zeltik", {"sample_set", "timing", "env"}, 1};
// Does not go through snippet_to_zeltik because timing is handed over unconverted. Its type is
// therefore not checked at this point, while env is converted first as elsewhere.
Result<PyRef> dwave_to_zeltik(PyObject*, Args args) {
    PyObject* a[3];
    MV_TRY(parse_args(dwave_to_zeltik_spec, args, a));
    auto env = MV_TRY(optional_env_arg(a[2]));
    return call_guarded([&]() -> Result<PyRef> {
        PyRef env_obj = MV_TRY(optional_env_object(env));
        // An omitted timing is a null pointer, which cannot stand in an argument list for Python,
        // so it is replaced by None.
        return run_extract_snippet(snippets::dwave_extract, "extract", {a[0], a[1] ? a[1] : Py_None, env_obj.get()});
    });
}

// The first four arguments are required; timing and env may be omitted. Counts come before the
// energy here, whereas IbmTranslator.translate takes energies first, which matters to positional
// callers.
const ArgSpec dwave_translate_spec{
    "DwaveTranslator", "translate", {"samples", "variables_order", "counts", "energy", "timing", "env"}, 4};
Result<PyRef> dwave_translate(PyObject*, Args args) {
    PyObject* a[6];
    MV_TRY(parse_args(dwave_translate_spec, args, a));
    // int64 samples, uint64 ones from unsigned sample sets, or float64 ones
    // from sample sets with real variables
    std::variant<ArrayView<int64_t>, ArrayView<uint64_t>, ArrayView<double>> samples;
    // The element types are tried in turn, and the first that fits fills the variant. Names
    // declared in an if condition stay visible in its else branches, so the last branch can still
    // reach `ints`. When none fits, the error reported is the int64 one, labelled "samples".
    if (auto ints = extract_i64_array(a[0], 2); ints.ok())
        samples = std::move(ints).value();
    else if (auto u = extract_u64_array(a[0], 2); u.ok())
        samples = std::move(u).value();
    else if (auto f = extract_f64_array(a[0], 2); f.ok())
        samples = std::move(f).value();
    else
        return label(std::move(ints), "samples").error();
    auto order = MV_TRY(label(extract_list<std::string>(a[1], extract_str), "variables_order"));
    // Counts are read as int64 here, unlike in arrays_translate, which demands uint64. An array
    // built for one is thus not accepted by the other without a conversion.
    auto counts = MV_TRY(label(extract_i64_array(a[2], 1), "counts"));
    auto energy = MV_TRY(label(extract_f64_array(a[3], 1), "energy"));
    auto timing = MV_TRY(extract_optional_timing_arg(a[4], "timing"));
    auto given_env = MV_TRY(optional_env_arg(a[5]));
    // The captureless lambda converts to the plain function pointer that translate_in takes. The
    // body captures the converted arguments by reference, which is valid because it runs before
    // this function returns.
    return translate_in(given_env, [] { return active_environment_for_dwave(); }, [&](const SharedEnvironment& env) -> Result<PyRef> {
        // Visiting compiles the body once for each of the three sample types, so the translation
        // core has to accept a table of each. Only the table's element type differs; names, counts
        // and energies are the same in each case.
        return std::visit(
            [&](const auto& view) -> Result<PyRef> {
                auto table = MV_TRY(table_of(view));
                auto c = MV_TRY(counts.flat());
                auto e = MV_TRY(energy.flat());
                return solution_or_error(translate::dwave_samples_to_solution(table, order, c, e, timing, env));
            },
            samples);
    });
}

// Adjacent literals are joined at compile time: this text, the shared macro, then the translator's
// own errors. The first part must end with a newline after its last parameter, and the last part
// must begin with an error name, since the macro starts at "timing" and ends inside the "Raises"
// section.
const char* const kDwaveToZeltikDoc = R"doc(Convert a DWave SampleSet to our solution format.

Equal samples are aggregated into one sample with the summed number of occurrences.

Parameters
----------
sample_set : dimod.SampleSet
    The sample set returned by a DWave or dimod sampler.
)doc" MV_TIMING_ENV_AND_RAISES_DOC R"doc(SampleUnexpectedVariableError
    If the sample set contains a variable that the environment does not hold.
SampleIncorrectLengthError
    If the samples do not assign each variable of the environment exactly once.
SampleIncompatibleVtypeError
    If a value does not fit its variable's type.)doc";

ClassMembers dwave_members() {
    return translator_members<dwave_to_zeltik, dwave_translate>(dwave_to_zeltik_spec, kDwaveToZeltikDoc,
                                                                dwave_translate_spec);
}

ClassRegistration dwave_reg(ClassId::DwaveTranslator, {.doc = R"doc(Utility class for converting between a DWAVE solution and our solution format.

``to_zeltik`` turns a DWAVE sample set into a ``Solution``; ``translate`` does the
same from its arrays.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.DwaveTranslator.to_zeltik(sample_set, env=model.environment))doc"},
                            dwave_members);

// --- NumpyTranslator and AwsTranslator: one translate over one core

Result<PyRef> arrays_translate(const ArgSpec& spec, Args args) {
    // Shared by NumpyTranslator and AwsTranslator, so a change here affects both. The spec is a
    // parameter because it carries the class name; both specs must keep the same six names in the
    // same order, as the slots below are fixed.
    PyObject* a[6];
    MV_TRY(parse_args(spec, args, a));
    auto sol_agg = MV_TRY(label(extract_f64_array(a[0], 2), "sol_agg"));
    // Indices and counts must be uint64 arrays of one dimension, and samples and energies float64.
    // Signed integers, NumPy's usual result for whole numbers, have to be converted by whoever
    // calls translate directly.
    auto indices = MV_TRY(label(extract_u64_array(a[1], 1), "indices"));
    auto counts = MV_TRY(label(extract_u64_array(a[2], 1), "counts"));
    auto energies = MV_TRY(label(extract_f64_array(a[3], 1), "energies"));
    auto timing = MV_TRY(extract_optional_timing_arg(a[4], "timing"));
    auto given_env = MV_TRY(optional_env_arg(a[5]));
    return translate_in(given_env, [] { return active_environment_for_numpy(); }, [&](const SharedEnvironment& env) -> Result<PyRef> {
        auto table = MV_TRY(table_of(sol_agg));
        auto c = MV_TRY(counts.flat());
        auto idx = MV_TRY(indices.flat());
        auto e = MV_TRY(energies.flat());
        // `idx` and `c` have the same type, so the compiler would not notice if they were swapped.
        // No optimization sense is passed, in contrast to zib_translate.
        return solution_or_error(translate::np_arrays_to_solution(table, idx, c, e, timing, env));
    });
}

const ArgSpec numpy_to_zeltik_spec{"NumpyTranslator", "to_zeltik", {"result", "energies", "timing", "env"}, 2};
Result<PyRef> numpy_to_zeltik(PyObject*, Args args) {
    // The result and the energies are the two leading arguments. With Given, a missing environment
    // reaches the snippet as None, and arrays_translate falls back to the active one when it
    // receives that None.
    return snippet_to_zeltik<2>(numpy_to_zeltik_spec, args, snippets::numpy_extract, SnippetEnv::Given);
}
// All six arguments are required, so a direct caller must write timing and env out; None is
// accepted for env and selects the active environment. The same holds for AwsTranslator.translate.
const ArgSpec numpy_translate_spec{
    "NumpyTranslator", "translate", {"sol_agg", "indices", "counts", "energies", "timing", "env"}, 6};
Result<PyRef> numpy_translate(PyObject*, Args args) { return arrays_translate(numpy_translate_spec, args); }

const ArgSpec aws_to_zeltik_spec{"AwsTranslator", "to_zeltik", {"aws_result", "timing", "env"}, 1};
Result<PyRef> aws_to_zeltik(PyObject*, Args args) {
    // One leading argument is enough, because the samples and their energies both sit in the
    // result dictionary.
    return snippet_to_zeltik<1>(aws_to_zeltik_spec, args, snippets::aws_extract, SnippetEnv::Given);
}
const ArgSpec aws_translate_spec{
    "AwsTranslator", "translate", {"sol_agg", "indices", "counts", "energies", "timing", "env"}, 6};
Result<PyRef> aws_translate(PyObject*, Args args) { return arrays_translate(aws_translate_spec, args); }

const char* const kNumpyToZeltikDoc = R"doc(Convert a solution in the format of numpy arrays to our solution format.
Note that the optimization sense is always assumed to be minimization.

Equal sample rows are merged into one sample, counted by their occurrences and
carrying the energy of their first occurrence.

Parameters
----------
result : numpy.ndarray
    The samples, one per row, one column per variable of the environment.
energies : numpy.ndarray
    The energy of each sample.
)doc" MV_TIMING_ENV_AND_RAISES_DOC R"doc(SampleIncorrectLengthError
    If a sample's length differs from the number of variables in the environment.
SampleIncompatibleVtypeError
    If a value does not fit its variable's type.)doc";

const char* const kAwsToZeltikDoc = R"doc(Convert an AWS Braket result to our solution format.

Parameters
----------
aws_result : dict
    The result, holding the samples under "samples" and their energies under
    "energies".
)doc" MV_TIMING_ENV_AND_RAISES_DOC R"doc(SampleIncorrectLengthError
    If a sample's length differs from the number of variables in the environment.
SampleIncompatibleVtypeError
    If a value does not fit its variable's type.)doc";

ClassMembers numpy_members() {
    return translator_members<numpy_to_zeltik, numpy_translate>(numpy_to_zeltik_spec, kNumpyToZeltikDoc,
                                                                numpy_translate_spec);
}
ClassMembers aws_members() {
    return translator_members<aws_to_zeltik, aws_translate>(aws_to_zeltik_spec, kAwsToZeltikDoc,
                                                                aws_translate_spec);
}

ClassRegistration numpy_reg(ClassId::NumpyTranslator, {.doc = R"doc(Utility class for converting between a result consisting of numpy arrays and our solution
format.

``to_zeltik`` and ``translate`` turn a result of numpy arrays into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.NumpyTranslator.to_zeltik(result, energies, env=model.environment))doc"},
                            numpy_members);
ClassRegistration aws_reg(ClassId::AwsTranslator, {.doc = R"doc(Utility class for converting between an AWS result and our solution format.

``to_zeltik`` and ``translate`` turn an AWS Braket result into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.AwsTranslator.to_zeltik(aws_result, env=model.environment))doc"},
                          aws_members);

// --- IbmTranslator

const ArgSpec ibm_to_zeltik_spec{"IbmTranslator", "to_zeltik", {"result", "quadratic_program", "timing", "env"}, 2};
Result<PyRef> ibm_to_zeltik(PyObject*, Args args) {
    // The active environment is looked up before the snippet runs, so the snippet sees None only
    // if the caller gave no environment and none is active.
    return snippet_to_zeltik<2>(ibm_to_zeltik_spec, args, snippets::ibm_extract, SnippetEnv::GivenOrActive);
}

// Energies come before counts here, the reverse of the other translators that take both. Both are
// lists of numbers, so whole-number energies passed in the wrong place may go unnoticed.
const ArgSpec ibm_translate_spec{
    "IbmTranslator", "translate", {"samples", "orderings", "energies", "counts", "timing", "env"}, 4};
Result<PyRef> ibm_translate(PyObject*, Args args) {
    PyObject* a[6];
    MV_TRY(parse_args(ibm_translate_spec, args, a));
    // Takes nested Python lists rather than an array and copies them into vectors. Rows of
    // different lengths pass this step, as each row is converted on its own.
    auto samples = MV_TRY(label(extract_list<std::vector<int64_t>>(
                                    a[0], [](PyObject* row) { return extract_list<int64_t>(row, extract_i64); }),
                                "samples"));
    auto orderings = MV_TRY(label(extract_list<VariableRef>(a[1],
                                                            [](PyObject* v) -> Result<VariableRef> {
                                                                // The VariableRef is copied out, so the borrow of
                                                                // the Python variable ends with each element instead
                                                                // of lasting for the whole translation.
                                                                auto b = MV_TRY(extract_variable_ref(v));
                                                                return **b;
                                                            }),
                                  "orderings"));
    auto energies = MV_TRY(label(extract_list<double>(a[2], extract_f64), "energies"));
    // Reads into an unsigned type through a helper that refuses negative numbers, so -1 cannot
    // wrap around to a huge count.
    auto counts = MV_TRY(label(extract_list<uint64_t>(a[3], extract_non_negative_int), "counts"));
    auto timing = MV_TRY(extract_optional_timing_arg(a[4], "timing"));
    auto given_env = MV_TRY(optional_env_arg(a[5]));
    return translate_in(given_env, [] { return active_environment_for_ibm(); }, [&](const SharedEnvironment& env) -> Result<PyRef> {
        // ids name variables only within their own environment
        std::vector<VarId> ids;
        ids.reserve(orderings.size());
        // Keeps the order of the list, so ids[k] belongs to orderings[k]; a repeated variable is
        // repeated in `ids` as well.
        for (const VariableRef& v : orderings) {
            // Id 3 may be one variable in this environment and another one elsewhere. Since the
            // core receives bare ids, this is the last place where such a mix-up can be noticed,
            // and the first foreign variable ends the call.
            if (!same_env_id(v.env, env)) return err::variables_from_different_envs();
            ids.push_back(v.id);
        }
        return solution_or_error(translate::ibm_samples_to_solution(samples, ids, energies, counts, timing, env));
    });
}

const char* const kIbmToZeltikDoc = R"doc(Convert an IBM solution to our solution format.

Each measured bitstring becomes one sample; its rightmost bit is the value of the
quadratic program's first variable. The energy of a sample is the program's
objective at it.

Parameters
----------
result : PrimitiveResult
    The result of a Qiskit sampler; its first pub result holds the measurements
    under ``data.meas``.
quadratic_program : QuadraticProgram
    The Qiskit optimization program that was solved.
)doc" MV_TIMING_ENV_AND_RAISES_DOC R"doc(VariableNotExistingError
    If a variable of the program is not in the environment.
SampleIncorrectLengthError
    If the bitstrings do not assign each variable of the environment exactly once.
SampleIncompatibleVtypeError
    If a value does not fit its variable's type.)doc";

ClassMembers ibm_members() {
    return translator_members<ibm_to_zeltik, ibm_translate>(ibm_to_zeltik_spec, kIbmToZeltikDoc,
                                                                ibm_translate_spec);
}
ClassRegistration ibm_reg(ClassId::IbmTranslator, {.doc = R"doc(Utility class for converting between an IBM solution and our solution format.

``to_zeltik`` and ``translate`` turn an IBM (Qiskit) result into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.IbmTranslator.to_zeltik(result, quadratic_program, env=model.environment))doc"},
                          ibm_members);

// --- QctrlTranslator

const ArgSpec qctrl_to_zeltik_spec{"QctrlTranslator", "to_zeltik", {"result", "timing", "env"}, 1};
Result<PyRef> qctrl_to_zeltik(PyObject*, Args args) {
    return snippet_to_zeltik<1>(qctrl_to_zeltik_spec, args, snippets::qctrl_extract, SnippetEnv::Given);
}

using CountEntries = std::vector<std::pair<std::string, uint64_t>>;

const ArgSpec qctrl_translate_spec{"QctrlTranslator",
                                   "translate",
                                   {"solution_bitstring", "solution_bitstring_cost", "final_bitstring_distribution",
                                    "variables_to_bitstring_index_map", "timing", "env"},
                                   4};
Result<PyRef> qctrl_translate(PyObject*, Args args) {
    PyObject* a[6];
    MV_TRY(parse_args(qctrl_translate_spec, args, a));
    // This entry and the next three may be None although their arguments are required. An empty
    // optional is carried into the body, which then names the missing entry in a
    // SolutionTranslationError instead of failing here with a type error.
    auto bitstring = MV_TRY(extract_optional<std::string>(a[0], [](PyObject* o) {
        return label(extract_str(o), "solution_bitstring");
    }));
    auto cost = MV_TRY(extract_optional<double>(a[1], [](PyObject* o) {
        return label(extract_f64(o), "solution_bitstring_cost");
    }));
    // Keeps the dictionary as a list of pairs: a bitstring and how often it occurred. An entry
    // "01": 7 becomes the pair ("01", 7).
    auto distribution = MV_TRY(extract_optional<CountEntries>(a[2], [](PyObject* o) {
        return label(extract_str_count_dict(o), "final_bitstring_distribution");
    }));
    // The same pair type serves another purpose here: a variable key and its position in the
    // bitstring. Both parameters of the core thus have one type, and swapping them would compile.
    auto index_map = MV_TRY(extract_optional<CountEntries>(a[3], [](PyObject* o) {
        return label(extract_str_count_dict(o), "variables_to_bitstring_index_map");
    }));
    auto timing = MV_TRY(extract_optional_timing_arg(a[4], "timing"));
    auto given_env = MV_TRY(optional_env_arg(a[5]));
    return translate_in(given_env, [] { return active_environment_for_qctrl(); }, [&](const SharedEnvironment& env) -> Result<PyRef> {
        // The checks run in a fixed order and stop at the first gap: a result without a cost and
        // without an index map reports the cost. They come after the environment has been chosen,
        // so a missing environment is reported before a missing entry.
        if (!bitstring) return err::plain(ExcClass::SolutionTranslationError, "QCTRL result does not contain a 'solution_bitstring'.");
        if (!cost)
            return err::plain(ExcClass::SolutionTranslationError,
                              "QCTRL result does not contain a 'solution_bitstring_cost'.");
        if (!distribution)
            return err::plain(ExcClass::SolutionTranslationError,
                              "QCTRL result does not contain a 'final_bitstring_distribution'.");
        if (!index_map)
            return err::plain(ExcClass::SolutionTranslationError,
                              "QCTRL result does not contain a 'variables_to_bitstring_index_map'.");
        // Dereferencing is valid because the checks above have returned for empty optionals. The
        // solution is built from the distribution and the index map; the single bitstring and its
        // cost are required to be present, but their values are not passed on.
        return solution_or_error(translate::qctrl_result_to_solution(*distribution, *index_map, timing, env));
    });
}

const char* const kQctrlToZeltikDoc = R"doc(Convert a QCTRL result to our solution format.

Each entry of the final bitstring distribution becomes one sample, counted by its
number of occurrences. A variable key such as ``x[3]`` stands for the fourth
variable of the environment; its value is the digit at the key's bitstring
position.

Parameters
----------
result : dict
    The QCTRL result, holding "solution_bitstring", "solution_bitstring_cost",
    "final_bitstring_distribution" and "variables_to_bitstring_index_map".
)doc" MV_TIMING_ENV_AND_RAISES_DOC R"doc(SolutionTranslationError
    If the result lacks one of its four entries.
SampleIncorrectLengthError
    If a bitstring's length differs from the number of variables in the environment.
SampleIncompatibleVtypeError
    If a digit does not fit its variable's type.)doc";

ClassMembers qctrl_members() {
    return translator_members<qctrl_to_zeltik, qctrl_translate>(qctrl_to_zeltik_spec, kQctrlToZeltikDoc,
                                                                qctrl_translate_spec);
}
ClassRegistration qctrl_reg(ClassId::QctrlTranslator, {.doc = R"doc(Utility class for converting between a QCTRL solution and our solution format.

``to_zeltik`` and ``translate`` turn a QCTRL result into a ``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.QctrlTranslator.to_zeltik(result, env=model.environment))doc"},
                            qctrl_members);

// --- ZibTranslator

const ArgSpec zib_to_zeltik_spec{"ZibTranslator", "to_zeltik", {"model", "timing", "env"}, 1};
Result<PyRef> zib_to_zeltik(PyObject*, Args args) {
    // Uses GivenOrActive because the model may hold more variables than the environment, so the
    // snippet needs the environment to pick out the ones to translate.
    return snippet_to_zeltik<1>(zib_to_zeltik_spec, args, snippets::zib_extract, SnippetEnv::GivenOrActive);
}

// All four arguments are required, so a direct caller has to pass None for env to get the active
// environment.
const ArgSpec zib_translate_spec{"ZibTranslator", "translate", {"sample", "sense", "timing", "env"}, 4};
Result<PyRef> zib_translate(PyObject*, Args args) {
    PyObject* a[4];
    MV_TRY(parse_args(zib_translate_spec, args, a));
    auto sample = MV_TRY(label(extract_sample_dict(a[0]), "sample"));
    // The sense is an explicit argument here; the other translate functions in this file pass none
    // to their core. It must therefore match the objective the sample was solved for.
    auto sense = MV_TRY(label(extract_sense_value(a[1]), "sense"));
    auto timing = MV_TRY(extract_optional_timing_arg(a[2], "timing"));
    auto given_env = MV_TRY(optional_env_arg(a[3]));
    return translate_in(given_env, [] { return active_environment(); }, [&](const SharedEnvironment& env) -> Result<PyRef> {
        // Receives a single sample as a dictionary, so there are no counts, energies or column
        // order to keep in step, unlike in the array-based translators.
        return solution_or_error(translate::zib_sample_to_solution(sample, sense, timing, env));
    });
}

const char* const kZibToZeltikDoc = R"doc(Extract a solution from a ZIB model.

The model's variables that the environment holds give one sample; values of
binary, spin and integer variables are rounded to the nearest integer. The
solution's sense is the model's objective sense.

Parameters
----------
model : pyscipopt.Model
    The optimized SCIP model.
)doc" MV_TIMING_ENV_AND_RAISES_DOC R"doc(SampleIncorrectLengthError
    If a variable of the environment has no value in the model.
SampleIncompatibleVtypeError
    If a value does not fit its variable's type.)doc";

ClassMembers zib_members() {
    return translator_members<zib_to_zeltik, zib_translate>(zib_to_zeltik_spec, kZibToZeltikDoc,
                                                                zib_translate_spec);
}
ClassRegistration zib_reg(ClassId::ZibTranslator, {.doc = R"doc(Utility class for converting between a Zib solution and our solution format.

``to_zeltik`` and ``translate`` turn the solution of a Zib (SCIP) model into a
``Solution``.

Examples
--------
>>> import morvane as mv
>>> solution = mv.translator.ZibTranslator.to_zeltik(scip_model, env=model.environment))doc"},
                          zib_members);

}  // namespace

}  // namespace mv::py
#undef MV_TIMING_ENV_AND_RAISES_DOC
