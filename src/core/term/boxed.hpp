// An optional value kept on the heap: the optional term parts of an
// expression, so an expression without them stays small.
#pragma once

#include <memory>
#include <utility>

namespace mv {

template <class T>
class Boxed {
    // Out of line: the destructor of an absent part (the usual case) is one
    // test, small enough to inline into its owner's.
    struct Drop {
        [[gnu::noinline]] void operator()(T* p) const { delete p; }
    };

public:
    Boxed() = default;
    Boxed(const Boxed& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_.reset(o.p_ ? new T(*o.p_) : nullptr);
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(T v) {
        if (p_)
            *p_ = std::move(v);
        else
            p_.reset(new T(std::move(v)));
        return *this;
    }

    bool has_value() const { return static_cast<bool>(p_); }
    explicit operator bool() const { return static_cast<bool>(p_); }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    // inline in every caller: products make one part each
    template <class... A>
    [[gnu::always_inline]] T& emplace(A&&... a) {
        p_.reset(new T(std::forward<A>(a)...));
        return *p_;
    }
    void reset() { p_.reset(); }

private:
    std::unique_ptr<T, Drop> p_;
};

}  // namespace mv
