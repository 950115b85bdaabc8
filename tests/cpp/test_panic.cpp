/*
 * Tests how a failure inside a guarded body turns into an error Result, and what state it leaves
 * behind. call_guarded runs the body under its own panic hook, which records location and
 * backtrace in a slot; building the error joins that text to the panic's payload and empties the
 * slot. Memory failures and other exceptions become errors without such text. Later tests follow
 * the same unwinding through the guards of a shared cell. The hook outlives a single call, so a
 * test that swaps it takes the original first and puts it back before it ends.
 */
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "check.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"
#include "utils/shared.hpp"

using namespace mv;

namespace {

// A text shorter than the prefix gives false rather than an exception, because compare clips the
// length to what is left from position 0.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// The lambda spells out its return type because its body has no return statement; without it the
// deduced type would be void.
Result<int> panicking(const std::string& text) {
    return call_guarded([&]() -> Result<int> { panic(text); });
}

}  // namespace

TEST_CASE("completed body returns its result and leaves the hook as it was") {
    // Looking at the hook means taking it, so it is set again at once and the guarded call below
    // starts from the same hook.
    PanicHook before = take_panic_hook();
    set_panic_hook(before);
    Result<int> r = call_guarded([]() -> Result<int> { return 7; });
    CHECK(r.ok());
    CHECK_EQ(r.value(), 7);
    PanicHook after = take_panic_hook();
    // Hooks are shared pointers, so equality means that the very same hook object came back, not
    // an equivalent one.
    CHECK(after == before);
    set_panic_hook(after);

    // An error that the body returns is not a panic: it passes through with its message unchanged
    // and leaves the slot empty.
    Result<int> e = call_guarded([]() -> Result<int> { return err::decode("bad"); });
    CHECK(!e.ok());
    CHECK_EQ(e.error().msg, std::string("decoding failed: bad"));
    CHECK(!take_panic_text().has_value());
}

TEST_CASE("panic message carries heading, location, payload and backtrace") {
    Result<int> r = panicking("boom");
    CHECK(!r.ok());
    CHECK(r.error().cls == ExcClass::InternalPanicError);
    const std::string& m = r.error().msg;
    std::string head = std::string("internal panic: boom\n\n") + kBacktraceHeading + "\npanicked at ";
    CHECK(starts_with(m, head));
    // The search starts past the head, and the first colon, line break and payload found there
    // mark the end of the location. The match is 1 + 1 + 4 + 1 = 7 characters long, which is the 7
    // added below.
    auto loc_end = m.find(":\nboom\n", head.size());
    CHECK(loc_end != std::string::npos);
    std::string location = m.substr(head.size(), loc_end - head.size());
    CHECK(location.find("test_panic.cpp:") != std::string::npos);
    // the backtrace follows the repeated payload
    CHECK(m.size() > loc_end + 7);
    CHECK(!take_panic_text().has_value());  // the slot was emptied
}

TEST_CASE("empty and non-text payloads") {
    Result<int> empty = panicking("");
    // An empty payload leaves nothing before the blank line, yet the heading still follows, so an
    // empty text is not treated as a missing report.
    CHECK(starts_with(empty.error().msg, std::string("internal panic: \n\n") + kBacktraceHeading + "\n"));

    Result<int> none = call_guarded([]() -> Result<int> { panic_without_text(); });
    std::string expect = std::string("internal panic: ") + kNonTextPanicSentence + "\n\n" + kBacktraceHeading + "\npanicked at ";
    CHECK(starts_with(none.error().msg, expect));
    // without a payload the location line ends at the column
    auto nl = none.error().msg.find('\n', expect.size());
    CHECK(none.error().msg[nl - 1] != ':');
}

TEST_CASE("a hook of other code is not called during a body and is restored after") {
    int calls = 0;
    // The hook refers to the local calls, so it must be out of force before this test returns; the
    // last line sees to that.
    auto other = std::make_shared<const PanicHookFn>([&](const PanicInfo&) { ++calls; });
    PanicHook original = take_panic_hook();
    set_panic_hook(other);
    Result<int> r = panicking("inner");
    CHECK(starts_with(r.error().msg, "internal panic: inner\n\n"));
    CHECK_EQ(calls, 0);
    PanicHook now = take_panic_hook();
    CHECK(now == other);
    set_panic_hook(now);
    // with that hook in force outside a guarded call, no text is recorded
    try {
        panic("outside");
    } catch (const Panic&) {
    }
    CHECK_EQ(calls, 1);
    CHECK(!take_panic_text().has_value());
    set_panic_hook(original);
}

