/*
 * Stores the upper-triangle entries of a quadratic part, converts them between the per-row and
 * packed forms, and looks up, changes and compares them. pack() moves the rows into one malloc'd
 * block and unpack() rebuilds them; while packed_ is set it owns that block and rows_ stays empty.
 * Lookups go through find_row, which reads either form, while insertions and undo first call
 * unpacked(), so a view or slot taken earlier must not be used after them. The QuadraticTerms
 * objects themselves are recycled through a small per-thread stack, separate from the packed
 * blocks.
 */
#include "core/term/quadratic_dyn.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "utils/errors.hpp"

namespace mv {

namespace {
// First row whose id is not below row, or end(). It is a template so that const and mutable rows
// share one search; the rows must be sorted by id.
template <class Rows>
auto row_lower(Rows& rows, VarId row) {
    return std::lower_bound(rows.begin(), rows.end(), row, [](const QuadNeighborhood& r, VarId x) { return r.row < x; });
}
auto col_lower(std::span<const QuadEntry> v, VarId col) {
    return std::lower_bound(v.begin(), v.end(), col, [](const QuadEntry& e, VarId x) { return e.col < x; });
}

// All entries of one row must equal their counterparts, absent ones reading 0.0.
bool rows_match(std::span<const QuadEntry> a, std::span<const QuadEntry> b) {
    // Merge walk over two column-sorted lists: the smaller column is the one missing from the
    // other side, so it must hold zero. [0.0 at 3, 2.0 at 5] matches [2.0 at 5].
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].col < b[j].col)) {
            // Written as a negated equality so that a NaN counts as a mismatch; -0.0 passes as
            // zero.
            if (!(a[i].coef == 0.0)) return false;
            ++i;
        } else if (i == a.size() || b[j].col < a[i].col) {
            if (!(b[j].coef == 0.0)) return false;
            ++j;
        } else {
            if (!(a[i].coef == b[j].coef)) return false;
            ++i;
            ++j;
        }
    }
    return true;
}

// A byte copy is complete because the block holds no pointers: index and entries are found by
// offsets from the header, and bytes() is computed from its counts.
PackedQuad* copy_packed(const PackedQuad& p) {
    const size_t n = p.bytes();
    void* b = PackedQuad::allocate(n);
    if (!b) err::refuse_allocation(n);
    std::memcpy(b, &p, n);
    return static_cast<PackedQuad*>(b);
}
}  // namespace

PackedQuad* PackedQuad::allocate(size_t n) { return static_cast<PackedQuad*>(std::malloc(n)); }

void PackedQuad::release(PackedQuad* p) { std::free(p); }

// Shifts away the bits below i, then skips a whole word at a time. With width 130 and rows at
// places 0 and 129, next(0) tries 1, 64 and 128, finds bit 1 of the third word and returns 129.
// Bits past width are zero, so the result cannot overshoot.
uint32_t PackedQuad::next(uint32_t i) const {
    const uint64_t* bits = present();
    ++i;
    while (i < width) {
        uint64_t w = bits[i / 64] >> (i % 64);
        if (w) return i + static_cast<uint32_t>(__builtin_ctzll(w));
        i = (i / 64 + 1) * 64;
    }
    return width;
}

QuadraticTerms::QuadraticTerms(const QuadraticTerms& o) : rows_(o.rows_) {
    if (o.packed_) packed_ = copy_packed(*o.packed_);
}

// The copy is completed before anything here is dropped, so a failed allocation leaves this part
// unchanged.
QuadraticTerms& QuadraticTerms::operator=(const QuadraticTerms& o) {
    if (this != &o) *this = QuadraticTerms(o);
    return *this;
}

QuadraticTerms& QuadraticTerms::operator=(QuadraticTerms&& o) noexcept {
    if (this != &o) {
        PackedQuad::release(packed_);
        rows_ = std::move(o.rows_);
        // Ownership of the block passes over; without the null below, both parts would release it.
        packed_ = o.packed_;
        o.packed_ = nullptr;
    }
    return *this;
}

