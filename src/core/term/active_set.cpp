/*
 * Keeps a set of bit positions in one of three forms: a sorted list of ids, an array of 64-bit
 * words, or a read-only view of term ids held elsewhere. Queries work on each form directly, while
 * a change to a view first calls own to gain storage of its own. Adding a bit can turn a list into
 * words once dense_pays approves, or words back into a list when a far position would waste room.
 * count_ is the number of set bits and len_ the logical length, which may reach past the stored
 * words. In most changes new storage is obtained before the old is freed, so that a failed
 * allocation loses nothing.
 */
#include "core/term/active_set.hpp"

#include <algorithm>
#include <cstring>
#include "utils/errors.hpp"

namespace mv {

namespace {
// Words are worth it from a minimum count on, and only while their bytes stay within a fixed
// allowance for each set bit.
bool dense_pays(size_t count, size_t bits) {
    return count >= ActiveSet::kMinDenseCount && bits / 8 <= count * ActiveSet::kDenseBytesPerBit;
}

// Sizes and capacities are stored in 32 bits, so a larger element count is refused before it could
// be cut short.
template <class T>
T* alloc(size_t n) {
    if (n > UINT32_MAX) err::refuse_allocation(n * sizeof(uint32_t));
    return static_cast<T*>(::operator new(n * sizeof(T)));
}
}  // namespace

void ActiveSet::reserve_list(size_t n) {
    if (n <= cap_) return;
    uint32_t* p = alloc<uint32_t>(n);
    // Copied out before u_.ids is overwritten, because the present ids may sit inside u_ itself.
    if (size_) std::memcpy(p, list(), size_ * sizeof(uint32_t));
    if (heap_) ::operator delete(u_.ids);
    u_.ids = p;
    heap_ = true;
    cap_ = static_cast<uint32_t>(n);
}

void ActiveSet::grow_words(size_t n) {
    if (n > wcap_) {
        // At least doubles the used size, so that repeated growth does not copy the words each
        // time.
        const size_t room = std::max(n, size_t{size_} * 2);
        uint64_t* p = alloc<uint64_t>(room);
        if (size_) std::memcpy(p, u_.words, size_ * sizeof(uint64_t));
        if (heap_) ::operator delete(u_.words);
        u_.words = p;
        heap_ = true;
        wcap_ = static_cast<uint32_t>(room);
    }
    // Spare words may hold leftovers from an earlier, longer content and must be cleared before
    // they count as part of the set. n must not be below size_.
    std::fill(u_.words + size_, u_.words + n, uint64_t{0});
    size_ = static_cast<uint32_t>(n);
}

// Leaves len_ and count_ to the caller. The new words are ready before release gives up the old
// storage.
void ActiveSet::assign_words(size_t n) {
    uint64_t* p = alloc<uint64_t>(std::max<size_t>(n, 1));
    std::fill_n(p, n, uint64_t{0});
    release();
    u_.words = p;
    heap_ = true;
    mode_ = kWords;
    size_ = wcap_ = static_cast<uint32_t>(n);
}

void ActiveSet::copy_from(const ActiveSet& o) {
    // this holds nothing yet
    if (o.mode_ == kTerms) {
        // A copy of a view gets storage of its own, so it does not depend on the lifetime of the
        // terms. from_sorted picks the form, which may be a list or words.
        const ActiveTermIds t = active_term_ids(o);
        std::vector<uint32_t> ids(t.n);
        for (size_t k = 0; k < t.n; ++k) ids[k] = t[k];
        *this = from_sorted(ids, o.len_);
        return;
    }
    if (o.mode_ == kWords) {
        uint64_t* p = alloc<uint64_t>(std::max<uint32_t>(o.size_, 1));
        std::memcpy(p, o.u_.words, o.size_ * sizeof(uint64_t));
        u_.words = p;
        heap_ = true;
        mode_ = kWords;
        size_ = wcap_ = o.size_;
    } else if (o.size_ > kInline) {
        u_.ids = alloc<uint32_t>(o.size_);
        std::memcpy(u_.ids, o.list(), o.size_ * sizeof(uint32_t));
        heap_ = true;
        size_ = cap_ = o.size_;
    } else {
        // A short list goes inline even when the source keeps its ids on the heap.
        std::memcpy(u_.small, o.list(), o.size_ * sizeof(uint32_t));
        size_ = o.size_;
    }
    len_ = o.len_;
    count_ = o.count_;
}

void ActiveSet::assign_from(const ActiveSet& o) {
    if (o.mode_ == kTerms) {
        ActiveSet copy(o);
        const uint32_t room = wcap_;
        release();
        take(copy);
        wcap_ = room;
        return;
    }
    // a vector of words copied in: its room grows to o's words, or stays
    const uint32_t o_words = o.mode_ == kWords ? o.size_ : 0;
    const uint32_t room = std::max(wcap_, o_words);
    if (o.mode_ == kWords) {
        if (mode_ == kWords && wcap_ >= o.size_) {
            std::memcpy(u_.words, o.u_.words, o.size_ * sizeof(uint64_t));
        } else {
            // Allocates the full remembered room, not just o's words, because wcap_ is set to room
            // below and must match the buffer.
            uint64_t* p = alloc<uint64_t>(std::max<uint32_t>(room, 1));
            std::memcpy(p, o.u_.words, o.size_ * sizeof(uint64_t));
            release();
            u_.words = p;
            heap_ = true;
            mode_ = kWords;
        }
        size_ = o.size_;
    } else {
        // The list code below relies on release leaving an empty list behind.
        if (mode_ != kList) release();
        reserve_list(o.size_);
        std::memcpy(list(), o.list(), o.size_ * sizeof(uint32_t));
        size_ = o.size_;
    }
    // While the set is a list, this is only a remembered size. After words with room for 10, then
    // a list, assigning 4 words allocates 10 again.
    wcap_ = room;
    len_ = o.len_;
    count_ = o.count_;
}

void ActiveSet::own() {
    // The copy holds its own ids before the view is let go.
    ActiveSet copy(*this);
    release();
    take(copy);
}

bool ActiveSet::test(size_t i) const {
    if (i >= len_) return false;
    if (mode_ == kWords) {
        size_t w = i / 64;
        // Positions between the last stored word and len_ are valid and read as unset.
        return w < size_ && ((u_.words[w] >> (i % 64)) & 1u);
    }
    if (mode_ == kTerms) {
        const ActiveTermIds t = active_term_ids(*this);
        size_t lo = 0, hi = t.n;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (t[mid] < i) lo = mid + 1; else hi = mid;
        }
        return lo < t.n && t[lo] == i;
    }
    const uint32_t* p = list();
    // Besides saving the search, this ensures that i fits 32 bits before the cast below.
    if (size_ == 0 || i > p[size_ - 1]) return false;
    return std::binary_search(p, p + size_, static_cast<uint32_t>(i));
}

