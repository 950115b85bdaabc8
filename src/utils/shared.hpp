// Shared<T>: a reference-counted cell with a try-only lock and a poison flag.
// Every call holds the interpreter lock, so nothing ever waits: a busy or
// poisoned cell is a panic. A guard destroyed while a panic unwinds poisons
// its cell for good.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <utility>

#include "utils/panic.hpp"

namespace mv {

template <class T>
class Shared {
    struct Cell {
        template <class... A>
        explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
        T value;
        bool locked = false;
        bool poisoned = false;
    };

public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)), uncaught_(o.uncaught_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (!cell_) return;
            if (std::uncaught_exceptions() > uncaught_) cell_->poisoned = true;
            cell_->locked = false;
        }
        T& operator*() const { return cell_->value; }
        T* operator->() const { return &cell_->value; }

    private:
        friend class Shared;
        explicit Guard(Cell* c) : cell_(c), uncaught_(std::uncaught_exceptions()) { c->locked = true; }
        Cell* cell_;
        int uncaught_;
    };

    Shared() = default;
    template <class... A>
    static Shared make(A&&... a) {
        Shared s;
        s.cell_ = std::make_shared<Cell>(std::forward<A>(a)...);
        return s;
    }

    explicit operator bool() const { return static_cast<bool>(cell_); }

    Guard try_lock(std::source_location loc = std::source_location::current()) const {
        Cell* c = cell_.get();
        if (!c) panic("lock of an empty shared cell", loc);
        if (c->poisoned) panic("failed to lock shared cell: Poisoned(..)", loc);
        if (c->locked) panic("failed to lock shared cell: WouldBlock", loc);
        return Guard(c);
    }

    // The value for a read that cannot panic or call out while it looks:
    // try_lock's checks, without taking the lock.
    const T& peek(std::source_location loc = std::source_location::current()) const {
        Cell* c = cell_.get();
        if (!c) panic("lock of an empty shared cell", loc);
        if (c->poisoned) panic("failed to lock shared cell: Poisoned(..)", loc);
        if (c->locked) panic("failed to lock shared cell: WouldBlock", loc);
        return c->value;
    }

    bool is_locked() const { return cell_ && cell_->locked; }
    bool is_poisoned() const { return cell_ && cell_->poisoned; }
    // Two handles on one cell.
    bool same(const Shared& o) const { return cell_ == o.cell_; }
    const void* id() const { return cell_.get(); }
    long use_count() const { return cell_.use_count(); }

    // Gives up this handle and takes the value out when it was the only one
    // and the cell is neither locked nor poisoned; otherwise the other
    // handles keep the value.
    std::optional<T> take_if_sole() && {
        std::shared_ptr<Cell> c = std::move(cell_);
        if (!c || c.use_count() != 1 || c->poisoned || c->locked) return std::nullopt;
        return std::optional<T>(std::move(c->value));
    }

private:
    std::shared_ptr<Cell> cell_;
};

// Runs f on the locked value; the lock is released on every path, a panic
// included, without poisoning the cell.
template <class T, class F>
decltype(auto) with_lock_unpoisoned(const Shared<T>& cell, F&& f) {
    std::optional<typename Shared<T>::Guard> g;
    g.emplace(cell.try_lock());
    try {
        return f(**g);
    } catch (...) {
        g.reset();
        throw;
    }
}

}  // namespace mv
