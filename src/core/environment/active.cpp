/*
 * Keeps at most one active environment per thread and hands out handles to it. Access goes through
 * slot(), which panics once the thread's slot is gone, and then a SlotBorrow, which panics on a
 * conflicting nested access. An environment must be cleared before another can be set.
 */
#include "core/environment/active.hpp"

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

// Trivially destructible, so it stays readable while the slot is torn down.
thread_local bool t_slot_destroyed = false;

// One exists per thread, so the borrow count needs no atomics. The destructor body runs before env
// is released, so code reached from that release already sees the flag and panics in slot()
// instead of using a dying object.
struct ActiveEnvironmentSlot {
    long borrow = 0;  // 0 free, n > 0 shared readers, -1 one writer
    std::optional<SharedEnvironment> env;
    ~ActiveEnvironmentSlot() { t_slot_destroyed = true; }
};

thread_local ActiveEnvironmentSlot t_slot;

ActiveEnvironmentSlot& slot(std::source_location loc) {
    if (t_slot_destroyed)
        panic("cannot access a Thread Local Storage value during or after destruction: AccessError", loc);
    return t_slot;
}

// The checks come before the count changes, so a refused borrow leaves it untouched. Nested
// readers take it to 1, then 2, and back to 0; a writer needs exactly 0. Copying is deleted
// because a second destructor would release the borrow twice.
class SlotBorrow {
public:
    SlotBorrow(ActiveEnvironmentSlot& s, bool exclusive, std::source_location loc) : s_(s), exclusive_(exclusive) {
        if (exclusive) {
            if (s.borrow != 0) panic("already borrowed: BorrowMutError", loc);
            s.borrow = -1;
        } else {
            if (s.borrow < 0) panic("already mutably borrowed: BorrowError", loc);
            s.borrow += 1;
        }
    }
    ~SlotBorrow() {
        if (exclusive_)
            s_.borrow = 0;
        else
            s_.borrow -= 1;
    }
    SlotBorrow(const SlotBorrow&) = delete;
    SlotBorrow& operator=(const SlotBorrow&) = delete;

private:
    ActiveEnvironmentSlot& s_;
    bool exclusive_;
};

}  // namespace

Result<void> set_active_environment(const SharedEnvironment& env) {
    auto loc = std::source_location::current();
    ActiveEnvironmentSlot& s = slot(loc);
    SlotBorrow b(s, true, loc);
    // Refused even when env is the environment already held.
    if (s.env) return err::multiple_active_environments();
    s.env = env;
    return Unit{};
}

void clear_active_environment() {
    auto loc = std::source_location::current();
    ActiveEnvironmentSlot& s = slot(loc);
    // Outlives the inner block on purpose: if releasing the handle runs code that comes back to
    // this slot, the borrow is already over and the slot is empty. Clearing an empty slot changes
    // nothing.
    std::optional<SharedEnvironment> dropped;
    {
        SlotBorrow b(s, true, loc);
        dropped.swap(s.env);
    }
    // the handle goes after the slot is released
}

std::optional<SharedEnvironment> try_active_environment(std::source_location loc) {
    ActiveEnvironmentSlot& s = slot(loc);
    SlotBorrow b(s, false, loc);
    // The optional is copied while the borrow is still held, so the caller's handle stays usable
    // after a later clear.
    return s.env;
}

Result<SharedEnvironment> active_environment(std::source_location loc) {
    std::optional<SharedEnvironment> env = try_active_environment(loc);
    if (!env) return err::no_active_environment();
    return std::move(*env);
}

Result<SharedEnvironment> active_environment_for_variable() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_expression() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_constant() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_solution() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_numpy() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_ibm() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_qctrl() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_aws() { return active_environment(); }
Result<SharedEnvironment> active_environment_for_dwave() { return active_environment(); }

// Taking the address sets up the calling thread's slot without borrowing it; volatile keeps the
// otherwise unused store from being dropped.
void prepare_active_environment_slot() { [[maybe_unused]] void* volatile p = &t_slot; }

}  // namespace mv
