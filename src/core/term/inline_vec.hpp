// A vector that keeps its first element inline, for elements that need not be
// trivially copyable: a one-row quadratic part (a product of two variables)
// then allocates nothing for its rows. Past one element it is a heap array
// grown by doubling. Elements move with their move constructor, which must
// not throw; copies of the whole vector copy element by element.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/term/contiguous.hpp"

namespace mv {

template <class T>
class InlineVec : public ContiguousAccess<InlineVec<T>, T> {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    InlineVec() = default;
    // delegating: a copy that throws midway releases what it made
    InlineVec(const InlineVec& o) : InlineVec() {
        reserve(o.size_);
        for (const T& v : o) push_back_unchecked(T(v));
    }
    InlineVec(InlineVec&& o) noexcept { steal(o); }
    InlineVec& operator=(const InlineVec& o) {
        if (this != &o) {
            InlineVec copy(o);
            release();
            steal(copy);
        }
        return *this;
    }
    InlineVec& operator=(InlineVec&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~InlineVec() { release(); }

    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    T* data() { return ptr(); }
    const T* data() const { return ptr(); }

    void reserve(size_t n) {
        if (n > cap_) grow_to(n);
    }
    void clear() {
        std::destroy(this->begin(), this->end());
        size_ = 0;
    }
    void push_back(const T& v) { push_back(T(v)); }  // copied first: v may live inside this vector
    void push_back(T&& v) {
        if (size_ == cap_) {
            T moved(std::move(v));
            grow_to(size_t{cap_} * 2);
            push_back_unchecked(std::move(moved));
            return;
        }
        push_back_unchecked(std::move(v));
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        if (size_ == cap_) {
            T made(std::forward<A>(a)...);
            grow_to(size_t{cap_} * 2);
            push_back_unchecked(std::move(made));
        } else {
            ::new (static_cast<void*>(ptr() + size_)) T(std::forward<A>(a)...);
            ++size_;
        }
        return this->back();
    }
    void pop_back() {
        --size_;
        std::destroy_at(ptr() + size_);
    }
    T* insert(const T* pos, const T& v) { return insert(pos, T(v)); }
    T* insert(const T* pos, T&& v) {
        const size_t i = static_cast<size_t>(pos - ptr());
        T moved(std::move(v));
        if (size_ == cap_) grow_to(size_t{cap_} * 2);
        T* p = ptr();
        if (i == size_) {
            push_back_unchecked(std::move(moved));
        } else {
            ::new (static_cast<void*>(p + size_)) T(std::move(p[size_ - 1]));
            std::move_backward(p + i, p + size_ - 1, p + size_);
            p[i] = std::move(moved);
            ++size_;
        }
        return p + i;
    }
    T* erase(const T* pos) { return erase(pos, pos + 1); }
    T* erase(const T* first, const T* last) {
        T* p = ptr();
        T* f = p + (first - p);
        T* l = p + (last - p);
        if (f == l) return f;
        T* new_end = std::move(l, this->end(), f);
        std::destroy(new_end, this->end());
        size_ = static_cast<uint32_t>(new_end - p);
        return f;
    }

    bool operator==(const InlineVec& o) const {
        return size_ == o.size_ && std::equal(this->begin(), this->end(), o.begin());
    }

private:
    T* inline_ptr() { return std::launder(reinterpret_cast<T*>(buf_)); }
    const T* inline_ptr() const { return std::launder(reinterpret_cast<const T*>(buf_)); }
    T* ptr() { return heap_ ? heap_ : inline_ptr(); }
    const T* ptr() const { return heap_ ? heap_ : inline_ptr(); }

    void push_back_unchecked(T&& v) {
        ::new (static_cast<void*>(ptr() + size_)) T(std::move(v));
        ++size_;
    }
    // Moves the elements into a new heap array of n places (at least 4).
    void grow_to(size_t n) {
        n = std::max<size_t>(n, 4);
        if (n > UINT32_MAX / 2) throw std::bad_alloc();
        T* h = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
        T* old = ptr();
        std::uninitialized_move(old, old + size_, h);
        std::destroy(old, old + size_);
        if (heap_) ::operator delete(heap_, std::align_val_t{alignof(T)});
        heap_ = h;
        cap_ = static_cast<uint32_t>(n);
    }
    void release() {
        clear();
        if (heap_) ::operator delete(heap_, std::align_val_t{alignof(T)});
        heap_ = nullptr;
        cap_ = 1;
    }
    // Takes o's elements; o is left empty with its inline place.
    void steal(InlineVec& o) {
        if (o.heap_) {
            heap_ = o.heap_;
            size_ = o.size_;
            cap_ = o.cap_;
            o.heap_ = nullptr;
            o.size_ = 0;
            o.cap_ = 1;
            return;
        }
        heap_ = nullptr;
        cap_ = 1;
        size_ = 0;
        if (o.size_) {
            ::new (static_cast<void*>(inline_ptr())) T(std::move(*o.inline_ptr()));
            std::destroy_at(o.inline_ptr());
            o.size_ = 0;
            size_ = 1;
        }
    }

    T* heap_ = nullptr;
    uint32_t size_ = 0;
    uint32_t cap_ = 1;
    alignas(T) unsigned char buf_[sizeof(T)];
};

}  // namespace mv
