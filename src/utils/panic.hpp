// Panics: broken invariants. panic() runs the process-wide panic hook and then
// throws Panic; call_guarded turns it into an InternalPanicError value.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "utils/errors.hpp"
#include "utils/result.hpp"

namespace mv {

struct PanicInfo {
    const char* file;
    uint32_t line;
    uint32_t column;
    const std::string* payload;  // null for a payload that is no text
};

class Panic : public std::exception {
public:
    explicit Panic(std::optional<std::string> payload) : payload_(std::move(payload)) {}
    const std::optional<std::string>& payload() const { return payload_; }
    const char* what() const noexcept override { return payload_ ? payload_->c_str() : "panic without text"; }

private:
    std::optional<std::string> payload_;
};

// Process-wide hook. take_panic_hook returns the installed hook and leaves the
// default one in force (returning the default hook itself when it was in force).
using PanicHookFn = std::function<void(const PanicInfo&)>;
using PanicHook = std::shared_ptr<const PanicHookFn>;
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// Sets up this thread's panic text slot (its storage and destructor), which a
// first use under memory pressure could not.
void prepare_panic_slot();
// Writes the standard report to standard error.
void default_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string msg, std::source_location loc = std::source_location::current());
// A panic whose payload is no text.
[[noreturn]] void panic_without_text(std::source_location loc = std::source_location::current());

// Backtrace of the calling thread, demangled, one frame per line.
std::string capture_backtrace();
// Renders the panic text and stores it in this thread's slot, replacing older text.
void store_panic_text(const PanicInfo& info, const std::string& backtrace);
// Moves the text out of this thread's slot.
std::optional<std::string> take_panic_text();

// Fixed texts of the panic messages.
inline constexpr const char* kNonTextPanicSentence = "a panic occurred in the native core";
inline constexpr const char* kBacktraceHeading = "--- native core backtrace ---";

// The InternalPanicError for a caught panic (payload nullopt: no text), or
// MemoryError when its message cannot be built. Empties this thread's slot.
Error internal_panic_error(const std::optional<std::string>& payload);

namespace detail {
// Depth of guarded calls on this thread. While it is above zero, a panic on
// this thread goes to the guarded hook (the default report, then the text and
// backtrace for call_guarded) instead of the installed hook, which is left
// untouched and is in force again once the call ends. Initial-exec: reached
// at a fixed offset from the thread pointer, not through __tls_get_addr (the
// module's few bytes of it fit the loader's reserve).
inline thread_local int t_guard_depth __attribute__((tls_model("initial-exec"))) = 0;

class GuardedHookScope {
public:
    GuardedHookScope() { ++t_guard_depth; }
    ~GuardedHookScope() { restore(); }
    void restore() {
        if (restored_) return;
        restored_ = true;
        --t_guard_depth;
    }

private:
    bool restored_ = false;
};
}  // namespace detail

// A KeyboardInterrupt or SystemExit met where no error can be returned (a
// pass's name read by the engine): unwinds to call_guarded, which returns it.
struct StopUnwind {
    Error error;
};
[[noreturn]] inline void throw_stop(Error e) { throw StopUnwind{std::move(e)}; }

// Runs body (returning Result<T>); a panic inside it becomes InternalPanicError,
// std::bad_alloc becomes MemoryError, a StopUnwind its error.
template <class F>
auto call_guarded(F&& body) -> decltype(body()) {
    detail::GuardedHookScope scope;
    err::note_refused_allocation(0);
    try {
        auto r = body();
        scope.restore();
        return r;
    } catch (const Panic& p) {
        scope.restore();
        return internal_panic_error(p.payload());
    } catch (StopUnwind& s) {
        scope.restore();
        return std::move(s.error);
    } catch (const std::bad_alloc&) {
        scope.restore();
        return err::out_of_memory();
    } catch (const std::length_error&) {  // a size beyond what a container can hold
        scope.restore();
        return err::out_of_memory(true);
    } catch (const std::exception& ex) {
        scope.restore();
        return internal_panic_error(std::string(ex.what()));
    } catch (...) {
        scope.restore();
        return internal_panic_error(std::nullopt);
    }
}

// Checked helpers: they panic with fixed texts.
template <class T>
T unwrap(std::optional<T> v, std::source_location loc = std::source_location::current()) {
    if (!v) panic("called `Option::unwrap()` on a `None` value", loc);
    return std::move(*v);
}

template <class C>
auto& at(C& c, size_t i, std::source_location loc = std::source_location::current()) {
    if (i >= c.size())
        panic("index out of bounds: the len is " + std::to_string(c.size()) + " but the index is " + std::to_string(i), loc);
    return c[i];
}

inline uint32_t checked_u32(uint64_t v, std::source_location loc = std::source_location::current()) {
    if (v > UINT32_MAX) panic("value does not fit into 32 bits: " + std::to_string(v), loc);
    return static_cast<uint32_t>(v);
}

template <class T>
T Result<T>::unwrap() && {
    if (!ok()) panic("called `Result::unwrap()` on an `Err` value: " + error().msg);
    return std::move(*this).value();
}
inline void Result<void>::unwrap() && {
    if (!ok()) panic("called `Result::unwrap()` on an `Err` value: " + error().msg);
}

}  // namespace mv