TEST_CASE("a panic without recorded text gets no backtrace section and never an old text") {
    PanicHook original = take_panic_hook();
    // This hook records nothing, so internal_panic_error finds the slot empty and gives the
    // payload alone, without a blank line or heading after it.
    set_panic_hook(std::make_shared<const PanicHookFn>([](const PanicInfo&) {}));
    // raise outside any guarded call: nothing is recorded
    Result<int> r = [&]() -> Result<int> {
        try {
            panic("silent");
        } catch (const Panic& p) {
            return internal_panic_error(p.payload());
        }
    }();
    CHECK_EQ(r.error().msg, std::string("internal panic: silent"));
    set_panic_hook(original);
}

TEST_CASE("nested guarded calls restore the outer state") {
    // The inner call empties the slot when it builds its error and puts the outer call's hook back
    // in force. The second panic is therefore recorded afresh, and the outer message begins with
    // its own payload and report.
    Result<int> outer = call_guarded([]() -> Result<int> {
        Result<int> inner = panicking("inner");
        CHECK(starts_with(inner.error().msg, std::string("internal panic: inner\n\n") + kBacktraceHeading));
        CHECK(!take_panic_text().has_value());
        // the outer body goes on and its own panics are still recorded
        panic("outer");
    });
    CHECK(starts_with(outer.error().msg, std::string("internal panic: outer\n\n") + kBacktraceHeading));
}

TEST_CASE("std::bad_alloc becomes MemoryError, other exceptions a panic error") {
    // A plain throw does not go through the panic hook, so the whole message is fixed text and can
    // be compared for equality.
    Result<int> oom = call_guarded([]() -> Result<int> { throw std::bad_alloc(); });
    CHECK(oom.error().cls == ExcClass::MemoryError);
    CHECK_EQ(oom.error().msg, std::string("cannot allocate a block of memory (size unknown)"));
    // the size of the refused request, as noted where it was made; a note left
    // from an earlier call is not taken for this one's
    Result<int> noted = call_guarded([]() -> Result<int> {
        // The shift is done in size_t because 3 << 30 does not fit a 32-bit int. It gives
        // 3221225472 bytes, shown in decimal units as 3.2 GB.
        err::note_refused_allocation(size_t{3} << 30);
        throw std::bad_alloc();
    });
    CHECK_EQ(noted.error().msg, std::string("cannot allocate a block of memory (3.2 GB)"));
    err::note_refused_allocation(12345);
    Result<int> fresh = call_guarded([]() -> Result<int> { throw std::bad_alloc(); });
    CHECK_EQ(fresh.error().msg, std::string("cannot allocate a block of memory (size unknown)"));
    // a container asked for more than it can hold (vector::reserve)
    Result<int> too_long = call_guarded([]() -> Result<int> {
        std::vector<double> v;
        // One element over max_size() makes reserve throw std::length_error before it asks for
        // memory. The error class is the one used for std::bad_alloc, but the text differs.
        v.reserve(v.max_size() + 1);
        return 0;
    });
    CHECK(too_long.error().cls == ExcClass::MemoryError);
    CHECK_EQ(too_long.error().msg, std::string("cannot allocate a block larger than a container can hold"));
    Result<int> other = call_guarded([]() -> Result<int> { throw std::runtime_error("odd"); });
    CHECK(other.error().cls == ExcClass::InternalPanicError);
    CHECK_EQ(other.error().msg, std::string("internal panic: odd"));
}

TEST_CASE("a panic while a shared cell is locked poisons it for good") {
    auto cell = Shared<int>::make(5);
    Result<int> r = call_guarded([&]() -> Result<int> {
        // The guard needs a name: a temporary would release the cell at the end of this statement,
        // before the panic. As a local it is destroyed while the panic unwinds, and that poisons
        // the cell.
        auto g = cell.try_lock();
        panic("while locked");
    });
    CHECK(!r.ok());
    CHECK(cell.is_poisoned());
    // The second round shows that a failed attempt to lock does not clear the poisoned state.
    for (int i = 0; i < 2; ++i) {
        Result<int> again = call_guarded([&]() -> Result<int> { return *cell.try_lock(); });
        CHECK(starts_with(again.error().msg, "internal panic: failed to lock shared cell: Poisoned(..)"));
    }
}

