// Interruption of long loops. The bindings install a hook that reports a
// pending interruption (a signal whose handler raised) as an Error; loops call
// poll_interrupt with the work done since their last call, and the hook is
// asked once per kInterruptBudget units of work.
#pragma once

#include <atomic>
#include <cstdint>

#include "utils/result.hpp"

namespace mv {

// Returns true and fills *out when an interruption is pending.
using InterruptHook = bool (*)(Error* out);

// Units of work (about one id copied or one term visited each) between two
// calls of the hook.
constexpr int64_t kInterruptBudget = int64_t{1} << 20;

void set_interrupt_hook(InterruptHook hook);

namespace detail {
// Work left before the hook is asked. Every caller holds the interpreter lock
// (or runs single-threaded), so relaxed loads and stores suffice.
inline std::atomic<int64_t> interrupt_budget{kInterruptBudget};
Result<void> ask_interrupt_hook();
}  // namespace detail

// Counts `units` of work; asks the hook when the budget is spent. An error is
// the pending interruption, to be passed up unchanged.
inline Result<void> poll_interrupt(uint64_t units = 1) {
    const int64_t left = detail::interrupt_budget.load(std::memory_order_relaxed) - static_cast<int64_t>(units);
    detail::interrupt_budget.store(left, std::memory_order_relaxed);
    if (left > 0) [[likely]]
        return {};
    return detail::ask_interrupt_hook();
}

// The same as a flag for loops that cannot return at once: true when an
// interruption is pending, its error then moved into *out.
inline bool interrupt_pending(uint64_t units, Error* out) {
    const int64_t left = detail::interrupt_budget.load(std::memory_order_relaxed) - static_cast<int64_t>(units);
    detail::interrupt_budget.store(left, std::memory_order_relaxed);
    if (left > 0) [[likely]]
        return false;
    Result<void> r = detail::ask_interrupt_hook();
    if (r.ok()) return false;
    *out = std::move(r).error();
    return true;
}

}  // namespace mv