void QuadraticTerms::pack() noexcept {
    if (packed_ || rows_.size() < 2) return;
    size_t entries = 0;
    for (const auto& r : rows_) entries += r.entries.size();
    // Keeps the 32-bit entry counts and starts from overflowing; such a part stays in the per-row
    // form.
    if (entries > UINT32_MAX / 2) return;
    const uint32_t nrows = static_cast<uint32_t>(rows_.size());
    const uint32_t lo = rows_.front().row;
    // Taken in 64 bits, since ids 0 and 2^32 - 1 would give 2^32, which wraps to 0. For 100 rows
    // the sparse index takes 804 bytes: a width of 200 needs 452 and goes dense, a width of 1000
    // needs 2196 and does not.
    const uint64_t width = uint64_t{rows_.back().row} - lo + 1;
    // a dense index when it is smaller and its 16-bit starts hold
    bool dense = width < UINT32_MAX && PackedQuad::index_bytes(nrows, width) <= PackedQuad::index_bytes(nrows, 0);
    // Counts the entries in each group of 64 ids; rows are sorted, so a group never comes back
    // once left. A group of 65535 or more entries forces the sparse index, because its 16-bit
    // offsets count from the group's start.
    if (dense) {
        size_t block = 0, in_block = 0;
        for (const auto& r : rows_) {
            const size_t b = (r.row - lo) / 64;
            if (b != block) block = b, in_block = 0;
            in_block += r.entries.size();
            if (in_block >= 0xffff) dense = false;
        }
    }
    PackedQuad h{nrows, static_cast<uint32_t>(entries), dense ? lo : 0, dense ? static_cast<uint32_t>(width) : 0};
    auto* p = PackedQuad::allocate(h.bytes());
    // rows_ has not been touched yet, so the part simply stays unpacked.
    if (!p) return;
    *p = h;
    QuadEntry* out = p->entries();
    // The presence bits are set with |= below, so they must start from zero.
    std::memset(const_cast<char*>(p->index()), 0, PackedQuad::index_bytes(h.nrows, h.width));
    uint32_t at = 0;
    if (dense) {
        auto* bits = const_cast<uint64_t*>(p->present());
        auto* bases = const_cast<uint32_t*>(p->bases());
        auto* offsets = const_cast<uint16_t*>(p->offsets());
        size_t k = 0;
        // Runs one place past the last id to record where the last row ends. Absent ids get the
        // start of the next row and so read as empty: rows 10 (3 entries) and 12 (2 entries) give
        // starts 0, 3, 3, 5. A group's base must be written before the first offset taken from it.
        for (uint32_t i = 0; i <= h.width; ++i) {
            if (i % 64 == 0) bases[i / 64] = at;
            offsets[i] = static_cast<uint16_t>(at - bases[i / 64]);
            if (i < h.width && k < rows_.size() && rows_[k].row == lo + i) {
                bits[i / 64] |= uint64_t{1} << (i % 64);
                const auto& e = rows_[k++].entries;
                std::memcpy(out + at, e.data(), e.size() * sizeof(QuadEntry));
                at += static_cast<uint32_t>(e.size());
            }
        }
    } else {
        auto* ids = const_cast<uint32_t*>(p->ids());
        auto* starts = const_cast<uint32_t*>(p->starts());
        for (uint32_t k = 0; k < nrows; ++k) {
            ids[k] = rows_[k].row;
            starts[k] = at;
            const auto& e = rows_[k].entries;
            std::memcpy(out + at, e.data(), e.size() * sizeof(QuadEntry));
            at += static_cast<uint32_t>(e.size());
        }
        starts[nrows] = at;
    }
    rows_ = QuadRows();
    packed_ = p;
}

// Needs packed_ to be set. The new rows are built in full before the block is released, so an
// exception on the way leaves the part packed and intact. Spans into the block dangle afterwards.
void QuadraticTerms::unpack() {
    QuadRows out;
    out.reserve(packed_->nrows);
    for (QuadRowView r : rows()) {
        QuadNeighborhood nb;
        nb.row = r.row;
        nb.entries.assign(r.entries.begin(), r.entries.end());
        out.push_back(std::move(nb));
    }
    rows_ = std::move(out);
    PackedQuad::release(packed_);
    packed_ = nullptr;
}

namespace {
// Trivially destroyed, so reaching it needs neither a guard nor a call; the
// blocks are released at the thread's end by FreeBlocksRelease, set up
// (armed) before the first block is kept.
struct FreeBlocks {
    static constexpr size_t kKeep = 16;
    enum : uint8_t { kIdle, kArmed, kReleased };
    void* blocks[kKeep] = {};
    uint32_t n = 0;
    uint8_t state = kIdle;
};
// The initial-exec model places this in the static TLS area, which is limited for libraries loaded
// at run time, so the struct should stay small.
constinit thread_local FreeBlocks free_blocks __attribute__((tls_model("initial-exec")));

struct FreeBlocksRelease {
    ~FreeBlocksRelease() {
        FreeBlocks& f = free_blocks;
        while (f.n) ::operator delete(f.blocks[--f.n]);
        f.state = FreeBlocks::kReleased;  // blocks freed later in this thread's end are not kept
    }
};
thread_local FreeBlocksRelease free_blocks_release;

[[gnu::noinline, gnu::cold]] void arm_free_blocks() {
    // Taking the address makes this thread register the object's destructor; volatile keeps the
    // otherwise unused access from being removed.
    [[maybe_unused]] void* volatile p = &free_blocks_release;
    free_blocks.state = FreeBlocks::kArmed;
}
}  // namespace

