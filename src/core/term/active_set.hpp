// The active set of an expression: a growable bit sequence with a length in
// bits. Few bits over a long range are kept as a sorted id list; the set turns
// into plain words once that is not much larger than the list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/term/small_vec.hpp"

namespace mv {

class ActiveSet {
public:
    size_t len() const { return len_; }
    size_t count() const { return count_; }
    bool empty_bits() const { return len_ == 0; }

    bool test(size_t i) const;
    // Sets bit i, growing the length to i + 1 when shorter. True when newly set.
    bool set(size_t i) {
        // the common case inline: a bit inside the stored words
        if (dense_ && i / 64 < words_.size()) {
            if (i + 1 > len_) len_ = i + 1;
            uint64_t& word = words_[i / 64];
            const uint64_t m = uint64_t{1} << (i % 64);
            if (word & m) return false;
            word |= m;
            ++count_;
            return true;
        }
        if (!dense_) {
            // a few ids given in ascending order, kept as a list
            if (sparse_.empty() || i > sparse_.back()) {
                if (count_ + 1 < kMinDenseCount && sparse_.size() < sparse_.capacity()) {
                    if (i + 1 > len_) len_ = i + 1;
                    sparse_.push_back(static_cast<uint32_t>(i));
                    ++count_;
                    return true;
                }
            } else if (std::binary_search(sparse_.begin(), sparse_.end(), static_cast<uint32_t>(i))) {
                return false;  // already set: nothing changes
            }
        }
        return set_slow(i);
    }
    // An empty set given bits a and b (a == b: one bit): the same set as
    // set(a) and then set(b).
    void set_first(size_t a, size_t b) {
        const uint32_t x = static_cast<uint32_t>(std::min(a, b)), y = static_cast<uint32_t>(std::max(a, b));
        sparse_.resize_for_overwrite(x == y ? 1 : 2);
        uint32_t* p = sparse_.data();
        p[0] = x;
        p[1] = y;
        len_ = size_t{y} + 1;
        count_ = x == y ? 1 : 2;
    }
    // Becomes a copy of src with bits a and then b set: the same set as the
    // copy followed by set(a) and set(b).
    void assign_with(const ActiveSet& src, size_t a, size_t b) {
        // the common case inline: src is the list {b} (a one-term factor's set)
        if (!src.dense_ && src.count_ == 1 && src.sparse_[0] == b && a < UINT32_MAX && this != &src) {
            const uint32_t x = static_cast<uint32_t>(a), u = static_cast<uint32_t>(b);
            const size_t n = x == u ? 1 : 2;
            sparse_.resize_for_overwrite(n);
            uint32_t* p = sparse_.data();  // room for four
            p[0] = std::min(x, u);
            p[1] = std::max(x, u);
            len_ = std::max(src.len_, a + 1);
            count_ = static_cast<uint32_t>(n);
            dense_ = false;
            words_.clear();
            return;
        }
        assign_with_slow(src, a, b);
    }
    // Clears bit i; true when it was set. The length stays.
    bool reset(size_t i);
    // Grows the length to n bits (new bits clear); never shrinks.
    void grow(size_t n) {
        if (n > len_) len_ = n;
    }

