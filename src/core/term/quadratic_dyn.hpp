// Quadratic terms: rows sorted by row id, each a sorted list of (coefficient,
// column) with every column at least the row id. A pair u != v sits at
// (min, max); the square of an integer or real variable at (x, x).
//
// A part is held in one of two forms. Arithmetic builds the per-row form, a
// vector of rows each with entries of its own. A stored part (a model's
// objective, a constraint's side, a decoded part) is packed: all entries in
// one block of their number, with a row index beside them. Readers see both
// through one row view; a change of the rows unpacks first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <type_traits>
#include <vector>

#include "core/term/inline_vec.hpp"
#include "core/term/linear_dyn.hpp"
#include "core/term/small_vec.hpp"
#include "core/variable/vtype.hpp"

namespace mv {

// 12 bytes, no padding after the column (see LinearEntry).
struct __attribute__((packed, aligned(4))) QuadEntry {
    double coef;
    VarId col;
    bool operator==(const QuadEntry&) const = default;
};
static_assert(sizeof(QuadEntry) == 12);

using QuadRowEntries = SmallVec<QuadEntry, 1>;

struct QuadNeighborhood {
    QuadRowEntries entries;
    VarId row = 0;
};

// The rows of a quadratic part; a single row (one product) is kept inline.
using QuadRows = InlineVec<QuadNeighborhood>;

// One row as readers see it; absent rows read as empty.
template <class E>
struct QuadRowOf {
    VarId row;
    std::span<E> entries;
};
using QuadRowView = QuadRowOf<const QuadEntry>;
using QuadRowMut = QuadRowOf<QuadEntry>;

// The packed form: one block holding this header, the row index and the
// entries. A sparse index holds the row ids and their starts (32 bits each).
// A dense one covers the ids lo .. lo + width - 1: a presence bit for each,
// a 32-bit start for each 64 of them and a 16-bit start within those 64 for
// each; it is used when smaller and when every 64 ids hold fewer than 2^16
// entries. Starts have one more place, the end of the last row.
struct PackedQuad {
    uint32_t nrows;
    uint32_t nentries;
    uint32_t lo;     // dense: the first row id
    uint32_t width;  // dense: the ids covered; 0 in the sparse index

    bool dense() const { return width != 0; }
    size_t places() const { return dense() ? width : nrows; }
    static size_t words(size_t width) { return (width + 63) / 64; }
    static size_t index_bytes(size_t nrows, size_t width) {
        if (!width) return nrows * 4 + (nrows + 1) * 4;
        return words(width) * 8 + (width / 64 + 1) * 4 + ((width + 1) * 2 + 3) / 4 * 4;
    }
    const char* index() const { return reinterpret_cast<const char*>(this + 1); }
    const uint64_t* present() const { return reinterpret_cast<const uint64_t*>(index()); }
    const uint32_t* ids() const { return reinterpret_cast<const uint32_t*>(index()); }
    const uint32_t* starts() const { return ids() + nrows; }
    const uint32_t* bases() const { return reinterpret_cast<const uint32_t*>(index() + words(width) * 8); }
    const uint16_t* offsets() const { return reinterpret_cast<const uint16_t*>(bases() + width / 64 + 1); }
    uint32_t start(uint32_t i) const { return dense() ? bases()[i / 64] + offsets()[i] : starts()[i]; }
    QuadEntry* entries() const {
        return reinterpret_cast<QuadEntry*>(const_cast<char*>(index()) + index_bytes(nrows, width));
    }
    size_t bytes() const {
        return sizeof(PackedQuad) + index_bytes(nrows, width) + size_t{nentries} * sizeof(QuadEntry);
    }
    // The place after i that holds a row, or width.
    uint32_t next(uint32_t i) const;

