/*
 * Holds the process-wide interrupt hook and refills the work budget before asking it, so with no
 * hook, or nothing pending, loops run on for another full budget.
 */
#include "utils/interrupt.hpp"

namespace mv {

namespace {
std::atomic<InterruptHook> g_hook{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) {
    g_hook.store(hook, std::memory_order_relaxed);
    detail::interrupt_budget.store(kInterruptBudget, std::memory_order_relaxed);
}

namespace detail {
Result<void> ask_interrupt_hook() {
    interrupt_budget.store(kInterruptBudget, std::memory_order_relaxed);
    InterruptHook hook = g_hook.load(std::memory_order_relaxed);
    Error e;
    if (hook && hook(&e)) return e;
    return {};
}
}  // namespace detail

}  // namespace mv
