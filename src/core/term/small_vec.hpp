// A vector of trivially copyable elements that keeps up to N of them inline,
// so the many one- and two-term expressions built from Python allocate nothing
// for them. On the heap it may keep free room before its first element, so
// that insertions near the front move the shorter side: a sorted vector filled
// in descending order costs no more than one filled in ascending order.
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

#include "core/term/contiguous.hpp"

namespace mv {

template <class T, size_t N>
class SmallVec : public ContiguousAccess<SmallVec<T, N>, T> {
    static_assert(std::is_trivially_copyable_v<T>);
    // On the heap, the inline buffer holds the start of the block.
    static_assert(N * sizeof(T) >= sizeof(T*));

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
    size_t capacity() const { return cap_; }
    T* data() { return ptr(); }
    const T* data() const { return ptr(); }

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
        return this->back();
    }
    void pop_back() { --size_; }
    // Sets the size to n: the first elements stay, new ones are left unset.
    void resize_for_overwrite(size_t n) {
        reserve(n);
        size_ = static_cast<uint32_t>(n);
    }
    T* insert(const T* pos, const T& v) {
        size_t i = static_cast<size_t>(pos - ptr());
        T copy = v;
        const bool front_half = i < size_ / 2;
        if (heap_ && heap_ != block() && (front_half || size_ == cap_)) {
            // the elements before i move one place into the front room
            std::memmove(heap_ - 1, heap_, i * sizeof(T));
            --heap_;
            ++cap_;
        } else {
            if (size_ == cap_) {
                if (front_half)
                    grow_to(cap_, std::max<size_t>(size_, 4));
                else
                    grow_to(cap_ * 2);
                if (front_half) return insert(ptr() + i, copy);
            }
            T* p = ptr();
            std::memmove(p + i + 1, p + i, (size_ - i) * sizeof(T));
        }
        T* p = ptr();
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
            T* b = block();
            heap_ = nullptr;
            std::memcpy(inline_ptr(), h, size_ * sizeof(T));
            std::free(b);
            cap_ = N;
        }
    }

    // On the heap, the inline buffer holds the block's start and then room
    // for one pointer of the owner's (null until set; moves with the block).
    bool on_heap() const { return heap_ != nullptr; }
    void* spare_pointer() const {
        static_assert(N * sizeof(T) >= 2 * sizeof(void*));
        void* p;
        std::memcpy(&p, buf_ + sizeof(T*), sizeof(p));
        return p;
    }
    void set_spare_pointer(void* p) {
        static_assert(N * sizeof(T) >= 2 * sizeof(void*));
        std::memcpy(buf_ + sizeof(T*), &p, sizeof(p));
    }

    // Storage of exactly the elements: inline when they fit there, otherwise
    // a block of their number with no room before them.
    void fit() {
        if (size_ <= N) {
            shrink_to_fit();
            return;
        }
        if (heap_ == block() && cap_ == size_) return;
        T* h = static_cast<T*>(std::malloc(size_ * sizeof(T)));
        if (!h) throw std::bad_alloc();
        std::memcpy(h, heap_, size_ * sizeof(T));
        std::free(block());
        heap_ = h;
        set_block(h);
        cap_ = size_;
    }

    // A copy would hold the same storage: inline when the elements fit there,
    // otherwise a block of exactly their number with no room before them.
    bool fitted() const {
        if (size_ <= N) return !heap_;
        return heap_ == block() && cap_ == size_;
    }

    bool operator==(const SmallVec& o) const {
        return size_ == o.size_ && std::equal(this->begin(), this->end(), o.begin());
    }

private:
    T* inline_ptr() { return reinterpret_cast<T*>(buf_); }
    const T* inline_ptr() const { return reinterpret_cast<const T*>(buf_); }
    T* ptr() { return heap_ ? heap_ : inline_ptr(); }
    const T* ptr() const { return heap_ ? heap_ : inline_ptr(); }

    T* block() const {
        T* b;
        std::memcpy(&b, buf_, sizeof(b));
        return b;
    }
    void set_block(T* b) { std::memcpy(buf_, &b, sizeof(b)); }

    // Moves the elements to a new block with n places from the first element
    // on and `front` free places before it.
    void grow_to(size_t n, size_t front = 0) {
        n = std::max<size_t>(n, 4);
        if (n + front > UINT32_MAX) throw std::bad_alloc();
        T* h = static_cast<T*>(std::malloc((n + front) * sizeof(T)));
        if (!h) throw std::bad_alloc();
        std::memcpy(h + front, ptr(), size_ * sizeof(T));
        if (heap_) {
            std::free(block());
        } else if constexpr (N * sizeof(T) >= 2 * sizeof(void*)) {
            set_spare_pointer(nullptr);
        }
        heap_ = h + front;
        set_block(h);
        cap_ = static_cast<uint32_t>(n);
    }
    void release() {
        if (heap_) std::free(block());
        heap_ = nullptr;
        size_ = 0;
        cap_ = N;
    }
    void steal(SmallVec& o) {
        size_ = o.size_;
        cap_ = o.cap_;
        heap_ = o.heap_;
        std::memcpy(buf_, o.buf_, sizeof(buf_));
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
