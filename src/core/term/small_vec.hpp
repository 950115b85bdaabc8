// A vector of trivially copyable elements that keeps up to N of them inline,
// so the many one- and two-term expressions built from Python allocate nothing
// for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace mv {

template <class T, size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVec() = default;
    SmallVec(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
    SmallVec(const SmallVec& o) { assign(o.begin(), o.end()); }
    SmallVec(SmallVec&& o) noexcept { steal(o); }
    SmallVec& operator=(const SmallVec& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    SmallVec& operator=(SmallVec&& o) noexcept {
        if (this != &o) {
            release();
            steal(o);
        }
        return *this;
    }
    ~SmallVec() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return cap_; }
    T* data() { return ptr(); }
    const T* data() const { return ptr(); }
    T* begin() { return ptr(); }
    T* end() { return ptr() + size_; }
    const T* begin() const { return ptr(); }
    const T* end() const { return ptr() + size_; }
    T& operator[](size_t i) { return ptr()[i]; }
    const T& operator[](size_t i) const { return ptr()[i]; }
    T& front() { return ptr()[0]; }
    const T& front() const { return ptr()[0]; }
    T& back() { return ptr()[size_ - 1]; }
    const T& back() const { return ptr()[size_ - 1]; }

    void clear() { size_ = 0; }
    void reserve(size_t n) {
        if (n > cap_) grow_to(n);
    }
    void push_back(const T& v) {
        if (size_ == cap_) {
            T copy = v;  // v may live inside this vector
            grow_to(cap_ * 2);
            ptr()[size_++] = copy;
            return;
        }
        ptr()[size_++] = v;
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        push_back(T{std::forward<A>(a)...});
        return back();
    }
    void pop_back() { --size_; }
    T* insert(const T* pos, const T& v) {
        size_t i = static_cast<size_t>(pos - ptr());
        T copy = v;
        if (size_ == cap_) grow_to(cap_ * 2);
        T* p = ptr();
        std::memmove(p + i + 1, p + i, (size_ - i) * sizeof(T));
        p[i] = copy;
        ++size_;
        return p + i;
    }
    T* erase(const T* pos) {
        size_t i = static_cast<size_t>(pos - ptr());
        T* p = ptr();
        std::memmove(p + i, p + i + 1, (size_ - i - 1) * sizeof(T));
        --size_;
        return p + i;
    }
    template <class It>
    void assign(It b, It e) {
        size_t n = static_cast<size_t>(std::distance(b, e));
        size_ = 0;
        reserve(n);
        std::copy(b, e, ptr());
        size_ = n;
    }
    void shrink_to_fit() {
        if (heap_ && size_ <= N) {
            T* h = heap_;
            heap_ = nullptr;
            std::memcpy(inline_ptr(), h, size_ * sizeof(T));
            std::free(h);
            cap_ = N;
        }
    }

    bool operator==(const SmallVec& o) const {
        return size_ == o.size_ && std::equal(begin(), end(), o.begin());
    }

private:
    T* inline_ptr() { return reinterpret_cast<T*>(buf_); }
    const T* inline_ptr() const { return reinterpret_cast<const T*>(buf_); }
    T* ptr() { return heap_ ? heap_ : inline_ptr(); }
    const T* ptr() const { return heap_ ? heap_ : inline_ptr(); }

    void grow_to(size_t n) {
        n = std::max<size_t>(n, 4);
        if (n > UINT32_MAX) throw std::bad_alloc();
        T* h = static_cast<T*>(std::malloc(n * sizeof(T)));
        if (!h) throw std::bad_alloc();
        std::memcpy(h, ptr(), size_ * sizeof(T));
        if (heap_) std::free(heap_);
        heap_ = h;
        cap_ = static_cast<uint32_t>(n);
    }
    void release() {
        if (heap_) std::free(heap_);
        heap_ = nullptr;
        size_ = 0;
        cap_ = N;
    }
    void steal(SmallVec& o) {
        size_ = o.size_;
        cap_ = o.cap_;
        if (o.heap_) {
            heap_ = o.heap_;
        } else {
            heap_ = nullptr;
            std::memcpy(buf_, o.buf_, size_ * sizeof(T));
        }
        o.heap_ = nullptr;
        o.size_ = 0;
        o.cap_ = N;
    }

    T* heap_ = nullptr;
    uint32_t size_ = 0;
    uint32_t cap_ = N;
    alignas(T) unsigned char buf_[N * sizeof(T)];
};

}  // namespace mv
