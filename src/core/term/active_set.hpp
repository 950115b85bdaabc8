// The active set of an expression: a growable bit sequence with a length in
// bits. Few bits over a long range are kept as a sorted id list; the set turns
// into plain words once that is not much larger than the list. A stored row's
// set that holds just the ids of its linear terms keeps nothing of its own: it
// reads them from the terms (see Expression and compact_active).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace mv {

class ActiveSet;

// The ids of the linear terms that a set in the terms' form reads: n entries
// of `stride` bytes, each with its 32-bit id at byte `at`. Given by the
// expression that holds the set.
struct ActiveTermIds {
    const unsigned char* base;
    size_t n;
    size_t stride;
    size_t at;
    uint32_t operator[](size_t k) const {
        uint32_t id;
        std::memcpy(&id, base + k * stride + at, sizeof id);
        return id;
    }
};
ActiveTermIds active_term_ids(const ActiveSet& s);

class ActiveSet {
public:
    ActiveSet() = default;
    ActiveSet(const ActiveSet& o) { copy_from(o); }
    // A set in the terms' form is read out into storage of its own.
    ActiveSet(ActiveSet&& o) noexcept {
        if (o.mode_ == kTerms) {
            copy_from(o);
        } else {
            take(o);
        }
    }
    // The words' room stays when it holds o's words, as a vector's would.
    ActiveSet& operator=(const ActiveSet& o) {
        if (this != &o) assign_from(o);
        return *this;
    }
    ActiveSet& operator=(ActiveSet&& o) noexcept {
        if (this != &o) {
            if (o.mode_ == kTerms) return *this = static_cast<const ActiveSet&>(o);
            release();
            take(o);
        }
        return *this;
    }
    ~ActiveSet() { release(); }