    // Calls f(i) for every set bit, ascending.
    template <class F>
    void for_each(F&& f) const {
        if (!dense_) {
            for (uint32_t i : sparse_) f(static_cast<size_t>(i));
            return;
        }
        for (size_t w = 0; w < words_.size(); ++w) {
            uint64_t bits = words_[w];
            while (bits) {
                f(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
                bits &= bits - 1;
            }
        }
    }

    std::vector<uint32_t> ids() const;

    // The set of the given ascending, distinct ids with length len (at least
    // the last id + 1), in the representation set() would settle on, built in
    // one pass.
    static ActiveSet from_sorted(const std::vector<uint32_t>& ids, size_t len);

    // The same for fewer than kMinDenseCount ids, where set() keeps a list:
    // the list holds no spare room, as a copy's does.
    template <class Id>
    static ActiveSet from_few_sorted(size_t n, size_t len, Id&& id) {
        ActiveSet s;
        s.len_ = len;
        s.count_ = static_cast<uint32_t>(n);
        s.sparse_.resize_for_overwrite(n);
        uint32_t* p = s.sparse_.data();
        for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint32_t>(id(k));
        return s;
    }

    // A copy would hold storage of the same sizes: no spare room anywhere.
    bool fitted() const {
        if (dense_) return words_.capacity() == words_.size() && sparse_.fitted();
        return words_.capacity() == 0 && sparse_.fitted();
    }

    // Bits the storage can hold, and its address (texts of the debug form).
    size_t capacity_bits() const;
    const void* storage() const;

    // Same length and same bits.
    bool operator==(const ActiveSet& o) const;

    // Words are used once they take at most this many bytes per set bit,
    // and never for fewer bits than this.
    static constexpr size_t kDenseBytesPerBit = 16;
    static constexpr size_t kMinDenseCount = 8;

private:
    bool set_slow(size_t i);
    void assign_with_slow(const ActiveSet& src, size_t a, size_t b);
    void to_dense(size_t min_bits);
    void to_sparse();

    // The words of a dense set: a vector of 64-bit words in 16 bytes, whose
    // capacity grows, copies and shrinks as std::vector's does (the debug
    // form shows it).
    class Words {
    public:
        Words() = default;
        explicit Words(size_t n) {
            if (n) {
                p_ = alloc(n);
                std::fill_n(p_, n, uint64_t{0});
                size_ = cap_ = checked(n);
            }
        }
        Words(const Words& o) {
            if (o.size_) {
                p_ = alloc(o.size_);
                std::copy_n(o.p_, o.size_, p_);
                size_ = cap_ = o.size_;
            }
        }
        Words(Words&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) {
            o.p_ = nullptr;
            o.size_ = o.cap_ = 0;
        }
        Words& operator=(const Words& o) {
            if (this == &o) return *this;
            if (o.size_ > cap_) {
                uint64_t* p = alloc(o.size_);
                ::operator delete(p_);
                p_ = p;
                cap_ = o.size_;
            }
            if (o.size_) std::copy_n(o.p_, o.size_, p_);
            size_ = o.size_;
            return *this;
        }
        Words& operator=(Words&& o) noexcept {
            if (this != &o) {
                if (p_) ::operator delete(p_);
                p_ = o.p_;
                size_ = o.size_;
                cap_ = o.cap_;
                o.p_ = nullptr;
                o.size_ = o.cap_ = 0;
            }
            return *this;
        }
        ~Words() {
            if (p_) ::operator delete(p_);
        }

        size_t size() const { return size_; }
        size_t capacity() const { return cap_; }
        const uint64_t* data() const { return p_; }
        uint64_t& operator[](size_t i) { return p_[i]; }
        uint64_t operator[](size_t i) const { return p_[i]; }
        void clear() { size_ = 0; }
        // Grows to n words (n above the size), new ones clear: room for
        // max(n, twice the size) when it must move.
        void grow_to(size_t n) {
            if (n > cap_) {
                const size_t room = std::max(n, size_t{size_} * 2);
                uint64_t* p = alloc(room);
                if (size_) std::copy_n(p_, size_, p);
                ::operator delete(p_);
                p_ = p;
                cap_ = checked(room);
            }
            std::fill(p_ + size_, p_ + n, uint64_t{0});
            size_ = checked(n);
        }
        // n clear words, reusing the block when it holds them.
        void assign_zero(size_t n) {
            if (n > cap_) {
                *this = Words(n);
                return;
            }
            std::fill_n(p_, n, uint64_t{0});
            size_ = checked(n);
        }
        void shrink_to_fit() {
            if (cap_ != size_) *this = Words(static_cast<const Words&>(*this));
        }

    private:
        static uint64_t* alloc(size_t n) {
            if (n > UINT32_MAX) throw std::bad_alloc();
            return static_cast<uint64_t*>(::operator new(n * sizeof(uint64_t)));
        }
        static uint32_t checked(size_t n) { return static_cast<uint32_t>(n); }

        uint64_t* p_ = nullptr;
        uint32_t size_ = 0, cap_ = 0;
    };

    size_t len_ = 0;
    uint32_t count_ = 0;  // ids are 32-bit, and one of them is never a variable's
    bool dense_ = false;
    SmallVec<uint32_t, 4> sparse_;  // sorted set bits
    Words words_;                   // bits past the stored words are clear
};

}  // namespace mv
