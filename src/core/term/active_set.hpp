// The active set of an expression: a growable bit sequence with a length in
// bits. Few bits over a long range are kept as a sorted id list; the set turns
// into plain words once that is not much larger than the list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
            count_ = n;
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

    size_t len_ = 0;
    size_t count_ = 0;
    bool dense_ = false;
    SmallVec<uint32_t, 4> sparse_;  // sorted set bits
    std::vector<uint64_t> words_;   // bits past the stored words are clear
};

}  // namespace mv
