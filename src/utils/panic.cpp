/*
 * Reports a broken invariant, then throws it as Panic. raise_panic hands a PanicInfo to
 * report_panic, which chooses by the thread's guard depth: inside a guarded call it writes the
 * default report and stores text and backtrace in a thread-local slot, otherwise it runs the
 * process-wide hook. internal_panic_error later empties that slot into the error's message, so it
 * must run on the thread that panicked.
 */
#include "utils/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>

namespace mv {

namespace {

// A tiny spin lock: taken for a few instructions, and every caller holds the
// interpreter lock anyway.
class SpinLock {
public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

SpinLock g_hook_lock;
PanicHook g_hook;  // null: the default hook is in force

// Hands out one shared object for the whole process, so set_panic_hook can recognise the default
// by comparing pointers and store it as null.
PanicHook default_hook_object() {
    static const PanicHook hook = std::make_shared<const PanicHookFn>(default_panic_hook);
    return hook;
}

struct PanicTextSlot {
    std::optional<std::string> text;
    bool busy = false;
};
thread_local PanicTextSlot t_slot;
thread_local bool t_in_hook = false;

std::string demangle_frame(const char* sym) {
    // "module(mangled+0x1f) [0xaddr]"
    std::string s(sym);
    auto open = s.find('(');
    auto plus = s.find('+', open == std::string::npos ? 0 : open);
    // Without a symbol name the raw text is returned: "prog(+0x1f)" has open 4 and plus 5. For
    // "lib(_Z3foov+0x1f)" open is 3 and plus 11, so the seven characters from 4 are demangled to
    // "foo()".
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
    std::string mangled = s.substr(open + 1, plus - open - 1);
    int status = 0;
    char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !dem) return s;
    std::string out = std::string(dem) + "\n             at " + s.substr(0, open);
    std::free(dem);
    return out;
}

}  // namespace

void default_panic_hook(const PanicInfo& info) {
    // written piece by piece: the payload may be too large to copy
    std::fprintf(stderr, "native core panicked at %s:%u:%u:\n", info.file, static_cast<unsigned>(info.line),
                 static_cast<unsigned>(info.column));
    if (info.payload)
        std::fwrite(info.payload->data(), 1, info.payload->size(), stderr);
    else
        std::fputs(kNonTextPanicSentence, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

PanicHook take_panic_hook() {
    std::lock_guard<SpinLock> lock(g_hook_lock);
    PanicHook h = std::move(g_hook);
    g_hook = nullptr;
    return h ? h : default_hook_object();
}

void set_panic_hook(PanicHook hook) {
    PanicHook old;
    {
        std::lock_guard<SpinLock> lock(g_hook_lock);
        old = std::move(g_hook);
        g_hook = hook == default_hook_object() ? nullptr : std::move(hook);
    }
    // old is destroyed here, outside the lock
}

namespace {
// Marks this thread as reporting a panic; cleared on every way out of the report.
class InHookScope {
public:
    InHookScope() { t_in_hook = true; }
    ~InHookScope() { t_in_hook = false; }
    InHookScope(const InHookScope&) = delete;
    InHookScope& operator=(const InHookScope&) = delete;
};

void report_panic(const PanicInfo& info) {
    InHookScope in_hook;
    if (detail::t_guard_depth > 0) {
        default_panic_hook(info);
        store_panic_text(info, capture_backtrace());
    } else {
        PanicHook hook;
        {
            // The copy keeps the hook alive while it runs outside the lock, so the hook may itself
            // take or set a hook without spinning forever on the lock.
            std::lock_guard<SpinLock> lock(g_hook_lock);
            hook = g_hook ? g_hook : default_hook_object();
        }
        (*hook)(info);
    }
}

[[noreturn]] void raise_panic(std::optional<std::string> payload, std::source_location loc) {
    // The flag is set only while report_panic runs, so a panic raised by the hook or by the report
    // itself ends the process here instead of recursing.
    if (t_in_hook) {
        std::fputs("panic while processing a panic; aborting\n", stderr);
        std::abort();
    }
    // info points into payload, so the string may be moved into the exception only after the
    // report is done.
    PanicInfo info{loc.file_name(), loc.line(), loc.column(), payload ? &*payload : nullptr};
    try {
        report_panic(info);
    } catch (const std::bad_alloc&) {
        // No memory for the report: the panic goes on without its text, and
        // no older text may stand in for it.
        t_slot.text.reset();
    } catch (const std::length_error&) {
        t_slot.text.reset();
    }
    throw Panic(std::move(payload));
}
}  // namespace

void panic(std::string msg, std::source_location loc) { raise_panic(std::move(msg), loc); }
void panic_without_text(std::source_location loc) { raise_panic(std::nullopt, loc); }

std::string capture_backtrace() {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    char** syms = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        char idx[16];
        std::snprintf(idx, sizeof idx, "%4d: ", i);
        out += idx;
        out += syms ? demangle_frame(syms[i]) : std::string("<unknown>");
        out += "\n";
    }
    std::free(syms);
    return out;
}

void store_panic_text(const PanicInfo& info, const std::string& backtrace) {
    std::string text = "panicked at ";
    text += info.file;
    text += ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
    if (info.payload) {
        text += ":\n";
        text += *info.payload;
    }
    text += "\n";
    text += backtrace;
    if (t_slot.busy) panic("panic text slot already in use");
    // The text is complete before the slot is marked busy, so a failed allocation above leaves the
    // older text and the flag untouched.
    t_slot.busy = true;
    t_slot.text = std::move(text);
    t_slot.busy = false;
}

std::optional<std::string> take_panic_text() {
    if (t_slot.busy) panic("panic text slot already in use");
    t_slot.busy = true;
    std::optional<std::string> out = std::move(t_slot.text);
    // A moved-from optional still holds a value; without the reset the next call would return a
    // leftover string instead of nullopt.
    t_slot.text.reset();
    t_slot.busy = false;
    return out;
}

Error internal_panic_error(const std::optional<std::string>& payload) {
    // Taken before the message is built, so the slot is emptied even when building fails and the
    // text cannot attach to a later panic.
    std::optional<std::string> recorded = take_panic_text();
    try {
        std::string text = payload ? *payload : std::string(kNonTextPanicSentence);
        if (recorded) {
            text += "\n\n";
            text += kBacktraceHeading;
            text += "\n";
            text += *recorded;
        }
        Error e;
        e.cls = ExcClass::InternalPanicError;
        e.msg = "internal panic: " + text;
        return e;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // no memory left for the message
    Error e;
    e.cls = ExcClass::MemoryError;
    // The message stays empty, so this path needs no further string memory.
    e.no_arg = true;
    return e;
}

void prepare_panic_slot() {
    // Storing the addresses through a volatile pointer keeps these otherwise unused accesses from
    // being optimised away.
    [[maybe_unused]] void* volatile p = &t_slot;
    p = &t_in_hook;
}

}  // namespace mv
