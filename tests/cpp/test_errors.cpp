/*
 * Pins the exact wording and the exception class of the errors that the err:: builders return, the
 * text for mismatched variable names, and the rounding of byte sizes. The first and last tests run
 * tables of inputs against literal texts; the middle one calls the mismatch formatter directly,
 * which the sample and solution builders' texts also reflect. The tests share no state and can run
 * in any order. A change of wording in the library has to be made here too, because whole strings
 * are compared.
 */
#include <string>
#include <vector>

#include "check.hpp"
#include "utils/errors.hpp"

using namespace mv;

TEST_CASE("display texts and classes of the error kinds") {
    struct Row {
        Error e;
        ExcClass cls;
        const char* text;
    };
    // The first list holds names the model lacks, the second names the model has but the solution
    // lacks. With both set, the text gets two clauses joined by ", and "; with the first one
    // nullopt, only the "missing variables" clause appears. Names keep the order of the list:
    // {"w", "v"} reads 'w, v'.
    err::VariableOcc both{std::vector<std::string>{"y"}, std::vector<std::string>{"w"}};
    err::VariableOcc env_only{std::nullopt, std::vector<std::string>{"w", "v"}};
    // Some kinds can only be told apart by class: different_envs and variables_from_different_envs
    // carry the same sentence. The optional detail of sample_col_creation adds ": d" when given
    // and leaves no trailing colon when it is nullopt.
    std::vector<Row> rows = {
        {err::evaluation_sample_mismatch(both), ExcClass::EvaluationError,
         "error occurred during sample evaluation: sample contains variables not present in model: 'y', and missing "
         "variables in solution present in model: 'w'"},
        {err::evaluation_solution_mismatch(env_only), ExcClass::EvaluationError,
         "error occurred during solution evaluation: missing variables in solution present in model: 'w, v'"},
        {err::model_vtype("vtype is not binary or spin"), ExcClass::ModelVtypeError, "vtype is not binary or spin"},
        {err::compression("x"), ExcClass::CompressionError, "compression failed: 'x'"},
        {err::computation("feasible is not set."), ExcClass::ComputationError, "Encountered error in computation: feasible is not set."},
        {err::translation("m"), ExcClass::TranslationError, "error encountered during translation: m"},
        {err::constraint_index_out_of_bounds(5, 3), ExcClass::NoConstraintForKeyError, "index '5' out of bounds for constraints of len 3"},
        {err::constraint_key_not_found("c1"), ExcClass::NoConstraintForKeyError, "no constraint for key: c1"},
        {err::sample_col_creation(std::nullopt), ExcClass::SampleColCreationError, "error when creating sample column"},
        {err::sample_col_creation("d"), ExcClass::SampleColCreationError, "error when creating sample column: d"},
        {err::sample_incorrect_length(), ExcClass::SampleIncorrectLengthError,
         "sample length is different from the number of variables in the environment"},
        {err::sample_unexpected_variable("q"), ExcClass::SampleUnexpectedVariableError, "found unexpected variable in sample: 'q'"},
        {err::sample_incompatible_vtype(), ExcClass::SampleIncompatibleVtypeError,
         "sample contains variable assignments incompatible with the model's variable types."},
        {err::variable_already_exists("x"), ExcClass::VariableExistsError, "variable creation failed: variable 'x' already exists"},
        {err::variable_bounds_for_vtype("Binary"), ExcClass::VariableCreationError,
         "variable creation failed: bounds cannot be set for variable of type Binary."},
        {err::variable_names("r"), ExcClass::VariableNamesError, "variable creation failed: r"},
        {err::illegal_constraint_name("r"), ExcClass::IllegalConstraintNameError, "Illegal constraint name: r"},
        {err::duplicate_constraint_name("c"), ExcClass::DuplicateConstraintNameError, "duplicate constraint name used: c"},
        {err::decode("bad"), ExcClass::DecodeError, "decoding failed: bad"},
        {err::compilation("c"), ExcClass::CompilationError, "Compilation Error: c"},
        {err::model_env_mismatch(), ExcClass::RuntimeError, "Environments of the provided models do not match."},
        {err::different_envs(), ExcClass::DifferentEnvsError, "operation on two variables from different environments is not supported"},
        {err::variables_from_different_envs(), ExcClass::VariablesFromDifferentEnvsError,
         "operation on two variables from different environments is not supported"},
        {err::variable_not_existing(), ExcClass::VariableNotExistingError, "variable does not exists in environment"},
        {err::model_not_quadratic(), ExcClass::ModelNotQuadraticError, "the model is not linear or quadratic"},
        {err::model_not_unconstrained(), ExcClass::ModelNotUnconstrainedError, "the model is not unconstrained"},
        {err::model_sense_not_minimize(), ExcClass::ModelSenseNotMinimizeError, "the model does not have the sense 'minimize'"},
        {err::start_cannot_be_inferred(), ExcClass::StartCannotBeInferredError,
         "start cannot be inferred and no active environment found."},
    };
    // Text and class are checked separately, as a right message with the wrong class would raise
    // the wrong exception type.
    for (const auto& r : rows) {
        CHECK_EQ(r.e.msg, std::string(r.text));
        CHECK(r.e.cls == r.cls);
    }
}

TEST_CASE("mismatch text of a name comparison") {
    // The second argument of fmt_variable_occ becomes the first word of this clause, so the same
    // lists can describe a sample or a solution.
    err::VariableOcc sol_only{std::vector<std::string>{"a", "b"}, std::nullopt};
    CHECK_EQ(*err::fmt_variable_occ(sol_only, "solution"), std::string("solution contains variables not present in model: 'a, b'"));
    // With neither list set there is no mismatch, and the result is an empty optional rather than
    // an empty string. The dereference above is valid only because a list was given.
    CHECK(!err::fmt_variable_occ(err::VariableOcc{}, "sample").has_value());
}

TEST_CASE("byte sizes: bytes below 1000, then one decimal in the largest unit that stays below 1000.0") {
    struct Row {
        double bytes;
        const char* text;
    };
    // The unit is chosen by the rounded value, not the raw one. 999949 / 1000 = 999.949 rounds to
    // 999.9 and stays in kB, while 999950 / 1000 = 999.95 would round up to four digits and so
    // becomes 1.0 MB. Negative sizes are shown as zero.
    const Row rows[] = {
        {0, "0 B"},
        {12, "12 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {1500, "1.5 kB"},
        {1049, "1.0 kB"},
        {999949, "999.9 kB"},
        // would read "1000.0 kB" in kB
        {999950, "1.0 MB"},
        {999999, "1.0 MB"},
        {1e6, "1.0 MB"},
        {12.5e6, "12.5 MB"},
        {999.95e6, "1.0 GB"},
        {3.2e11, "320.0 GB"},
        {999.95e12, "1.0 PB"},
        {1e18, "1.0 EB"},
        // no unit past EB
        {2.5e21, "2500.0 EB"},
        {-5, "0 B"},
    };
    for (const Row& r : rows) CHECK_EQ(err::byte_size_text(r.bytes), std::string(r.text));
    // 200000 * 200000 * 8 = 3.2e11 bytes, hence 320.0 GB. The factors are doubles because 4e10
    // entries would not fit in a 32-bit int.
    Error e = err::allocation_error("a 200000 x 200000 QUBO matrix", 200000.0 * 200000.0 * 8.0);
    CHECK(e.cls == ExcClass::MemoryError);
    CHECK_EQ(e.msg, std::string("cannot allocate a 200000 x 200000 QUBO matrix (320.0 GB)"));
}
