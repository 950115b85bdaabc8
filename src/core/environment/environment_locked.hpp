// Steps on an environment's state under a writer's lock, shared by the
// environment's own files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/environment/environment.hpp"

namespace mv {

// add_variable_id on a state whose lock is held and which has not begun
// changing: every allocation comes before the first change.
Result<VarId> add_variable_locked(EnvironmentState* st, std::string_view name, std::optional<Vtype> vtype,
                                  const std::optional<LazyBounds>& bounds);
// remove_variable under the writer's lock st.
void remove_variable_locked(SharedEnvironment::Guard& st, VarId id);
// Whether a name passes the naming rules (no text built).
bool variable_name_is_valid(std::string_view name);
// Whether slot id holds a live variable.
bool variable_slot_is_live(const EnvironmentState& st, uint64_t id);

}  // namespace mv