// Returns true only if the bit was not set before. len_ grows to cover i where needed.
bool ActiveSet::set_slow(size_t i) {
    // Everything that allocates comes before the first change: a failure
    // leaves the set as it was.
    if (mode_ == kTerms) {
        // A bit already present needs no change, so the view is spared the copy.
        if (test(i)) return false;
        own();
    }
    const size_t len = std::max(len_, i + 1);
    if (mode_ == kWords) {
        size_t w = i / 64;
        if (w >= size_) {
            // The position is too far out for words to pay. The retry finds a list, and its
            // closing check asks dense_pays with the same count and width, so the set does not
            // flip back to words.
            if (!dense_pays(count_ + 1, i + 1)) {
                to_sparse();
                return set_slow(i);
            }
            // Grows by at least half: with 4 words and i = 300, w is 4 and n becomes 6.
            size_t n = std::max(w + 1, size_t{size_} + size_ / 2);
            grow_words(n);
        }
        len_ = len;
        uint64_t m = uint64_t{1} << (i % 64);
        if (u_.words[w] & m) return false;
        u_.words[w] |= m;
        ++count_;
        return true;
    }
    uint32_t id = static_cast<uint32_t>(i);
    uint32_t* p = list();
    // Ids added in ascending order take this path and need no search or shifting.
    if (size_ == 0 || id > p[size_ - 1]) {
        if (size_ == cap_) reserve_list(size_t{cap_} * 2);
        list()[size_++] = id;
    } else {
        uint32_t* it = std::lower_bound(p, p + size_, id);
        if (*it == id) return false;
        // Kept as an index, since reserve_list may move the ids and leave the pointer dangling; p
        // is read again for the same reason.
        const size_t k = static_cast<size_t>(it - p);
        if (size_ == cap_) reserve_list(size_t{cap_} * 2);
        p = list();
        std::memmove(p + k + 1, p + k, (size_ - k) * sizeof(uint32_t));
        p[k] = id;
        ++size_;
    }
    len_ = len;
    ++count_;
    const uint32_t last = list()[size_ - 1];
    if (dense_pays(count_, static_cast<size_t>(last) + 1)) {
        try {
            to_dense(static_cast<size_t>(last) + 1);
        } catch (const std::bad_alloc&) {
            // the bit is set: the set stays a list
        }
    }
    return true;
}

