// A vector of trivially copyable elements that keeps up to N of them inline,
// so the many one- and two-term expressions built from Python allocate nothing
// for them. On the heap it may keep free room before its first element, so
// that insertions near the front move the shorter side: a sorted vector filled
// in descending order costs no more than one filled in ascending order. On the
// heap the inline buffer holds the elements' address and the free room before
// them, so the vector takes the inline elements and two counts.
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
#include "utils/errors.hpp"

namespace mv {

template <class T, size_t N>
class SmallVec : public ContiguousAccess<SmallVec<T, N>, T> {
    static_assert(std::is_trivially_copyable_v<T>);
    // On the heap, the inline buffer holds the elements' address and the room before them.
    static_assert(N * sizeof(T) >= sizeof(T*) + sizeof(uint32_t));
    static constexpr size_t kSpareAt = sizeof(T*) + sizeof(uint32_t);

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVec() : cap_(N), heap_(0) {}
    // One element, inline.
    SmallVec(std::in_place_t, const T& v) : size_(1), cap_(N), heap_(0) { std::memcpy(buf_, &v, sizeof(T)); }
    // v inline when keep, otherwise empty (v's bytes stay in the unused buffer).
    SmallVec(std::in_place_t, T v, bool keep) : size_(keep), cap_(N), heap_(0) {
        ::new (static_cast<void*>(buf_)) T(v);
    }
    SmallVec(std::initializer_list<T> init) : SmallVec() { assign(init.begin(), init.end()); }
    SmallVec(const SmallVec& o) : SmallVec() { assign(o.begin(), o.end()); }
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
            grow_to(size_t{cap_} * 2);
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
        if (heap_ && room_before() != 0 && (front_half || size_ == cap_)) {
            // the elements before i move one place into the front room
            T* h = hp();
            std::memmove(h - 1, h, i * sizeof(T));
            set_hp(h - 1);
            set_room_before(room_before() - 1);
            ++cap_;
        } else {
            if (size_ == cap_) {
                if (front_half)
                    grow_to(cap_, std::max<size_t>(size_, 4));
                else
                    grow_to(size_t{cap_} * 2);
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
        size_ = static_cast<uint32_t>(n);
    }
    void shrink_to_fit() {
        if (heap_ && size_ <= N) {
            T* h = hp();
            T* b = block();
            heap_ = 0;
            std::memmove(inline_ptr(), h, size_ * sizeof(T));
            std::free(b);
            cap_ = N;
        }
    }

    // On the heap, the inline buffer keeps room for one pointer of the
    // owner's (null until set; moves with the block).
    bool on_heap() const { return heap_; }
    void* spare_pointer() const {
        static_assert(N * sizeof(T) >= kSpareAt + sizeof(void*));
        void* p;
        std::memcpy(&p, buf_ + kSpareAt, sizeof(p));
        return p;
    }
    void set_spare_pointer(void* p) {
        static_assert(N * sizeof(T) >= kSpareAt + sizeof(void*));
        std::memcpy(buf_ + kSpareAt, &p, sizeof(p));
    }

    // Storage of exactly the elements: inline when they fit there, otherwise
    // a block of their number with no room before them.
    void fit() {
        if (size_ <= N) {
            shrink_to_fit();
            return;
        }
        if (room_before() == 0 && cap_ == size_) return;
        T* h = static_cast<T*>(std::malloc(size_ * sizeof(T)));
        if (!h) err::refuse_allocation(size_ * sizeof(T));
        std::memcpy(h, hp(), size_ * sizeof(T));
        std::free(block());
        set_hp(h);
        set_room_before(0);
        cap_ = size_;
    }

    // A copy would hold the same storage: inline when the elements fit there,
    // otherwise a block of exactly their number with no room before them.
    bool fitted() const {
        if (size_ <= N) return !heap_;
        return room_before() == 0 && cap_ == size_;
    }

    bool operator==(const SmallVec& o) const {
        return size_ == o.size_ && std::equal(this->begin(), this->end(), o.begin());
    }

private:
    T* inline_ptr() { return reinterpret_cast<T*>(buf_); }
    const T* inline_ptr() const { return reinterpret_cast<const T*>(buf_); }
    T* ptr() { return heap_ ? hp() : inline_ptr(); }
    const T* ptr() const { return heap_ ? hp() : inline_ptr(); }

    T* hp() const {
        T* p;
        std::memcpy(&p, buf_, sizeof(p));
        return p;
    }
    void set_hp(T* p) { std::memcpy(buf_, &p, sizeof(p)); }
    uint32_t room_before() const {
        if (!heap_) return 0;
        uint32_t f;
        std::memcpy(&f, buf_ + sizeof(T*), sizeof(f));
        return f;
    }
    void set_room_before(uint32_t f) { std::memcpy(buf_ + sizeof(T*), &f, sizeof(f)); }
    T* block() const { return hp() - room_before(); }

    // Moves the elements to a new block with n places from the first element
    // on and `front` free places before it.
    void grow_to(size_t n, size_t front_room = 0) {
        n = std::max<size_t>(n, 4);
        if (n + front_room > kMaxCap) err::refuse_allocation((n + front_room) * sizeof(T));
        T* h = static_cast<T*>(std::malloc((n + front_room) * sizeof(T)));
        if (!h) err::refuse_allocation((n + front_room) * sizeof(T));
        std::memcpy(h + front_room, ptr(), size_ * sizeof(T));
        if (heap_) {
            std::free(block());
        } else if constexpr (N * sizeof(T) >= kSpareAt + sizeof(void*)) {
            set_spare_pointer(nullptr);
        }
        heap_ = 1;
        set_hp(h + front_room);
        set_room_before(static_cast<uint32_t>(front_room));
        cap_ = static_cast<uint32_t>(n);
    }
    void release() {
        if (heap_) std::free(block());
        heap_ = 0;
        size_ = 0;
        cap_ = N;
    }
    void steal(SmallVec& o) {
        size_ = o.size_;
        cap_ = o.cap_;
        heap_ = o.heap_;
        std::memcpy(buf_, o.buf_, sizeof(buf_));
        o.heap_ = 0;
        o.size_ = 0;
        o.cap_ = N;
    }

    static constexpr size_t kMaxCap = (size_t{1} << 31) - 1;
    uint32_t size_ = 0;
    uint32_t cap_ : 31;
    uint32_t heap_ : 1;  // the elements live in a block
    alignas(T) unsigned char buf_[N * sizeof(T)];
};

}  // namespace mv
