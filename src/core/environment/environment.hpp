// The variable registry: environment state, shared holder and variable refs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment/name_index.hpp"
#include "core/environment/variable_table.hpp"
#include "core/variable/vtype.hpp"
#include "core/writer/model_writer.hpp"
#include "utils/debug_fmt.hpp"
#include "utils/result.hpp"
#include "utils/shared.hpp"

namespace mv {

struct EnvironmentState {
    uint64_t id = 0;
    VariableTable variables;                         // indexed by VarId; large tables live in huge pages
    NameIndex<VariableTable> variables_lookup;      // live names only, read through `variables`
    VarId varcount = 0;
    std::vector<uint64_t> ghost_vars;                // freed ids, reused last-in first-out
};

using SharedEnvironment = Shared<EnvironmentState>;

struct VariableRef {
    SharedEnvironment env;
    VarId id = 0;
};

inline constexpr std::string_view kGhostName = "GHOST_VAR";

// Draws the next id of the process-wide environment counter (first one 0).
uint64_t next_environment_id();

// --- operations; each takes the holder's lock once, tried and never waited for

SharedEnvironment new_environment();
// A holder around a ready state (the decoder's); the state keeps its id.
SharedEnvironment make_shared_environment(EnvironmentState state);

// Refusals: variable_already_exists, variable_names, variable_bounds_for_vtype.
// An absent vtype means Binary.
Result<VariableRef> add_variable(const SharedEnvironment& env, std::string_view name, std::optional<Vtype> vtype,
                                 const std::optional<LazyBounds>& bounds);
// As add_variable, giving the new id alone (no copy of the handle).
Result<VarId> add_variable_id(const SharedEnvironment& env, std::string_view name, std::optional<Vtype> vtype,
                              const std::optional<LazyBounds>& bounds);
// Room for n more variables, with_values of them with bounds other than their
// vtype's defaults, taken ahead of a bulk add; throws std::bad_alloc,
// changing nothing.
void reserve_variables(const SharedEnvironment& env, size_t n, size_t with_values);
// add_variable_id(renames[i].second, vtype, no bounds) and then
// remove_variable(old_ids[i]) for each i in turn, under one lock; new_ids
// receives the added ids. hashes[i] is NameIndex::hash_of(renames[i].second).
// The first refusal is returned, the steps before it done. fresh: the caller
// knows the new names to differ from each other and from every live name, so
// that no step can be refused (the steps are then made in one pass).
Result<void> add_and_remove_variables(const SharedEnvironment& env,
                                      const std::vector<std::pair<std::string, std::string>>& renames,
                                      const std::vector<uint32_t>& hashes, const std::vector<VarId>& old_ids,
                                      Vtype vtype, bool fresh, std::vector<VarId>& new_ids);
// As add_variable; a taken name is retried once as name + "_" + the short code
// of the existing variable's id.
Result<VariableRef> add_variable_with_fallback(const SharedEnvironment& env, std::string_view name,
                                               std::optional<Vtype> vtype, const std::optional<LazyBounds>& bounds);
// Turns the slot into a ghost and frees its id; a slot that is already free is
// left alone. Panics on an id beyond the table.
void remove_variable(const SharedEnvironment& env, const VariableRef& var);
SharedEnvironment deep_clone_environment(const SharedEnvironment& env);

std::optional<VariableRef> get_variable(const SharedEnvironment& env, std::string_view name);
// Panics "no entry found for key" for a name without a live variable.
VarId variable_id_by_name(const SharedEnvironment& env, std::string_view name);
std::vector<std::string> live_variable_names(const SharedEnvironment& env);
std::vector<VariableRef> variable_refs(const SharedEnvironment& env);
bool environment_contains(const SharedEnvironment& env, std::string_view name);
uint32_t num_variables(const SharedEnvironment& env);
uint64_t environment_id(const SharedEnvironment& env);
// The record's name or vtype ("GHOST_VAR" / Ghost for a ghost); panic beyond the table.
std::string variable_name_by_id(const SharedEnvironment& env, VarId id);
Vtype variable_vtype_by_id(const SharedEnvironment& env, VarId id);
Vtype locked_variable_vtype(const SharedEnvironment& env, VarId id);

// None when the id is beyond the table or the record is a ghost.
std::optional<std::string> variable_name_by_ref(const VariableRef& var);
std::optional<Vtype> variable_vtype_by_ref(const VariableRef& var);
std::optional<Bounds> variable_bounds_by_ref(const VariableRef& var);
// True when the id is beyond the table or the record is a ghost.
inline bool lock_check_variable_removed(const VariableRef& var) {
    const EnvironmentState& st = var.env.peek();
    return var.id >= st.variables.size() || st.variables[var.id].vtype == Vtype::Ghost;
}
// The record's one-line debug form / display form; panic beyond the table.
void fmt_variable_ref(const VariableRef& var, std::string& out);
void display_variable_ref(const VariableRef& var, std::string& out);

bool variables_equal(const VariableRef& x, const VariableRef& y);
bool environments_equal(const SharedEnvironment& a, const SharedEnvironment& b);
bool environments_equal_contents(const SharedEnvironment& a, const SharedEnvironment& b);

// environments_equal_contents over one comparison of many expressions: the
// answer for the last pair of cells is kept, so a model's expressions, which
// share one environment, compare it once. Valid while neither environment
// changes, so for one call.
class EnvironmentContentsMemo {
public:
    bool equal(const SharedEnvironment& a, const SharedEnvironment& b) {
        if (known_ && a.id() == a_ && b.id() == b_) return value_;
        value_ = environments_equal_contents(a, b);
        a_ = a.id();
        b_ = b.id();
        known_ = true;
        return value_;
    }

private:
    const void* a_ = nullptr;
    const void* b_ = nullptr;
    bool value_ = false;
    bool known_ = false;
};

// --- on a locked state

// The environment's display text: header, then the live names wrapped at 80 bytes.
void fmt_environment(const EnvironmentState& state, std::string& out);
// "Environment { id: .., variables: [..], variables_lookup: {..}, varcount: VarId(..), ghost_vars: [..] }"
std::string fmt_environment_debug(const EnvironmentState& state, const dbg::Fmt& f);
// Slot id's record: "Variable { name: "x", vtype: Binary, bounds: Bounds { .. }, env_id: 0 }"
std::string fmt_variable_record_debug(const EnvironmentState& state, size_t id, const dbg::Fmt& f);
// Slot id's record: "x: Integer { lower: 0, upper: 5 }"
std::string fmt_variable_record(const EnvironmentState& state, size_t id);
// "VarId(3)"
std::string fmt_debug_var_id(VarId id, const dbg::Fmt& f = dbg::kPlain);

// Live ids are those not on ghost_vars.
std::vector<std::string> collect_non_ghost_variable_names(const EnvironmentState& state);
std::vector<const VariableRecord*> collect_non_ghost_variables(const EnvironmentState& state);
std::vector<VariableRef> collect_non_ghost_variable_refs(const SharedEnvironment& env, const EnvironmentState& state,
                                                         uint64_t first_id = 0);
// A copy of the records, every slot's environment id the copy's state's.
VariableTable collect_cloned_variable_records(const VariableTable& records);

// Short code of a number over the 62 letters and digits.
std::string short_id_code(uint64_t n);

}  // namespace mv