void QuadraticTerms::prepare_thread_blocks() {
    // Does nothing once armed, and does not arm again after the thread's blocks were released.
    if (free_blocks.state == FreeBlocks::kIdle) arm_free_blocks();
}

void* QuadraticTerms::operator new(size_t n) {
    FreeBlocks& f = free_blocks;
    // Only blocks of exactly this size are exchanged, so a request of another size goes to the
    // global operator. The block freed last is handed out first.
    if (n == sizeof(QuadraticTerms) && f.n) return f.blocks[--f.n];
    return ::operator new(n);
}

void QuadraticTerms::operator delete(void* p, size_t n) noexcept {
    FreeBlocks& f = free_blocks;
    if (n == sizeof(QuadraticTerms) && f.n < FreeBlocks::kKeep) [[likely]] {
        // The release must be armed before the first block is kept, or the kept blocks would leak
        // at the thread's end.
        if (f.state != FreeBlocks::kArmed) [[unlikely]] {
            if (f.state == FreeBlocks::kReleased) {
                ::operator delete(p);
                return;
            }
            arm_free_blocks();
        }
        f.blocks[f.n++] = p;
        return;
    }
    ::operator delete(p);
}

size_t QuadraticTerms::num_entries() const {
    if (packed_) return packed_->nentries;
    size_t n = 0;
    for (const auto& r : rows_) n += r.entries.size();
    return n;
}

// Counting rows would not do, since a row may be present with no entries.
bool QuadraticTerms::has_entries() const {
    if (packed_) return packed_->nentries != 0;
    for (const auto& r : rows_)
        if (!r.entries.empty()) return true;
    return false;
}

QuadNeighborhood& quadratic_row_entry(QuadraticTerms& q, VarId row) {
    auto& rows = q.unpacked();
    if (rows.empty() || row > rows.back().row) {
        rows.push_back(QuadNeighborhood{{}, row});
        return rows.back();
    }
    if (rows.back().row == row) return rows.back();
    // The last row's id is greater than row here, so the search cannot return end() and the result
    // can be read unchecked.
    auto it = row_lower(rows, row);
    if (it->row == row) return *it;
    return *rows.insert(it, QuadNeighborhood{{}, row});
}

// The returned slot is a bare pointer into the row's entries, so it holds only until the next
// insertion, erasure or change of form.
CoefRef quadratic_coefficient_entry(QuadraticTerms& q, VarId u, VarId v) {
    VarId r = std::min(u, v), c = std::max(u, v);
    auto& e = quadratic_row_entry(q, r).entries;
    if (e.empty() || c > e.back().col) {
        e.push_back({0.0, c});
        return CoefRef::of(e.back());
    }
    if (e.back().col == c) return CoefRef::of(e.back());
    auto it = std::lower_bound(e.begin(), e.end(), c, [](const QuadEntry& x, VarId y) { return x.col < y; });
    if (it->col == c) return CoefRef::of(*it);
    return CoefRef::of(*e.insert(it, QuadEntry{0.0, c}));
}

// Finds or inserts the row, then the column, trying the last one before a binary search in both
// cases. The mark records which of the two were new, so that the undo removes just those.
void quadratic_add_marked_any(QuadraticTerms& q, VarId u, VarId v, double c, QuadAddMark& m) {
    const VarId r = std::min(u, v), col = std::max(u, v);
    m.row = r;
    m.col = col;
    auto& rows = q.unpacked();
    QuadNeighborhood* nb;
    m.new_row = false;
    if (rows.empty() || r > rows.back().row) {
        rows.push_back(QuadNeighborhood{{}, r});
        nb = &rows.back();
        m.new_row = true;
    } else if (rows.back().row == r) {
        nb = &rows.back();
    } else {
        auto it = row_lower(rows, r);
        if (it->row == r) {
            nb = &*it;
        } else {
            nb = &*rows.insert(it, QuadNeighborhood{{}, r});
            m.new_row = true;
        }
    }
    auto& e = nb->entries;
    QuadEntry* it;
    if (e.empty() || col > e.back().col) {
        it = e.end();
    } else if (e.back().col == col) {
        it = &e.back();
    } else {
        it = std::lower_bound(e.begin(), e.end(), col, [](const QuadEntry& x, VarId y) { return x.col < y; });
    }
    // The end test comes first, as there is no entry to read there. A new row is empty, so new_row
    // implies new_entry.
    m.new_entry = it == e.end() || it->col != col;
    if (!m.new_entry) {
        // Set only for an entry that already existed, the one case in which undo_quadratic_add
        // reads it.
        m.old = it->coef;
        CoefRef::of(*it) += c;
        return;
    }
    try {
        if (it == e.end()) {
            // Starting from 0.0 and then adding turns a c of -0.0 into 0.0, the same result as the
            // inline path's 0.0 + c.
            e.push_back({0.0, col});
            CoefRef::of(e.back()) += c;
        } else {
            CoefRef::of(*e.insert(it, QuadEntry{0.0, col})) += c;
        }
    } catch (...) {
        // The entry could not be stored, so a row inserted just above is taken out again instead
        // of staying behind empty.
        if (m.new_row) rows.erase(row_lower(rows, r));
        throw;
    }
}