void ActiveSet::assign_with_slow(const ActiveSet& src, size_t a, size_t b) {
    // a list of at most two ids stays a list of at most four: built in place
    if (src.mode_ == kList && src.count_ <= 2 && a < UINT32_MAX && b < UINT32_MAX && this != &src) {
        // fixed-size steps: no calls into the library for a few words
        uint32_t ids[4] = {0, 0, 0, 0};
        size_t n = src.size_;
        const uint32_t* s = src.list();
        if (n > 0) ids[0] = s[0];
        if (n > 1) ids[1] = s[1];
        // Inserts in ascending order and drops duplicates. From 3 and 9, adding 5 and then 9 gives
        // 3, 5, 9 with n = 3. Two calls on at most two ids cannot overrun the four slots.
        auto put = [&](uint32_t id) {
            size_t k = 0;
            while (k < n && ids[k] < id) ++k;
            if (k < n && ids[k] == id) return;
            for (size_t m = 3; m > k; --m) ids[m] = ids[m - 1];
            ids[k] = id;
            ++n;
        };
        put(static_cast<uint32_t>(a));
        put(static_cast<uint32_t>(b));
        const size_t len = std::max(src.len_, std::max(a, b) + 1);
        if (mode_ != kList) release();
        reserve_list(n);
        std::memcpy(list(), ids, n * sizeof(uint32_t));
        size_ = static_cast<uint32_t>(n);
        len_ = len;
        count_ = static_cast<uint32_t>(n);
        return;
    }
    *this = src;
    set(a);
    set(b);
}

bool ActiveSet::reset(size_t i) {
    if (!test(i)) return false;
    // own may produce a list or words, so the form is looked at only afterwards.
    if (mode_ == kTerms) own();
    if (mode_ == kWords) {
        // Emptied words are kept and the set stays dense; len_ does not shrink either.
        u_.words[i / 64] &= ~(uint64_t{1} << (i % 64));
    } else {
        uint32_t* p = list();
        uint32_t* it = std::lower_bound(p, p + size_, static_cast<uint32_t>(i));
        std::memmove(it, it + 1, static_cast<size_t>(p + size_ - it - 1) * sizeof(uint32_t));
        --size_;
    }
    --count_;
    return true;
}

