// Element access for the inline vectors, over the data() and size() that
// each of them gives.
#pragma once

#include <cstddef>

namespace mv {

template <class Derived, class T>
class ContiguousAccess {
public:
    bool empty() const { return self().size() == 0; }
    T* begin() { return self().data(); }
    T* end() { return self().data() + self().size(); }
    const T* begin() const { return self().data(); }
    const T* end() const { return self().data() + self().size(); }
    T& operator[](size_t i) { return self().data()[i]; }
    const T& operator[](size_t i) const { return self().data()[i]; }
    T& front() { return self().data()[0]; }
    const T& front() const { return self().data()[0]; }
    T& back() { return self().data()[self().size() - 1]; }
    const T& back() const { return self().data()[self().size() - 1]; }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace mv
