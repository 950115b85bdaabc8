// Result<T>: a value or an Error. Ordinary failures travel as values; only
// panics unwind.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace mv {

// Exception classes an Error can become. The module's own classes come first,
// in the order the errors submodule receives them.
enum class ExcClass : uint8_t {
#define MV_EXCEPTION(name, base, doc) name,
#define MV_BUILTIN_EXCEPTION(name) name,
#include "utils/exceptions.def"
    // an exception raised by Python code, held as it was fetched
    PythonHeld,
    // the same for KeyboardInterrupt and SystemExit: no caller wraps it, each
    // passes it on unchanged
    PythonStop,
};

constexpr int kModuleExceptionCount = 0
#define MV_EXCEPTION(name, base, doc) +1
#include "utils/exceptions.def"
    ;

// A failure: the exception class it is raised as, its message, and where
// Python code failed, the exception held as it was fetched (py; its class is
// PythonHeld, PythonStop, or TypeError for an exact TypeError that a caller
// may label).
struct Error {
    ExcClass cls = ExcClass::RuntimeError;
    bool no_arg = false;  // raised with an empty argument tuple (OverflowError)
    std::string msg;      // the display text, also the exception's message
    // A fetched Python exception, raised again unchanged; released under the interpreter lock.
    std::shared_ptr<void> py;
    // A Python exception set as __cause__ when raised (held like py).
    std::shared_ptr<void> cause;

    const std::string& display() const { return msg; }
};

namespace detail {
// What std::get throws for the other alternative, with its text.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_wrong_alternative() {
    std::variant<int, char> v(std::in_place_index<1>, 'e');
    (void)std::get<0>(v);
    __builtin_unreachable();
}
}  // namespace detail

// A tagged union rather than std::variant: a move or a destruction is one
// test of the tag, which matters where a result passes through a few calls
// on every operator.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : ok_(true) { new (&v_) T(std::move(v)); }
    Result(Error e) : ok_(false) { new (&e_) Error(std::move(e)); }
    Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_) {
        if (ok_)
            new (&v_) T(std::move(o.v_));
        else
            new (&e_) Error(std::move(o.e_));
    }
    Result(const Result& o) : ok_(o.ok_) {
        if (ok_)
            new (&v_) T(o.v_);
        else
            new (&e_) Error(o.e_);
    }
    Result& operator=(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &o) {
            destroy();
            ok_ = o.ok_;
            if (ok_)
                new (&v_) T(std::move(o.v_));
            else
                new (&e_) Error(std::move(o.e_));
        }
        return *this;
    }
    Result& operator=(const Result& o) {
        if (this != &o) *this = Result(o);
        return *this;
    }
    ~Result() { destroy(); }

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok(); }
    T& value() & { return ok_ ? v_ : wrong<T&>(); }
    const T& value() const& { return ok_ ? v_ : wrong<const T&>(); }
    T&& value() && { return ok_ ? std::move(v_) : wrong<T&&>(); }
    Error& error() & { return !ok_ ? e_ : wrong<Error&>(); }
    const Error& error() const& { return !ok_ ? e_ : wrong<const Error&>(); }
    Error&& error() && { return !ok_ ? std::move(e_) : wrong<Error&&>(); }
    T unwrap() &&;

private:
    void destroy() {
        if (ok_)
            v_.~T();
        else
            e_.~Error();
    }
    template <class R>
    [[noreturn]] static R wrong() {
        detail::throw_wrong_alternative();
    }

    union {
        T v_;
        Error e_;
    };
    bool ok_;
};

// Ctrl-C's KeyboardInterrupt or a SystemExit: passed on, never wrapped.
inline bool is_stop(const Error& e) { return e.cls == ExcClass::PythonStop; }

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unit) {}
    Result(Error e) : e_(std::make_unique<Error>(std::move(e))) {}
    bool ok() const { return !e_; }
    explicit operator bool() const { return ok(); }
    void value() const {}
    Error& error() & { return *e_; }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }
    void unwrap() &&;

private:
    std::unique_ptr<Error> e_;
};

// Propagate an Error out of the enclosing function, yield the value otherwise.
#define MV_TRY(...)                                              \
    ({                                                           \
        auto&& mv_try_r_ = (__VA_ARGS__);                        \
        if (!mv_try_r_.ok()) return std::move(mv_try_r_).error(); \
        std::move(mv_try_r_).value();                            \
    })

}  // namespace mv
