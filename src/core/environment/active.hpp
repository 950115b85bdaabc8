// The per-thread active environment, set by Environment.__enter__ and cleared
// by __exit__.
#pragma once

#include <optional>
#include <source_location>

#include "core/environment/environment.hpp"
#include "utils/result.hpp"

namespace mv {

// MultipleActiveEnvironmentsError when the thread already has one (the slot is
// then unchanged).
Result<void> set_active_environment(const SharedEnvironment& env);
// Empties the slot, whichever environment it holds.
void clear_active_environment();
// Sets up this thread's slot (its storage and destructor), which a first use
// under memory pressure could not.
void prepare_active_environment_slot();
// The active environment, if any (no error for an empty slot).
std::optional<SharedEnvironment> try_active_environment(std::source_location loc = std::source_location::current());
// The active environment or NoActiveEnvironmentFoundError.
Result<SharedEnvironment> active_environment(std::source_location loc = std::source_location::current());

// One reader per call site, so that a panic names the site; the solution
// and translator readers are for the classes still to be built.
Result<SharedEnvironment> active_environment_for_variable();
Result<SharedEnvironment> active_environment_for_expression();
Result<SharedEnvironment> active_environment_for_constant();
Result<SharedEnvironment> active_environment_for_solution();
Result<SharedEnvironment> active_environment_for_numpy();
Result<SharedEnvironment> active_environment_for_ibm();
Result<SharedEnvironment> active_environment_for_qctrl();
Result<SharedEnvironment> active_environment_for_aws();
Result<SharedEnvironment> active_environment_for_dwave();

}  // namespace mv