void undo_quadratic_add(QuadraticTerms& q, const QuadAddMark& m) noexcept {
    auto& rows = q.unpacked();  // unpacked by the addition already
    // Neither search is checked for a miss: the marked row and column must still be present, which
    // holds when additions are undone in reverse order.
    auto rit = row_lower(rows, m.row);
    auto& e = rit->entries;
    auto it = std::lower_bound(e.begin(), e.end(), m.col, [](const QuadEntry& x, VarId y) { return x.col < y; });
    if (!m.new_entry) {
        // Restores the saved value, as subtracting c could round: 1.0 + 1e16 gives 1e16, and
        // taking 1e16 off again would leave 0.0.
        CoefRef::of(*it) = m.old;
        return;
    }
    e.erase(it);
    if (m.new_row) rows.erase(rit);
}

// The view borrows this part's storage and carries the requested id even when the row is absent.
QuadRowView QuadraticTerms::find_row(VarId row) const {
    if (!packed_) {
        auto it = row_lower(rows_, row);
        if (it == rows_.end() || it->row != row) return {row, {}};
        return {row, std::span<const QuadEntry>(it->entries.data(), it->entries.size())};
    }
    const PackedQuad& p = *packed_;
    uint32_t i;
    if (p.dense()) {
        // The lower bound is tested first because the unsigned subtraction would wrap. An id
        // inside the range without a row needs no presence test: its start equals the next one,
        // giving an empty span.
        if (row < p.lo || row - p.lo >= p.width) return {row, {}};
        i = row - p.lo;
    } else {
        const uint32_t* ids = p.ids();
        const uint32_t* it = std::lower_bound(ids, ids + p.nrows, row);
        if (it == ids + p.nrows || *it != row) return {row, {}};
        i = static_cast<uint32_t>(it - ids);
    }
    const uint32_t b = p.start(i);
    return {row, std::span<const QuadEntry>(p.entries() + b, p.start(i + 1) - b)};
}

QuadRowView find_quadratic_row(const QuadraticTerms& q, VarId row) { return q.find_row(row); }

// Null means no entry is stored, which differs from a stored 0.0; quadratic_coefficient reads both
// as 0.0.
const QuadEntry* find_quadratic_slot(const QuadraticTerms& q, VarId u, VarId v) {
    VarId r = std::min(u, v), c = std::max(u, v);
    const auto e = find_quadratic_row(q, r).entries;
    auto it = col_lower(e, c);
    if (it == e.end() || it->col != c) return nullptr;
    return &*it;
}

double quadratic_coefficient(const QuadraticTerms& q, VarId u, VarId v) {
    const QuadEntry* p = find_quadratic_slot(q, u, v);
    return p ? p->coef : 0.0;
}

QuadraticTerms negate_quadratic_terms(QuadraticTerms q) {
    // Signs change in place in whichever form q has, so a packed part comes back packed; q is the
    // caller's copy or moved value.
    for (QuadRowMut r : q.coefficient_rows())
        for (auto& e : r.entries) e.coef = -e.coef;
    return q;
}

bool quadratic_rows_equal(const QuadraticTerms& a, const QuadraticTerms& b) {
    auto ra = a.rows(), rb = b.rows();
    // Stored rows are counted even when empty or all zero, so an extra zero row makes the parts
    // unequal. With equal counts the ids may still differ: a lone 0.0 in row 1 equals a lone 0.0
    // in row 2.
    if (ra.size() != rb.size()) return false;
    auto i = ra.begin(), j = rb.begin();
    const auto ie = ra.end(), je = rb.end();
    while (i != ie || j != je) {
        // Same merge as rows_match, one level up: a row found on one side only is compared with an
        // empty one. The end tests guard each dereference.
        if (j == je || (i != ie && (*i).row < (*j).row)) {
            if (!rows_match((*i).entries, {})) return false;
            ++i;
        } else if (i == ie || (*j).row < (*i).row) {
            if (!rows_match({}, (*j).entries)) return false;
            ++j;
        } else {
            if (!rows_match((*i).entries, (*j).entries)) return false;
            ++i;
            ++j;
        }
    }
    return true;
}

}  // namespace mv
