// Result<T>: a value or an Error. Ordinary failures travel as values; only
// panics unwind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
};

constexpr int kModuleExceptionCount = 0
#define MV_EXCEPTION(name, base, doc) +1
#include "utils/exceptions.def"
    ;

// A failure: the exception class it is raised as, its message, and where
// Python code failed, the exception held as it was fetched (py; its class is
// PythonHeld, or TypeError for an exact TypeError that a caller may label).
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

template <class T>
class [[nodiscard]] Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }
    T unwrap() &&;

private:
    std::variant<T, Error> v_;
};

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
