/*
 * Builds Error values that pair an exception class with its display text. Nearly all constructors
 * format a message and pass it to make, the shared end point. The exception is out_of_memory,
 * which has to produce an error while memory is exhausted: it takes the size noted by
 * refuse_allocation, tries the ordinary route, and falls back to a stack buffer and a string
 * reserved beforehand. That spare string is shared between threads under an atomic flag, and a
 * later call replenishes it once it has been given away.
 */
#include "utils/errors.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

namespace mv::err {

namespace {
Error make(ExcClass cls, std::string msg) {
    Error e;
    e.cls = cls;
    e.msg = std::move(msg);
    return e;
}

// One pair of quotes encloses the whole list, not each name: x and y give ": 'x, y'". An empty
// list gives ": ''".
std::string join_quoted(const std::vector<std::string>& names) {
    std::string out = ": '";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    out += "'";
    return out;
}
}  // namespace

// Takes the message as it stands, without a prefix; the inline type_error, value_error,
// runtime_error and index_error go through here.
Error plain(ExcClass cls, std::string msg) { return make(cls, std::move(msg)); }

// no_arg marks the error as having no argument at all, as distinct from one whose message is an
// empty string.
Error overflow_error() {
    Error e = make(ExcClass::OverflowError, {});
    e.no_arg = true;
    return e;
}

Error memory_error() {
    Error e = make(ExcClass::MemoryError, {});
    e.no_arg = true;
    return e;
}

namespace {
// Holds the text by value, so it can be returned without the heap. The pointer from data() is
// valid only as long as the object; on a temporary that means until the end of the full
// expression.
struct SizeText {
    char buf[64];
    const char* data() const { return buf; }
};
// byte_size_text without allocating.
SizeText byte_size_text_into(double bytes) {
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    SizeText t;
    // Written as a negated comparison so that NaN also lands here; NaN and negative sizes then
    // print as "0 B". Fractions are cut off, so 999.9 prints as "999 B".
    if (!(bytes >= 1000.0)) {
        std::snprintf(t.buf, sizeof t.buf, "%llu B",
                      static_cast<unsigned long long>(static_cast<uint64_t>(bytes > 0.0 ? bytes : 0.0)));
        return t;
    }
    size_t u = 0;
    double v = bytes / 1000.0;
    // The limit is 999.95 because one decimal would round such a value up to "1000.0". 999950
    // bytes thus becomes "1.0 MB" instead of "1000.0 kB". The second condition stops at EB, the
    // last unit, however large the value.
    while (v >= 999.95 && u + 1 < std::size(units)) {
        v /= 1000.0;
        ++u;
    }
    std::snprintf(t.buf, sizeof t.buf, "%.1f %s", v, units[u]);
    return t;
}
}  // namespace

std::string byte_size_text(double bytes) { return byte_size_text_into(bytes).data(); }

// Builds its text from heap strings, so it can itself throw std::bad_alloc; out_of_memory relies
// on catching that.
Error allocation_error(std::string_view what, double bytes) {
    return make(ExcClass::MemoryError, "cannot allocate " + std::string(what) + " (" + byte_size_text(bytes) + ")");
}

namespace {
// Room for the text of a MemoryError when not even that fits: handed to
// the error and made again by a later one (a thread-local would need memory
// of its own on first use).
constexpr size_t kSpareText = 128;
// Reserves the capacity while memory is still to be had, so that a later assign of a text within
// it needs no allocation.
std::string spare_text_made() {
    std::string s;
    s.reserve(kSpareText);
    return s;
}
// One string for the whole process, not one per thread; it may be touched only by whoever has set
// t_spare_busy.
std::string t_spare_text = spare_text_made();
// Used as a try-lock: a thread that finds the flag set goes on without the spare text instead of
// waiting.
std::atomic_flag t_spare_busy = ATOMIC_FLAG_INIT;
}  // namespace

// Works in two stages. The try block restores the spare text if an earlier error took it, then
// builds the message normally; if either step throws std::bad_alloc, the handler formats the same
// message on the stack and moves it out in the spare string. beyond_limit takes precedence over a
// noted size.
Error out_of_memory(bool beyond_limit) {
    const size_t n = t_refused_allocation;
    // Cleared on reading, so that a later std::bad_alloc for which no size was noted reports "size
    // unknown" rather than this one's size.
    t_refused_allocation = 0;
    try {
        if (!t_spare_busy.test_and_set()) {
            // The capacity falls below kSpareText once the string has been moved into an error,
            // which makes it the sign that a refill is due.
            if (t_spare_text.capacity() < kSpareText) {
                try {
                    t_spare_text.reserve(kSpareText);
                } catch (...) {
                    // The flag must be released before the exception leaves, or no later call
                    // could use or refill the spare text. The rethrown std::bad_alloc ends in the
                    // outer handler.
                    t_spare_busy.clear();
                    throw;
                }
            }
            t_spare_busy.clear();
        }
        if (beyond_limit) return make(ExcClass::MemoryError, "cannot allocate a block larger than a container can hold");
        if (n) return allocation_error("a block of memory", static_cast<double>(n));
        return make(ExcClass::MemoryError, "cannot allocate a block of memory (size unknown)");
    } catch (const std::bad_alloc&) {
        // the same text, written into the room kept for it
        char buf[kSpareText];
        if (beyond_limit)
            std::snprintf(buf, sizeof buf, "cannot allocate a block larger than a container can hold");
        else if (n)
            std::snprintf(buf, sizeof buf, "cannot allocate a block of memory (%s)", byte_size_text_into(static_cast<double>(n)).data());
        else
            std::snprintf(buf, sizeof buf, "cannot allocate a block of memory (size unknown)");
        // Filled in directly instead of through make, whose std::string parameter could allocate
        // for a text of this length.
        Error e;
        e.cls = ExcClass::MemoryError;
        if (!t_spare_busy.test_and_set()) {
            // The spare may already have gone to another error and not been refilled. Assigning
            // would then allocate, the very thing that just failed, so the message is left empty.
            if (t_spare_text.capacity() >= std::strlen(buf)) {
                t_spare_text.assign(buf);
                // Moving hands the reserved buffer over to the error, whereas a copy would
                // allocate.
                e.msg = std::move(t_spare_text);
                // Puts the moved-from string into a known empty state, so the capacity test of the
                // next call sees that it needs a refill.
                t_spare_text = std::string();
            }
            t_spare_busy.clear();
        }
        // If the spare text was busy or used up, the error still carries the MemoryError class,
        // only without a message.
        return e;
    }
}

// Each side counts when its optional is set, even if the vector inside is empty. With x and y only
// in the solution and z only in the model, the word "solution" gives "solution contains variables
// not present in model: 'x, y', and missing variables in solution present in model: 'z'".
std::optional<std::string> fmt_variable_occ(const VariableOcc& occ, std::string_view word) {
    std::optional<std::string> first, second;
    if (occ.only_in_sol) first = std::string(word) + " contains variables not present in model" + join_quoted(*occ.only_in_sol);
    if (occ.only_in_env) second = "missing variables in solution present in model" + join_quoted(*occ.only_in_env);
    if (first && second) return *first + ", and " + *second;
    if (first) return first;
    return second;
}

// With neither side set the text ends right after the prefix, since value_or supplies an empty
// string.
Error evaluation_solution_mismatch(const VariableOcc& occ) {
    return make(ExcClass::EvaluationError,
                "error occurred during solution evaluation: " + fmt_variable_occ(occ, "solution").value_or(""));
}
Error evaluation_sample_mismatch(const VariableOcc& occ) {
    return make(ExcClass::EvaluationError,
                "error occurred during sample evaluation: " + fmt_variable_occ(occ, "sample").value_or(""));
}
Error model_vtype(std::string msg) { return make(ExcClass::ModelVtypeError, msg); }
// Returns bare text rather than an Error, which leaves the exception class to the caller.
std::string removed_term_text(std::string_view holder, uint64_t id) {
    return std::string(holder) + " holds a term of a removed variable (id " + std::to_string(id) + ")";
}
Error compression(std::string msg) {
    return make(ExcClass::CompressionError, "compression failed: '" + msg + "'");
}
Error computation(std::string msg) {
    return make(ExcClass::ComputationError, "Encountered error in computation: " + msg);
}
Error translation(std::string msg) {
    return make(ExcClass::TranslationError, "error encountered during translation: " + msg);
}
// Shares its class with constraint_key_not_found, so a failed lookup raises the same exception
// whether by index or by key. The bounds check itself is the caller's; nothing is compared here.
Error constraint_index_out_of_bounds(uint64_t index, uint64_t len) {
    return make(ExcClass::NoConstraintForKeyError,
                "index '" + std::to_string(index) + "' out of bounds for constraints of len " + std::to_string(len));
}
Error constraint_key_not_found(std::string key) {
    return make(ExcClass::NoConstraintForKeyError, "no constraint for key: " + key);
}
// Only nullopt drops the colon; a detail that is present but empty still yields the longer form.
Error sample_col_creation(std::optional<std::string> detail) {
    if (!detail) return make(ExcClass::SampleColCreationError, "error when creating sample column");
    return make(ExcClass::SampleColCreationError,
                "error when creating sample column: " + *detail);
}
Error sample_incorrect_length() {
    return make(ExcClass::SampleIncorrectLengthError,
                "sample length is different from the number of variables in the environment");
}
Error sample_unexpected_variable(std::string name) {
    return make(ExcClass::SampleUnexpectedVariableError,
                "found unexpected variable in sample: '" + name + "'");
}
Error sample_incompatible_vtype() {
    return make(ExcClass::SampleIncompatibleVtypeError,
                "sample contains variable assignments incompatible with the model's variable types.");
}
Error variable_already_exists(std::string name) {
    return make(ExcClass::VariableExistsError,
                "variable creation failed: variable '" + name + "' already exists");
}
// Uses the same "variable creation failed" prefix as variable_already_exists and variable_names,
// but each of the three has its own class, so tell them apart by class and not by the start of the
// text.
Error variable_bounds_for_vtype(std::string_view vtype_name) {
    return make(ExcClass::VariableCreationError,
                "variable creation failed: bounds cannot be set for variable of type " + std::string(vtype_name) + ".");
}
Error variable_names(std::string msg) {
    return make(ExcClass::VariableNamesError, "variable creation failed: " + msg);
}
Error illegal_constraint_name(std::string msg) {
    return make(ExcClass::IllegalConstraintNameError, "Illegal constraint name: " + msg);
}
Error duplicate_constraint_name(std::string name) {
    return make(ExcClass::DuplicateConstraintNameError,
                "duplicate constraint name used: " + name);
}
Error decode(std::string msg) { return make(ExcClass::DecodeError, "decoding failed: " + msg); }
Error compilation(std::string msg) {
    return make(ExcClass::CompilationError, "Compilation Error: " + msg);
}
Error model_env_mismatch() {
    return make(ExcClass::RuntimeError, "Environments of the provided models do not match.");
}
// Has the same text as variables_from_different_envs and differs only in class, so choosing the
// wrong one shows up in the exception type but not in the message.
Error different_envs() {
    return make(ExcClass::DifferentEnvsError,
                "operation on two variables from different environments is not supported");
}
Error variables_from_different_envs() {
    return make(ExcClass::VariablesFromDifferentEnvsError,
                "operation on two variables from different environments is not supported");
}
Error variable_not_existing() {
    return make(ExcClass::VariableNotExistingError, "variable does not exists in environment");
}
Error model_not_quadratic() {
    return make(ExcClass::ModelNotQuadraticError, "the model is not linear or quadratic");
}
Error model_not_unconstrained() {
    return make(ExcClass::ModelNotUnconstrainedError, "the model is not unconstrained");
}
Error model_sense_not_minimize() {
    return make(ExcClass::ModelSenseNotMinimizeError, "the model does not have the sense 'minimize'");
}
Error multiple_active_environments() {
    return make(ExcClass::MultipleActiveEnvironmentsError, "multiple active environments are not allowed");
}
Error no_active_environment() {
    return make(ExcClass::NoActiveEnvironmentFoundError, "no active environment found.");
}
Error start_cannot_be_inferred() {
    return make(ExcClass::StartCannotBeInferredError,
                "start cannot be inferred and no active environment found.");
}
// The caller picks the class that fits the failure; the message is passed on without a prefix.
Error io(ExcClass cls, std::string msg) { return make(cls, std::move(msg)); }

}  // namespace mv::err