    // A block of n bytes, or null.
    static PackedQuad* allocate(size_t n);
    static void release(PackedQuad* p);
};
static_assert(sizeof(PackedQuad) % 8 == 0);

// Walks the rows of either form in order (E: QuadEntry or const QuadEntry).
template <class E>
class QuadRowIter {
    using Nb = std::conditional_t<std::is_const_v<E>, const QuadNeighborhood, QuadNeighborhood>;

public:
    using value_type = QuadRowOf<E>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    QuadRowIter() = default;
    QuadRowIter(Nb* nb, const PackedQuad* p, uint32_t i) : nb_(nb), p_(p), i_(i) {}
    [[gnu::always_inline]] QuadRowOf<E> operator*() const {
        if (!p_) {
            Nb& r = nb_[i_];
            return {r.row, std::span<E>(r.entries.data(), r.entries.size())};
        }
        VarId row = p_->dense() ? p_->lo + i_ : p_->ids()[i_];
        const uint32_t b = p_->start(i_);
        return {row, std::span<E>(p_->entries() + b, p_->start(i_ + 1) - b)};
    }
    [[gnu::always_inline]] QuadRowIter& operator++() {
        i_ = p_ && p_->dense() ? p_->next(i_) : i_ + 1;
        return *this;
    }
    QuadRowIter operator++(int) {
        QuadRowIter at = *this;
        ++*this;
        return at;
    }
    bool operator==(const QuadRowIter& o) const { return i_ == o.i_; }

private:
    Nb* nb_ = nullptr;
    const PackedQuad* p_ = nullptr;
    uint32_t i_ = 0;
};

template <class E>
class QuadRowRange {
    using Nb = std::conditional_t<std::is_const_v<E>, const QuadNeighborhood, QuadNeighborhood>;

public:
    QuadRowRange(Nb* nb, uint32_t n, const PackedQuad* p) : nb_(nb), n_(n), p_(p) {}
    QuadRowIter<E> begin() const { return {nb_, p_, 0}; }
    QuadRowIter<E> end() const { return {nb_, p_, p_ ? static_cast<uint32_t>(p_->places()) : n_}; }
    size_t size() const { return p_ ? p_->nrows : n_; }
    bool empty() const { return size() == 0; }
    QuadRowOf<E> front() const { return *begin(); }
    QuadRowOf<E> back() const {
        uint32_t last = (p_ ? static_cast<uint32_t>(p_->places()) : n_) - 1;
        return *QuadRowIter<E>(nb_, p_, last);
    }

private:
    Nb* nb_;
    uint32_t n_;
    const PackedQuad* p_;
};

struct QuadraticTerms {
    QuadraticTerms() = default;
    // The part of one product: one row of one entry, inline.
    QuadraticTerms(VarId row, QuadEntry e) { rows_.emplace_back(QuadRowEntries(std::in_place, e), row); }
    QuadraticTerms(const QuadraticTerms& o);
    QuadraticTerms(QuadraticTerms&& o) noexcept : rows_(std::move(o.rows_)), packed_(o.packed_) { o.packed_ = nullptr; }
    QuadraticTerms& operator=(const QuadraticTerms& o);
    QuadraticTerms& operator=(QuadraticTerms&& o) noexcept;
    ~QuadraticTerms() {
        if (packed_) [[unlikely]]
            PackedQuad::release(packed_);
    }

    // The rows in either form, to read.
    QuadRowRange<const QuadEntry> rows() const {
        return {rows_.data(), static_cast<uint32_t>(rows_.size()), packed_};
    }
    // The rows in either form, their coefficients to change in place.
    QuadRowRange<QuadEntry> coefficient_rows() { return {rows_.data(), static_cast<uint32_t>(rows_.size()), packed_}; }
    // The per-row form, unpacked first when packed: for changes of the rows.
    QuadRows& unpacked() {
        if (packed_) [[unlikely]]
            unpack();
        return rows_;
    }
    bool packed() const { return packed_; }
    // The part of one product (one row of one entry), or null; such a part
    // is never packed.
    const QuadNeighborhood* single_product() const {
        return rows_.size() == 1 && rows_.data()->entries.size() == 1 ? rows_.data() : nullptr;
    }
    // A new row after the last one (inline in a part that held none).
    QuadNeighborhood& add_last_row(VarId row) {
        QuadNeighborhood& r = unpacked().emplace_back();
        r.row = row;
        return r;
    }
    // Packs a part of more than one row; left as it is when that fails.
    void pack() noexcept;

