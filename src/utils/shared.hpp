// Shared<T>: a reference-counted cell with a try-only lock and a poison flag.
// Every call holds the interpreter lock, so nothing ever waits: a busy or
// poisoned cell is a panic. The same lock orders every change of the count:
// it is a plain integer, atomic only in builds for an interpreter without
// that lock (MV_ATOMIC_SHARED_COUNTS).
//
// A guard poisons its cell for good when it is destroyed during unwinding
// after its holder began changing the value. A read guard (lock_read) never
// changes it, so it releases the cell unpoisoned on any failure. try_lock
// begins changing at once. A writer that reserves everything it needs first
// takes lock_write and calls changing() once nothing can fail for want of
// memory any more: a failure before that point leaves the value as it was.
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "utils/panic.hpp"

namespace mv {

#ifdef MV_ATOMIC_SHARED_COUNTS
using SharedCount = std::atomic<long>;
inline void count_up(SharedCount& c) { c.fetch_add(1, std::memory_order_relaxed); }
// True when the count reached zero.
inline bool count_down(SharedCount& c) { return c.fetch_sub(1, std::memory_order_acq_rel) == 1; }
inline long count_of(const SharedCount& c) { return c.load(std::memory_order_acquire); }
#else
using SharedCount = long;
inline void count_up(SharedCount& c) { ++c; }
inline bool count_down(SharedCount& c) { return --c == 0; }
inline long count_of(const SharedCount& c) { return c; }
#endif

template <class T>
class Shared {
    struct Cell {
        template <class... A>
        explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
        T value;
        bool locked = false;
        bool poisoned = false;
        SharedCount count{1};
    };

public:
    template <class V>
    class BasicGuard {
    public:
        BasicGuard(BasicGuard&& o) noexcept
            : cell_(std::exchange(o.cell_, nullptr)), uncaught_(o.uncaught_), changing_(o.changing_) {}
        BasicGuard(const BasicGuard&) = delete;
        BasicGuard& operator=(const BasicGuard&) = delete;
        ~BasicGuard() {
            if (!cell_) return;
            if (changing_ && std::uncaught_exceptions() > uncaught_) cell_->poisoned = true;
            cell_->locked = false;
        }
        V& operator*() const { return cell_->value; }
        V* operator->() const { return &cell_->value; }
        // From here on a failure may leave the value half changed.
        void changing() requires(!std::is_const_v<V>) {
            if (changing_) return;
            uncaught_ = std::uncaught_exceptions();
            changing_ = true;
        }

    private:
        friend class Shared;
        // The count of exceptions in flight is read only once changing
        // begins: guards that never change the value skip it.
        BasicGuard(Cell* c, bool changing)
            : cell_(c), uncaught_(changing ? std::uncaught_exceptions() : 0), changing_(changing) {
            c->locked = true;
        }
        Cell* cell_;
        int uncaught_;
        bool changing_;
    };
    using Guard = BasicGuard<T>;
    using ReadGuard = BasicGuard<const T>;

    Shared() = default;
    Shared(const Shared& o) noexcept : cell_(o.cell_) {
        if (cell_) count_up(cell_->count);
    }
    Shared(Shared&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    Shared& operator=(const Shared& o) noexcept {
        if (o.cell_) count_up(o.cell_->count);
        drop(std::exchange(cell_, o.cell_));
        return *this;
    }
    Shared& operator=(Shared&& o) noexcept {
        if (this != &o) drop(std::exchange(cell_, std::exchange(o.cell_, nullptr)));
        return *this;
    }
    ~Shared() { drop(cell_); }

    template <class... A>
    static Shared make(A&&... a) {
        Shared s;
        s.cell_ = new Cell(std::forward<A>(a)...);
        return s;
    }

    explicit operator bool() const { return cell_ != nullptr; }

    // A writer's lock: a failure while it is held poisons the cell.
    Guard try_lock(std::source_location loc = std::source_location::current()) const {
        return Guard(acquire(loc), true);
    }
    // A writer that reserves first: poisons only after changing().
    Guard lock_write(std::source_location loc = std::source_location::current()) const {
        return Guard(acquire(loc), false);
    }
    // A reader's lock: never poisons.
    ReadGuard lock_read(std::source_location loc = std::source_location::current()) const {
        return ReadGuard(acquire(loc), false);
    }

    // The value for a read that cannot panic or call out while it looks:
    // try_lock's checks, without taking the lock.
    const T& peek(std::source_location loc = std::source_location::current()) const {
        Cell* c = cell_;
        if (!c) panic("lock of an empty shared cell", loc);
        if (c->poisoned) panic("failed to lock shared cell: Poisoned(..)", loc);
        if (c->locked) panic("failed to lock shared cell: WouldBlock", loc);
        return c->value;
    }

    bool is_locked() const { return cell_ && cell_->locked; }
    bool is_poisoned() const { return cell_ && cell_->poisoned; }
    // Two handles on one cell.
    bool same(const Shared& o) const { return cell_ == o.cell_; }
    const void* id() const { return cell_; }
    long use_count() const { return cell_ ? count_of(cell_->count) : 0; }

    // Gives up this handle and takes the value out when it was the only one
    // and the cell is neither locked nor poisoned; otherwise the other
    // handles keep the value.
    std::optional<T> take_if_sole() && {
        Shared c = std::move(*this);
        if (!c.cell_ || count_of(c.cell_->count) != 1 || c.cell_->poisoned || c.cell_->locked) return std::nullopt;
        return std::optional<T>(std::move(c.cell_->value));
    }

private:
    // The count inline, the last owner's delete out of line.
    [[gnu::always_inline]] static void drop(Cell* c) noexcept {
        if (c && count_down(c->count)) [[unlikely]]
            destroy(c);
    }
    [[gnu::noinline]] static void destroy(Cell* c) noexcept { delete c; }

    Cell* acquire(const std::source_location& loc) const {
        Cell* c = cell_;
        if (!c) panic("lock of an empty shared cell", loc);
        if (c->poisoned) panic("failed to lock shared cell: Poisoned(..)", loc);
        if (c->locked) panic("failed to lock shared cell: WouldBlock", loc);
        return c;
    }

    Cell* cell_ = nullptr;
};

// A writer whose change f holds the strong guarantee for want of memory: a
// std::bad_alloc out of f leaves the value as it was, so it passes with the
// cell unpoisoned; any other exception (a panic) poisons it.
template <class T, class F>
decltype(auto) with_write_lock(const Shared<T>& cell, F&& f) {
    auto g = cell.lock_write();
    try {
        return f(*g);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        g.changing();
        throw;
    }
}

// Runs f on the locked value; the lock is released on every path, a panic
// included, without poisoning the cell. f is handed the value to change
// (the callers hand it on to code that takes it so) but must only read it.
template <class T, class F>
decltype(auto) with_lock_unpoisoned(const Shared<T>& cell, F&& f) {
    auto g = cell.lock_write();
    return f(*g);
}

}  // namespace mv