// Expects a list, and min_bits must exceed its last id. 65 bits round up to 2 words. len_ and
// count_ stay valid, as only the form changes.
void ActiveSet::to_dense(size_t min_bits) {
    const size_t n = (min_bits + 63) / 64;
    uint64_t* w = alloc<uint64_t>(std::max<size_t>(n, 1));
    std::fill_n(w, n, uint64_t{0});
    const uint32_t* p = list();
    for (uint32_t k = 0; k < size_; ++k) w[p[k] / 64] |= uint64_t{1} << (p[k] % 64);
    // Freed only after the loop above has read the ids.
    if (heap_) ::operator delete(u_.ids);
    u_.words = w;
    heap_ = true;
    mode_ = kWords;
    size_ = wcap_ = static_cast<uint32_t>(n);
}

void ActiveSet::to_sparse() {
    ActiveSet s;
    // One slot more than needed, so that the bit set_slow adds next requires no further
    // allocation.
    s.reserve_list(size_t{count_} + 1);
    for_each([&](size_t i) { s.list()[s.size_++] = static_cast<uint32_t>(i); });
    s.len_ = len_;
    s.count_ = count_;
    release();
    take(s);  // no words' room: the words are given back
}

// ids must be strictly ascending: the last one sizes the words, and the number of ids is taken as
// the count, so a duplicate would make count_ wrong. len should exceed the last id, because test
// rejects anything from len_ on.
ActiveSet ActiveSet::from_sorted(const std::vector<uint32_t>& ids, size_t len) {
    ActiveSet s;
    if (!ids.empty()) {
        const size_t bits = static_cast<size_t>(ids.back()) + 1;
        if (dense_pays(ids.size(), bits)) {
            s.assign_words((bits + 63) / 64);
            for (uint32_t id : ids) s.u_.words[id / 64] |= uint64_t{1} << (id % 64);
        } else {
            s.reserve_list(ids.size());
            std::memcpy(s.list(), ids.data(), ids.size() * sizeof(uint32_t));
            s.size_ = static_cast<uint32_t>(ids.size());
        }
    }
    s.len_ = len;
    s.count_ = static_cast<uint32_t>(ids.size());
    return s;
}

std::vector<uint32_t> ActiveSet::ids() const {
    if (mode_ == kList) return std::vector<uint32_t>(list(), list() + size_);
    std::vector<uint32_t> out;
    out.reserve(count_);
    for_each([&](size_t i) { out.push_back(static_cast<uint32_t>(i)); });
    return out;
}

size_t ActiveSet::capacity_bits() const {
    // Rounded up to whole words: a length of 65 gives 128, while room for 4 words gives 256.
    if (mode_ == kWords) return std::max(size_t{wcap_} * 64, (len_ + 63) / 64 * 64);
    return (len_ + 63) / 64 * 64;
}

const void* ActiveSet::storage() const {
    if (mode_ == kTerms) return active_term_ids(*this).base;
    if (mode_ == kWords) return u_.words;
    // For an inline list this address lies within the object itself.
    return list();
}

// Compares content, not form: a list and words holding the same bits are equal if their lengths
// agree.
bool ActiveSet::operator==(const ActiveSet& o) const {
    if (len_ != o.len_ || count_ != o.count_) return false;
    if (mode_ == kList && o.mode_ == kList)
        return std::equal(list(), list() + size_, o.list(), o.list() + o.size_);
    if (mode_ == kWords && o.mode_ == kWords) {
        // Word arrays can differ in size through spare zero words, so the missing ones are read as
        // zero.
        size_t n = std::max(size_, o.size_);
        for (size_t w = 0; w < n; ++w) {
            uint64_t a = w < size_ ? u_.words[w] : 0;
            uint64_t b = w < o.size_ ? o.u_.words[w] : 0;
            if (a != b) return false;
        }
        return true;
    }
    // equal counts: every bit of one set in the other
    bool all = true;
    for_each([&](size_t i) { all = all && o.test(i); });
    return all;
}

}  // namespace mv