    size_t num_entries() const;
    bool has_entries() const;
    // The row, or an empty one (see find_quadratic_row).
    QuadRowView find_row(VarId row) const;

    // An expression holds its quadratic part in a block of its own, and every
    // product built from Python makes and drops one: a few freed blocks are
    // kept per thread for the next.
    static void* operator new(size_t n);
    // Sets up this thread's kept blocks (storage and destructor), which a
    // first use under memory pressure could not.
    static void prepare_thread_blocks();
    static void operator delete(void* p, size_t n) noexcept;
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}

private:
    [[gnu::cold, gnu::noinline]] void unpack();

    QuadRows rows_;
    PackedQuad* packed_ = nullptr;  // the packed form, rows_ then empty
};

// The row, unpacking first; an absent row is inserted empty at its sorted place.
QuadNeighborhood& quadratic_row_entry(QuadraticTerms& q, VarId row);
// The slot of (min(u, v), max(u, v)); row and column are inserted with 0.0 when absent.
CoefRef quadratic_coefficient_entry(QuadraticTerms& q, VarId u, VarId v);
// What undo_quadratic_add needs to take one addition back.
struct QuadAddMark {
    double old;  // the coefficient held before
    VarId row, col;
    bool new_row, new_entry;
};
// quadratic_coefficient_entry(q, u, v) += c, filling m; a failure changes nothing.
void quadratic_add_marked_any(QuadraticTerms& q, VarId u, VarId v, double c, QuadAddMark& m);
// The same, with the common cases inline: the last column of the last row,
// or a new one after it where the row has room (nothing allocated, nothing
// can fail).
[[gnu::always_inline]] inline void quadratic_add_marked(QuadraticTerms& q, VarId u, VarId v, double c,
                                                        QuadAddMark& m) {
    const VarId r = u < v ? u : v, col = u < v ? v : u;
    if (!q.packed() && !q.unpacked().empty()) {
        QuadNeighborhood& nb = q.unpacked().back();
        QuadRowEntries& e = nb.entries;
        if (nb.row == r && !e.empty()) {
            const VarId last = e.back().col;
            if (col == last) {
                m.row = r;
                m.col = col;
                m.new_row = false;
                m.new_entry = false;
                m.old = CoefRef::of(e.back());
                CoefRef::of(e.back()) += c;
                return;
            }
            if (col > last && e.size() < e.capacity()) {
                m.row = r;
                m.col = col;
                m.new_row = false;
                m.new_entry = true;
                e.push_back({0.0 + c, col});
                return;
            }
        }
    }
    quadratic_add_marked_any(q, u, v, c, m);
}
// Takes it back (the last made first); allocates nothing.
void undo_quadratic_add(QuadraticTerms& q, const QuadAddMark& m) noexcept;
// The row, or an empty one.
QuadRowView find_quadratic_row(const QuadraticTerms& q, VarId row);
// The coefficient of (min, max), 0.0 when absent; never inserts.
double quadratic_coefficient(const QuadraticTerms& q, VarId u, VarId v);
// The entry (min, max), or null.
const QuadEntry* find_quadratic_slot(const QuadraticTerms& q, VarId u, VarId v);

// The same rows, empty ones included, with every coefficient's sign flipped.
QuadraticTerms negate_quadratic_terms(QuadraticTerms q);

// Both parts equal as the equality tests compare them: the same number of
// rows and, for every pair stored in either, equal coefficients (absent = 0.0).
bool quadratic_rows_equal(const QuadraticTerms& a, const QuadraticTerms& b);

}  // namespace mv