TEST_CASE("which guards poison their cell when a call fails under them") {
    // One case: body takes a guard on the cell and then fails, and poisons tells the state
    // expected afterwards.
    struct Row {
        const char* what;
        std::function<void(const Shared<int>&)> body;
        bool poisons;
    };
    // What decides is whether the value may be half changed. A read guard leaves the cell usable,
    // a try_lock guard counts as a writer from the start, and a lock_write guard counts as one
    // only once changing() was called.
    const std::vector<Row> rows = {
        {"reader, panic", [](const Shared<int>& c) { auto g = c.lock_read(); panic("read"); }, false},
        {"reader, no memory", [](const Shared<int>& c) { auto g = c.lock_read(); throw std::bad_alloc(); }, false},
        {"writer, no memory",
         [](const Shared<int>& c) { auto g = c.try_lock(); *g = 2; throw std::bad_alloc(); }, true},
        {"reserving writer before its change",
         [](const Shared<int>& c) { auto g = c.lock_write(); throw std::bad_alloc(); }, false},
        {"reserving writer after changing()",
         [](const Shared<int>& c) { auto g = c.lock_write(); g.changing(); *g = 2; panic("write"); }, true},
        {"writer that completes while another failure unwinds",
         [](const Shared<int>& c) {
             // The object's destructor runs during the unwinding, and its guard is taken and
             // released normally while an exception is in flight. A guard that merely asked
             // whether some exception is in flight would poison the cell here.
             struct WritesOnExit {
                 const Shared<int>& cell;
                 ~WritesOnExit() {
                     auto g = cell.lock_write();
                     g.changing();
                     *g = 1;
                 }
             } w{c};
             throw std::bad_alloc();
         },
         false},
    };
    for (const Row& row : rows) {
        auto cell = Shared<int>::make(1);
        Result<int> r = call_guarded([&]() -> Result<int> { row.body(cell); return 0; });
        // The lock has to be released after the failure whether or not the cell ends up poisoned.
        CHECK(!r.ok() && !cell.is_locked());
        const std::string what(row.what);
        // Both sides carry the row's label so that a failed check tells which case it was.
        CHECK_EQ(what + (cell.is_poisoned() ? ": poisoned" : ": usable"),
                 what + (row.poisons ? ": poisoned" : ": usable"));
        // The value is still 1 in the usable cells: their bodies wrote nothing or, in the exit
        // case, wrote 1 themselves.
        if (!row.poisons) CHECK_EQ(*cell.lock_read(), 1);
    }
}

TEST_CASE("a busy shared cell is a panic and does not poison") {
    auto cell = Shared<int>::make(1);
    Result<int> r = call_guarded([&]() -> Result<int> {
        auto g = cell.try_lock();
        // This attempt fails because g is still held, and the inner guarded call catches the
        // panic. It does not unwind past g, so g is released in the normal way and the cell stays
        // usable.
        Result<int> inner = call_guarded([&]() -> Result<int> { return *cell.try_lock(); });
        CHECK(starts_with(inner.error().msg, "internal panic: failed to lock shared cell: WouldBlock"));
        return *g;
    });
    CHECK(r.ok());
    CHECK(!cell.is_poisoned());
}

TEST_CASE("a report that throws leaves the thread able to report its next panic") {
    PanicHook original = take_panic_hook();
    // out of memory in the report: the panic goes on, without any recorded text
    store_panic_text(PanicInfo{"stale.cpp", 1, 1, nullptr}, "old backtrace\n");
    // The text stored just above plays the leftover of an earlier panic. When the report fails it
    // has to be dropped, or it would pass for the report of this one.
    set_panic_hook(std::make_shared<const PanicHookFn>([](const PanicInfo&) { throw std::bad_alloc(); }));
    // Stays unset if no Panic arrives, so one comparison below covers both that the panic went on
    // and that it kept its payload.
    std::optional<std::string> payload;
    try {
        panic("first");
    } catch (const Panic& p) {
        payload = p.payload();
    }
    CHECK(payload == std::optional<std::string>("first"));
    CHECK(!take_panic_text().has_value());
    // any other failure of the hook reaches the caller as it is
    set_panic_hook(std::make_shared<const PanicHookFn>([](const PanicInfo&) { throw std::runtime_error("hook"); }));
    std::string failure;
    try {
        panic("second");
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    set_panic_hook(original);
    CHECK_EQ(failure, std::string("hook"));
    // neither failure left the thread marked as reporting: this would abort
    Result<int> r = panicking("third");
    CHECK(starts_with(r.error().msg, std::string("internal panic: third\n\n") + kBacktraceHeading + "\npanicked at "));
}
