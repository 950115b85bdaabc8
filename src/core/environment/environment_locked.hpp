// Steps on an environment's state under a writer's lock, shared by the
// environment's own files.
#pragma once

#include <cstddef>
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
// How many freed ids stay on the list when one is taken back: those up to the
// last one that lies inside the table on a free slot (0: none can be).
inline size_t freed_ids_kept(const EnvironmentState& st) {
    size_t keep = st.ghost_vars.size();
    while (keep != 0) {
        const uint64_t last = st.ghost_vars[keep - 1];
        if (last < st.variables.size() && !st.variables_lookup.holds_id(last)) break;
        --keep;
    }
    return keep;
}

}  // namespace mv