    // Moves and copies between sets held by expressions with the same linear
    // ids: the terms' form stays as it is.
    struct KeepForm {};
    ActiveSet(ActiveSet&& o, KeepForm) noexcept { take(o); }
    ActiveSet(const ActiveSet& o, KeepForm) {
        if (o.mode_ == kTerms) {
            len_ = o.len_;
            count_ = o.count_;
            mode_ = kTerms;
        } else {
            copy_from(o);
        }
    }
    void assign(ActiveSet&& o, KeepForm) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
    }

    // The set of the one bit i: the same set as an empty one given set_first(i, i).
    struct OneBit {};
    ActiveSet(size_t i, OneBit) : len_(i + 1), count_(1), size_(1) {
        u_.small[0] = static_cast<uint32_t>(i);
        u_.small[1] = static_cast<uint32_t>(i);
    }

    size_t len() const { return len_; }
    size_t count() const { return count_; }
    bool empty_bits() const { return len_ == 0; }
    // Reads the ids from the terms of the expression holding it.
    bool in_terms_form() const { return mode_ == kTerms; }

    bool test(size_t i) const;
    // Sets bit i, growing the length to i + 1 when shorter. True when newly set.
    bool set(size_t i) {
        // the common case inline: a bit inside the stored words
        if (mode_ == kWords && i / 64 < size_) {
            if (i + 1 > len_) len_ = i + 1;
            uint64_t& word = words()[i / 64];
            const uint64_t m = uint64_t{1} << (i % 64);
            if (word & m) return false;
            word |= m;
            ++count_;
            return true;
        }
        if (mode_ == kList) {
            // a few ids given in ascending order, kept as a list
            uint32_t* p = list();
            if (size_ == 0 || i > p[size_ - 1]) {
                if (count_ + 1 < kMinDenseCount && size_ < cap_) {
                    if (i + 1 > len_) len_ = i + 1;
                    p[size_++] = static_cast<uint32_t>(i);
                    ++count_;
                    return true;
                }
            } else if (std::binary_search(p, p + size_, static_cast<uint32_t>(i))) {
                return false;  // already set: nothing changes
            }
        }
        return set_slow(i);
    }
    // An empty set given bits a and b (a == b: one bit): the same set as
    // set(a) and then set(b).
    void set_first(size_t a, size_t b) {
        const uint32_t x = static_cast<uint32_t>(std::min(a, b)), y = static_cast<uint32_t>(std::max(a, b));
        if (mode_ != kList) {
            release();
            mode_ = kList;
        }
        uint32_t* p = list();  // room for two
        p[0] = x;
        p[1] = y;
        size_ = x == y ? 1 : 2;
        len_ = size_t{y} + 1;
        count_ = size_;
    }
    // Becomes a copy of src with bits a and then b set: the same set as the
    // copy followed by set(a) and set(b).
    void assign_with(const ActiveSet& src, size_t a, size_t b) {
        // the common case inline: src is the list {b} (a one-term factor's set)
        if (src.mode_ == kList && src.count_ == 1 && src.list()[0] == b && a < UINT32_MAX && this != &src) {
            const uint32_t x = static_cast<uint32_t>(a), u = static_cast<uint32_t>(b);
            if (mode_ != kList) {
                release();
                mode_ = kList;
            }
            uint32_t* p = list();  // room for two
            p[0] = std::min(x, u);
            p[1] = std::max(x, u);
            size_ = x == u ? 1 : 2;
            len_ = std::max(src.len_, a + 1);
            count_ = size_;
            return;
        }
        assign_with_slow(src, a, b);
    }
    // Clears bit i; true when it was set. The length stays.
    bool reset(size_t i);
    // Takes back a set(i) that returned true, and the growth of the length
    // from len: allocates nothing (the set is no longer in the terms' form).
    // Several are taken back in any order.
    void undo_set(size_t i, size_t len) noexcept {
        if (i >= len_) len_ = i + 1;  // shortened by the undo of a later set
        reset(i);
        len_ = len;
    }
    // Takes back grow() from len.
    void undo_grow(size_t len) noexcept {
        if (len < len_) len_ = len;
    }
    // Grows the length to n bits (new bits clear); never shrinks.
    void grow(size_t n) {
        if (n > len_) {
            if (mode_ == kTerms) own();
            len_ = n;
        }
    }

    // Calls f(i) for every set bit, ascending.
    template <class F>
    void for_each(F&& f) const {
        if (mode_ == kList) {
            const uint32_t* p = list();
            for (uint32_t k = 0; k < size_; ++k) f(static_cast<size_t>(p[k]));
            return;
        }
        if (mode_ == kTerms) {
            const ActiveTermIds t = active_term_ids(*this);
            for (size_t k = 0; k < t.n; ++k) f(static_cast<size_t>(t[k]));
            return;
        }
        const uint64_t* w = words();
        for (size_t k = 0; k < size_; ++k) {
            uint64_t bits = w[k];
            while (bits) {
                f(k * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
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
        s.reserve_list(n);
        s.len_ = len;
        s.count_ = static_cast<uint32_t>(n);
        s.size_ = static_cast<uint32_t>(n);
        uint32_t* p = s.list();
        for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint32_t>(id(k));
        return s;
    }

    // A copy would hold storage of the same sizes: no spare room anywhere.
    bool fitted() const {
        if (mode_ == kTerms) return true;
        if (mode_ == kWords) return wcap_ == size_;
        return wcap_ == 0 && (size_ <= kInline ? !heap_ : cap_ == size_);
    }
    // The set reads the ids of the given linear terms from now on: the caller
    // (the expression holding both) has checked that they are its bits, that
    // the length is the last id + 1, and that no other part holds an id.
    void to_terms_form() {
        release();
        mode_ = kTerms;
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
    enum : uint8_t { kList, kWords, kTerms };
    static constexpr uint32_t kInline = 2;

    bool set_slow(size_t i);
    void assign_with_slow(const ActiveSet& src, size_t a, size_t b);
    void to_dense(size_t min_bits);
    void to_sparse();
    // A set in the terms' form takes storage of its own with the same bits.
    void own();
    void copy_from(const ActiveSet& o);
    void assign_from(const ActiveSet& o);

    uint32_t* list() { return heap_ ? u_.ids : u_.small; }
    const uint32_t* list() const { return heap_ ? u_.ids : u_.small; }
    uint64_t* words() { return u_.words; }
    const uint64_t* words() const { return u_.words; }

    // A list with room for n ids, its first size_ kept.
    void reserve_list(size_t n);
    // n words, the first size_ kept, new ones clear: room for max(n, twice
    // the size) when the block must move (a vector's growth, which the
    // debug form's capacity shows).
    void grow_words(size_t n);
    // n clear words in a block of exactly n.
    void assign_words(size_t n);
    // Frees the storage; the words' room (wcap_) is the caller's to set.
    void release() {
        if (heap_) ::operator delete(u_.ids);
        heap_ = false;
        mode_ = kList;
        size_ = 0;
        cap_ = kInline;
    }
    // Takes o's storage; o is left empty.
    void take(ActiveSet& o) {
        len_ = o.len_;
        count_ = o.count_;
        size_ = o.size_;
        cap_ = o.cap_;
        wcap_ = o.wcap_;
        mode_ = o.mode_;
        heap_ = o.heap_;
        u_ = o.u_;
        o.heap_ = false;
        o.mode_ = kList;
        o.len_ = 0;
        o.count_ = 0;
        o.size_ = 0;
        o.cap_ = kInline;
        o.wcap_ = 0;
    }

    size_t len_ = 0;
    uint32_t count_ = 0;  // ids are 32-bit, and one of them is never a variable's
    uint32_t size_ = 0;   // ids in the list, or words
    // Room for ids in the list (a list has fewer than 2^26 ids: past
    // count * 128 bits words pay), the mode, and whether a block is held.
    uint32_t cap_ : 28 = kInline;
    uint32_t mode_ : 2 = kList;
    uint32_t heap_ : 1 = false;
    uint32_t unused_ : 1 = 0;  // every bit of the word set: one store initialises it
    // The words' room, kept in every mode as a vector of words would keep it
    // (the debug form's capacity shows it); the words' block in words mode.
    uint32_t wcap_ = 0;
    union Store {
        uint32_t small[kInline];  // the list while it fits
        uint32_t* ids;
        uint64_t* words;  // bits past the stored words are clear
    } u_{};
};
static_assert(sizeof(ActiveSet) == 32);

}  // namespace mv
