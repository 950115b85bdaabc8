// Constructors of every error kind with its display text and exception class.
#pragma once

#include <new>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace mv::err {

Error plain(ExcClass cls, std::string msg);
inline Error type_error(std::string msg) { return plain(ExcClass::TypeError, std::move(msg)); }
inline Error value_error(std::string msg) { return plain(ExcClass::ValueError, std::move(msg)); }
inline Error runtime_error(std::string msg) { return plain(ExcClass::RuntimeError, std::move(msg)); }
inline Error index_error(std::string msg) { return plain(ExcClass::IndexError, std::move(msg)); }
Error overflow_error();  // no argument
Error memory_error();    // no argument
// "cannot allocate {what} ({size})", raised as MemoryError; what names the
// object, e.g. "a 200000 x 200000 QUBO matrix", size in decimal units ("320.0 GB").
Error allocation_error(std::string_view what, double bytes);
// "320.0 GB", "1.5 MB", "12 B": one decimal from kB up.
std::string byte_size_text(double bytes);

// The size of the last request for memory refused on this thread (0 when
// none is noted): noted where memory is asked for, taken where a
// std::bad_alloc becomes a MemoryError.
inline thread_local size_t t_refused_allocation __attribute__((tls_model("initial-exec"))) = 0;
inline void note_refused_allocation(size_t bytes) { t_refused_allocation = bytes; }
// Refuses a request of bytes: notes its size and throws std::bad_alloc.
[[noreturn]] inline void refuse_allocation(size_t bytes) {
    note_refused_allocation(bytes);
    throw std::bad_alloc();
}
// The MemoryError of a std::bad_alloc: the refused block and its size as
// noted; beyond_limit for a size past what a container can hold.
Error out_of_memory(bool beyond_limit = false);

// The two sides of a name mismatch between a solution or sample and a model.
struct VariableOcc {
    std::optional<std::vector<std::string>> only_in_sol;
    std::optional<std::vector<std::string>> only_in_env;
};
// Mismatch text for word "sample" or "solution"; nullopt when both sides are absent.
std::optional<std::string> fmt_variable_occ(const VariableOcc& occ, std::string_view word);

// "{holder} holds a term of a removed variable (id N)"; holder is "model" or "expression".
std::string removed_term_text(std::string_view holder, uint64_t id);

Error evaluation_solution_mismatch(const VariableOcc& occ);
Error evaluation_sample_mismatch(const VariableOcc& occ);
Error model_vtype(std::string msg);
Error compression(std::string msg);
Error computation(std::string msg);
Error translation(std::string msg);
Error constraint_index_out_of_bounds(uint64_t index, uint64_t len);
Error constraint_key_not_found(std::string key);
Error sample_col_creation(std::optional<std::string> detail);
Error sample_incorrect_length();
Error sample_unexpected_variable(std::string name);
Error sample_incompatible_vtype();
Error variable_already_exists(std::string name);
// vtype_name: "Binary", "Spin", ...
Error variable_bounds_for_vtype(std::string_view vtype_name);
Error variable_names(std::string msg);
Error illegal_constraint_name(std::string msg);
Error duplicate_constraint_name(std::string name);
Error decode(std::string msg);
Error compilation(std::string msg);
Error model_env_mismatch();
// Raised as DifferentEnvsError (substitution, separation) ...
Error different_envs();
// ... or as VariablesFromDifferentEnvsError (arithmetic, constraints, add_objective).
Error variables_from_different_envs();
Error variable_not_existing();
Error model_not_quadratic();
Error model_not_unconstrained();
Error model_sense_not_minimize();
Error multiple_active_environments();
Error no_active_environment();
Error start_cannot_be_inferred();
// An I/O failure raised as the OSError subclass of its kind.
Error io(ExcClass cls, std::string msg);

}  // namespace mv::err
