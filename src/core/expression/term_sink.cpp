/*
 * Contributions to an expression's linear and quadratic parts collect in lin_ and quad_, and a
 * flush merges them into the target's sorted entries. Products are first reduced by variable type;
 * constants and products of three or more ids skip the buffers and go straight into the target. A
 * merging flush sorts a buffer stably, then appends past the end, updates up to 32 ids or rows in
 * place, or rebuilds the list. flush keeps no record of its changes, while the strong forms log
 * them and put the linear and quadratic parts back when a step throws. The sparse form adds a
 * small buffer item by item and leaves the rest to the strong merge.
 */
#include "core/expression/term_sink.hpp"

#include <algorithm>

#include "core/term/quadratic_dyn.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

// a + b, a's NaN kept when both are NaN, as a slot's `+=` keeps it: the
// compiler may swap the operands of a plain sum (x86 keeps the first's NaN).
[[gnu::always_inline]] inline double add_into(double a, double b) {
#if defined(__x86_64__)
    asm("addsd %1, %0" : "+x"(a) : "x"(b));
    return a;
#else
    return a + b;
#endif
}

// Stable LSD radix sort on an unsigned key of up to `passes` 11-bit digits.
// Digits that are equal in every element are skipped.
template <class Vec, class KeyFn>
void radix_sort(Vec& a, int passes, KeyFn key) {
    using T = typename Vec::value_type;
    const size_t n = a.size();
    // Short inputs skip the histograms, which cost 2048 counters per pass. Both branches must be
    // stable: contributions to one id are summed in arrival order, and a floating-point sum
    // depends on that order.
    if (n < 256) {
        std::stable_sort(a.begin(), a.end(), [&](const T& x, const T& y) { return key(x) < key(y); });
        return;
    }
    constexpr int kBits = 11;
    constexpr size_t kRadix = size_t{1} << kBits;
    // One read of the data fills the histograms of every pass, since reordering the elements does
    // not change how often a digit occurs. Three passes cover 33 bits, enough for a 32-bit id; six
    // cover a 64-bit key.
    std::vector<size_t> hist(static_cast<size_t>(passes) * kRadix, 0);
    for (const T& x : a) {
        uint64_t k = key(x);
        for (int p = 0; p < passes; ++p) ++hist[static_cast<size_t>(p) * kRadix + ((k >> (p * kBits)) & (kRadix - 1))];
    }
    std::vector<T> tmp(n);
    T* src = a.data();
    T* dst = tmp.data();
    for (int p = 0; p < passes; ++p) {
        size_t* h = &hist[static_cast<size_t>(p) * kRadix];
        // The first non-empty bucket settles it: if it holds all n elements, the digit is constant
        // and the pass would move nothing. With ids below 2048, passes 1 and 2 are skipped this
        // way.
        bool trivial = false;
        for (size_t b = 0; b < kRadix; ++b) {
            if (h[b] == 0) continue;
            trivial = h[b] == n;
            break;
        }
        if (trivial) continue;
        // Turns counts into start positions: counts 3, 0, 2 become 0, 3, 3. Each h[d] then
        // advances as its bucket fills.
        size_t sum = 0;
        for (size_t b = 0; b < kRadix; ++b) {
            size_t c = h[b];
            h[b] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) {
            uint64_t d = (key(src[i]) >> (p * kBits)) & (kRadix - 1);
            dst[h[d]++] = src[i];
        }
        std::swap(src, dst);
    }
    // After an odd number of executed passes the sorted data sits in tmp and has to be copied
    // back.
    if (src != a.data()) std::copy(src, src + n, a.data());
}

// A key holds the row in its upper 32 bits and the column in its lower 32, so ordering by key
// orders by row, then by column.
VarId row_of(uint64_t key) { return static_cast<VarId>(key >> 32); }
VarId col_of(uint64_t key) { return static_cast<VarId>(key & 0xffffffffu); }

// Number of distinct values of proj over a sorted range, stopping at limit.
template <class It, class Proj>
size_t count_groups(It b, It e, Proj proj, size_t limit) {
    // Counting ends at limit + 1, which callers read as "more than limit": 20 distinct columns
    // with limit 8 give 9. With SIZE_MAX the count is exact.
    size_t g = 0;
    for (It i = b; i != e && g <= limit;) {
        auto v = proj(*i);
        ++g;
        while (i != e && proj(*i) == v) ++i;
    }
    return g;
}

// The linear entries v with the sink's sorted terms lin merged in, as a new vector.
template <class Entries, class Terms>
LinearEntries::Vec merged_linear(const Entries& v, const Terms& lin) {
    // A two-way merge that leaves v untouched, so a failed allocation costs the target nothing.
    // Entries {1: 2.0, 4: 1.0} with terms {4: 0.5, 4: 0.25, 6: 3.0} give {1: 2.0, 4: 1.75, 6:
    // 3.0}. A sum that cancels to 0.0 keeps its entry.
    LinearEntries::Vec out;
    out.reserve(v.size() + lin.size());
    size_t k = 0;
    for (size_t i = 0; i < lin.size();) {
        VarId id = lin[i].id;
        while (k < v.size() && v[k].id < id) out.push_back(v[k++]);
        double s = 0.0;
        if (k < v.size() && v[k].id == id) s = v[k++].coef;
        for (; i < lin.size() && lin[i].id == id; ++i) s += lin[i].c;
        out.push_back({s, id});
    }
    while (k < v.size()) out.push_back(v[k++]);
    return out;
}

// The entries of a row with the sink's sorted columns [b, e) merged in, as a new vector.
QuadRowEntries merged_columns(const QuadRowEntries& entries, const TermSink::Quad* b, const TermSink::Quad* e) {
    // The same merge as merged_linear, on columns. Only the column half of the key is compared, so
    // [b, e) must belong to a single row.
    QuadRowEntries out;
    out.reserve(entries.size() + static_cast<size_t>(e - b));
    size_t k = 0;
    for (const auto* i = b; i != e;) {
        VarId c = col_of(i->key);
        while (k < entries.size() && entries[k].col < c) out.push_back(entries[k++]);
        double s = 0.0;
        if (k < entries.size() && entries[k].col == c) s = entries[k++].coef;
        for (; i != e && col_of(i->key) == c; ++i) s += i->c;
        out.push_back({s, c});
    }
    while (k < entries.size()) out.push_back(entries[k++]);
    return out;
}

// Adds the column contributions [b, e) of one row (sorted by column) into entries.
void merge_columns(QuadRowEntries& entries, const TermSink::Quad* b, const TermSink::Quad* e) {
    // The range must not be empty, as b is read at once. When its smallest column lies past the
    // last stored one, everything can be appended without a search.
    if (entries.empty() || col_of(b->key) > entries.back().col) {
        for (const auto* i = b; i != e; ++i) {
            VarId c = col_of(i->key);
            if (entries.empty() || entries.back().col != c) entries.push_back({0.0, c});
            entries.back().coef += i->c;
        }
        return;
    }
    // Each insertion shifts the entries behind it, so the in-place form is kept to 8 distinct
    // columns; beyond that one rebuild handles them all.
    size_t groups = count_groups(b, e, [](const TermSink::Quad& q) { return col_of(q.key); }, 8);
    if (groups <= 8) {
        for (const auto* i = b; i != e;) {
            VarId c = col_of(i->key);
            auto it = std::lower_bound(entries.begin(), entries.end(), c,
                                       [](const QuadEntry& x, VarId y) { return x.col < y; });
            // The insertion may move the storage, so the iterator is taken anew from insert. It
            // then stays valid for the whole run of equal columns.
            if (it == entries.end() || it->col != c) it = entries.insert(it, QuadEntry{0.0, c});
            for (; i != e && col_of(i->key) == c; ++i) it->coef += i->c;
        }
        return;
    }
    entries = merged_columns(entries, b, e);
}

// Expects a non-empty run of contributions that share one row; the row id is read from the first.
// With no entries yet, merge_columns takes its append path.
QuadNeighborhood new_row(const TermSink::Quad* b, const TermSink::Quad* e) {
    QuadNeighborhood r;
    r.row = row_of(b->key);
    merge_columns(r.entries, b, e);
    return r;
}

// The first entry whose column is not below c, or the end. The caller has to compare the column to
// tell a hit from an insertion point.
QuadEntry* col_lower(QuadRowEntries& e, VarId c) {
    return std::lower_bound(e.begin(), e.end(), c, [](const QuadEntry& x, VarId y) { return x.col < y; });
}

// Null when the row is absent. The pointer refers into rows, so it must be looked up again after a
// row is inserted or erased.
QuadNeighborhood* find_row(QuadRows& rows, VarId r) {
    auto it = std::lower_bound(rows.begin(), rows.end(), r, [](const QuadNeighborhood& x, VarId y) { return x.row < y; });
    return it != rows.end() && it->row == r ? &*it : nullptr;
}

// How to take back one row's merge: entries appended after `size`, up to 8
// slots added to (`fresh` ones inserted), or the entries replaced by `old`.
struct RowUndo {
    // kNewRow means the whole row goes, which the caller does by dropping it from the row list;
    // kNone means nothing has been changed yet. undo leaves the entries alone for both.
    static constexpr uint8_t kNewRow = 0, kAppended = 1, kSlots = 2, kReplaced = 3, kNone = 4;
    struct Slot {
        double old;
        VarId col;
        bool fresh;
    };
    VarId row = 0;
    uint8_t kind = kNewRow;
    uint8_t n = 0;
    size_t size = 0;
    size_t pos = 0;  // the row's place in a rebuilt row list
    // The size matches the limit of 8 groups in merge_columns_logged; the two have to change
    // together.
    Slot slots[8];
    QuadRowEntries old;

    void undo(QuadRowEntries& e) noexcept {
        switch (kind) {
            case kAppended:
                while (e.size() > size) e.pop_back();
                break;
            case kSlots:
                // Old values are written back instead of subtracting what was added, because
                // rounding could leave a different coefficient. n counts down to zero, so a second
                // undo of the same record does nothing.
                while (n) {
                    const Slot& s = slots[--n];
                    QuadEntry* it = col_lower(e, s.col);
                    if (s.fresh)
                        e.erase(it);
                    else
                        CoefRef::of(*it) = s.old;
                }
                break;
            case kReplaced:
                e = std::move(old);
                break;
            default:
                break;
        }
    }
};

// merge_columns, each step recorded in u: a failure leaves entries as they were.
void merge_columns_logged(QuadRowEntries& entries, const TermSink::Quad* b, const TermSink::Quad* e, RowUndo& u) {
    if (entries.empty() || col_of(b->key) > entries.back().col) {
        u.kind = RowUndo::kAppended;
        u.size = entries.size();
        try {
            for (const auto* i = b; i != e; ++i) {
                VarId c = col_of(i->key);
                // Comparing with the recorded size makes the first contribution open a new entry;
                // later ones with the same column add to it.
                if (entries.size() == u.size || entries.back().col != c) entries.push_back({0.0, c});
                entries.back().coef += i->c;
            }
        } catch (...) {
            u.undo(entries);
            throw;
        }
        return;
    }
    size_t groups = count_groups(b, e, [](const TermSink::Quad& q) { return col_of(q.key); }, 8);
    if (groups <= 8) {
        u.kind = RowUndo::kSlots;
        u.n = 0;
        try {
            for (const auto* i = b; i != e;) {
                VarId c = col_of(i->key);
                QuadEntry* it = col_lower(entries, c);
                const bool fresh = it == entries.end() || it->col != c;
                const double old = fresh ? 0.0 : it->coef;
                if (fresh) it = entries.insert(it, QuadEntry{0.0, c});
                // Recorded only once the insertion has succeeded. If insert throws, this column
                // has no slot and just the earlier ones are taken back.
                u.slots[u.n++] = {old, c, fresh};
                for (; i != e && col_of(i->key) == c; ++i) it->coef += i->c;
            }
        } catch (...) {
            u.undo(entries);
            throw;
        }
        return;
    }
    // The merged row is complete before u or entries change. If building it throws, u.kind still
    // holds the caller's kNone and there is nothing to undo.
    QuadRowEntries out = merged_columns(entries, b, e);
    u.kind = RowUndo::kReplaced;
    u.old = std::move(entries);
    entries = std::move(out);
}

// How to take back the linear half of a flush.
struct LinearUndo {
    static constexpr uint8_t kNone = 0, kAppended = 1, kSlots = 2, kReplaced = 3;
    struct Slot {
        double old;
        VarId id;
        bool fresh;
    };
    uint8_t kind = kNone;
    uint8_t n = 0;
    // Restored by undo for every kind, so the flush must store the current value here before it
    // changes anything.
    int64_t largest = -1;
    size_t size = 0;
    // The slot form runs for at most 32 distinct ids and uses one slot for each, however many
    // contributions an id has.
    Slot slots[33];
    LinearEntries::Vec old;

    void undo(LinearTerms& L) noexcept {
        auto& v = L.entries.settled();  // settled by the flush: allocates nothing
        switch (kind) {
            case kAppended:
                while (v.size() > size) v.pop_back();
                break;
            case kSlots:
                while (n) {
                    const Slot& s = slots[--n];
                    auto it = std::lower_bound(v.begin(), v.end(), s.id,
                                               [](const LinearEntry& x, VarId y) { return x.id < y; });
                    if (s.fresh)
                        v.erase(it);
                    else
                        CoefRef::of(*it) = s.old;
                }
                break;
            case kReplaced:
                L.entries = std::move(old);
                break;
            default:
                break;
        }
        L.largest = largest;
    }
};

}  // namespace

// Leaves in out the sorted ids of the reduced product. A repeated binary id counts once, since x *
// x = x; a spin id stays only for an odd count, since s * s = 1; other types keep every copy. So
// {3, 1, 3} becomes {1, 3} for a binary 3, {1} for a spin 3 and {1, 3, 3} otherwise. The result
// can be empty, and ids must not view out itself.
void reduce_ids(const SharedEnvironment& env, std::span<const VarId> ids, std::vector<VarId>& out) {
    out.assign(ids.begin(), ids.end());
    // An insertion sort serves the short keys; equal ids need no particular order among
    // themselves.
    if (out.size() <= 8) {
        for (size_t i = 1; i < out.size(); ++i)
            for (size_t j = i; j > 0 && out[j - 1] > out[j]; --j) std::swap(out[j - 1], out[j]);
    } else {
        std::sort(out.begin(), out.end());
    }
    // The compaction works in place: w does not pass i, because a group writes back at most as
    // many ids as it had, so no unread id is overwritten.
    size_t n = out.size(), w = 0;
    for (size_t i = 0; i < n;) {
        VarId id = out[i];
        size_t j = i;
        while (j < n && out[j] == id) ++j;
        size_t cnt = j - i;
        if (cnt == 1) {
            out[w++] = id;
        } else {
            // The variable type is looked up only for ids that repeat; a product of distinct ids
            // needs no lookup.
            Vtype t = vtype_of(env, id);
            if (t == Vtype::Binary) {
                out[w++] = id;
            } else if (t == Vtype::Spin) {
                if (cnt & 1) out[w++] = id;
            } else {
                for (size_t k = 0; k < cnt; ++k) out[w++] = id;
            }
        }
        i = j;
    }
    out.resize(w);
}

void TermSink::grow_linear() { lin_.reserve(lin_.capacity() * 2); }

// Both variables are marked and the quadratic part is created before any early return, so a zero
// coefficient or a reduced square still has these effects. The linear share of a reduced square
// goes to the linear buffer through the lambda.
void TermSink::quadratic_term(VarId u, VarId v, double c) {
    mark_variable_active(e_, u);
    mark_variable_active(e_, v);
    if (!e_.quadratic) e_.quadratic.emplace();
    if (reduce_square(e_, u, v, c, [&](double k) { linear(u, k); })) return;
    if (c == 0.0) return;
    // Ordering the pair makes (7, 3) and (3, 7) the same term, row 3 and column 7. NaN passes the
    // zero test above and is kept.
    quadratic_slot(std::min(u, v), std::max(u, v), c);
}

// Activity and the higher-order part follow the ids as given, even those that cancel in the
// reduction. The part must exist before reduced_product, whose last case dereferences it.
void TermSink::higher_order_term(std::span<const VarId> ids, double c) {
    mark_variables_active(e_, ids);
    if (!e_.higher_order) e_.higher_order.emplace();
    reduced_product(ids, c);
}

// The number of ids left picks the destination. For a spin 2, ids {2, 2, 5} with 3.0 reduce to {5}
// and add 3.0 to the linear term of 5; ids {2, 2} add it to the offset.
void TermSink::reduced_product(std::span<const VarId> ids, double c) {
    reduce_ids(e_.env, ids, scratch_);
    switch (scratch_.size()) {
        case 0:
            e_.offset += c;
            break;
        case 1:
            if (c != 0.0) linear(scratch_[0], c);
            break;
        case 2:
            quadratic_term(scratch_[0], scratch_[1], c);
            break;
        default:
            e_.higher_order->entry(scratch_) += c;
    }
}

// Meant for targets that need not be restored after a failure; the two halves are merged one after
// the other, each clearing its buffer when done.
void TermSink::flush() {
    if (!lin_.empty()) {
        if (!lin_sorted_) radix_sort(lin_, 3, [](const Lin& x) -> uint64_t { return x.id; });
        LinearTerms& L = e_.linear;
        auto& v = L.entries;
        VarId last = lin_.back().id;
        if (v.empty() || lin_.front().id > v.back().id) {
            // written in the room reserved: an id's first contribution is
            // added to 0.0, as to an inserted slot
            auto& s = v.settled();
            const size_t base = s.size();
            s.reserve(base + lin_.size());
            // The pointer is taken after reserve, which may move the storage. The new entries lie
            // past the current size until resize_for_overwrite takes them in.
            LinearEntry* out = s.data();
            size_t n = base;
            for (const Lin& x : lin_) {
                // Adding to 0.0 is not idle: it turns a first contribution of -0.0 into 0.0, just
                // as adding to a fresh slot does.
                if (n == base || out[n - 1].id != x.id)
                    out[n++] = LinearEntry{0.0 + x.c, x.id};
                else
                    out[n - 1].coef = add_into(out[n - 1].coef, x.c);
            }
            s.resize_for_overwrite(n);
            L.largest = last;
        } else if (count_groups(lin_.begin(), lin_.end(), [](const Lin& x) { return x.id; }, 32) <= 32) {
            for (size_t i = 0; i < lin_.size();) {
                VarId id = lin_[i].id;
                CoefRef s = linear_coefficient_entry(L, id);
                for (; i < lin_.size() && lin_[i].id == id; ++i) s += lin_[i].c;
            }
        } else {
            // Must be read before v is replaced, as v.back() is then the merged last entry and the
            // test would be false.
            bool past_end = last > v.back().id;
            LinearEntries::Vec out = merged_linear(v, lin_);
            v = std::move(out);
            if (past_end) L.largest = last;
        }
        lin_.clear();
        lin_sorted_ = true;
    }
    if (!quad_.empty()) {
        if (!quad_sorted_) radix_sort(quad_, 6, [](const Quad& x) { return x.key; });
        // quadratic_term creates the part before it buffers anything, so a missing part here means
        // that it was removed before the flush.
        if (!e_.quadratic) panic("quadratic contributions without a quadratic part");
        auto& rows = e_.quadratic->unpacked();
        const Quad* b = quad_.data();
        const Quad* end = b + quad_.size();
        // The end of the run that shares i's row. Every form below handles one such run at a time.
        auto next_row = [&](const Quad* i) {
            VarId r = row_of(i->key);
            while (i != end && row_of(i->key) == r) ++i;
            return i;
        };
        if (rows.empty() || row_of(b->key) > rows.back().row) {
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                rows.push_back(new_row(i, j));
                i = j;
            }
        } else if (count_groups(quad_.begin(), quad_.end(), [](const Quad& q) { return row_of(q.key); }, 32) <= 32) {
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                merge_columns(quadratic_row_entry(*e_.quadratic, row_of(i->key)).entries, i, j);
                i = j;
            }
        } else {
            // Rows are moved, not copied, so untouched rows keep their entry storage. rows holds
            // moved-from elements until out replaces it.
            QuadRows out;
            out.reserve(rows.size() + 64);
            size_t k = 0;
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                VarId r = row_of(i->key);
                while (k < rows.size() && rows[k].row < r) out.push_back(std::move(rows[k++]));
                if (k < rows.size() && rows[k].row == r) {
                    out.push_back(std::move(rows[k++]));
                    merge_columns(out.back().entries, i, j);
                } else {
                    out.push_back(new_row(i, j));
                }
                i = j;
            }
            while (k < rows.size()) out.push_back(std::move(rows[k++]));
            rows = std::move(out);
        }
        quad_.clear();
        quad_sorted_ = true;
    }
}

// Either both halves are merged or the linear and quadratic parts are as before. The linear half
// goes first and its log stays alive until the quadratic half has succeeded.
void TermSink::flush_strong() {
    LinearUndo lu;
    LinearTerms& L = e_.linear;
    lu.largest = L.largest;
    if (!lin_.empty()) {
        if (!lin_sorted_) radix_sort(lin_, 3, [](const Lin& x) -> uint64_t { return x.id; });
        auto& v = L.entries;
        VarId last = lin_.back().id;
        if (v.empty() || lin_.front().id > v.back().id) {
            // Room for the largest possible number of new entries is made before the first change,
            // which is why this branch has no try of its own.
            v.reserve(v.size() + lin_.size());
            size_t base = v.size();
            lu.kind = LinearUndo::kAppended;
            lu.size = base;
            for (const Lin& x : lin_) {
                if (v.size() == base || v.back().id != x.id) v.push_back({0.0, x.id});
                v.back().coef += x.c;
            }
            L.largest = last;
        } else if (count_groups(lin_.begin(), lin_.end(), [](const Lin& x) { return x.id; }, 32) <= 32) {
            lu.kind = LinearUndo::kSlots;
            try {
                for (size_t i = 0; i < lin_.size();) {
                    VarId id = lin_[i].id;
                    // Looked up before linear_coefficient_entry, which creates a missing entry;
                    // afterwards a new slot could not be told from one that already held 0.0.
                    const int64_t p = linear_position(L, id);
                    const double old = p < 0 ? 0.0 : v[static_cast<size_t>(p)].coef;
                    CoefRef s = linear_coefficient_entry(L, id);
                    lu.slots[lu.n++] = {old, id, p < 0};
                    for (; i < lin_.size() && lin_[i].id == id; ++i) s += lin_[i].c;
                }
            } catch (...) {
                lu.undo(L);
                throw;
            }
        } else {
            bool past_end = last > v.back().id;
            LinearEntries::Vec out = merged_linear(v, lin_);
            lu.kind = LinearUndo::kReplaced;
            // The old entries are moved into the log only after the merged vector is complete, so
            // a failure in merged_linear leaves them in place.
            lu.old = std::move(v.settled());
            v = std::move(out);
            if (past_end) L.largest = last;
        }
    }
    try {
        // flush_quadratic_strong restores its own half when it throws, so just the linear half has
        // to be undone here.
        flush_quadratic_strong();
    } catch (...) {
        lu.undo(L);
        throw;
    }
    lin_.clear();
    lin_sorted_ = true;
}

void TermSink::flush_strong_sparse() {
    LinearTerms& L = e_.linear;
    // in place below one contribution per this many entries or rows
    constexpr size_t kSparse = 16;
    // Three contributions against 100 held entries go in directly (48 < 100); seven are merged
    // (112). Each half is judged on its own.
    const bool lin_direct = !lin_.empty() && lin_.size() * kSparse < L.entries.held_size();
    const bool quad_direct = !quad_.empty() && e_.quadratic && quad_.size() * kSparse < e_.quadratic->rows().size();
    if (!lin_direct && !quad_direct) return flush_strong();
    const int64_t largest = L.largest;
    std::vector<LinearEntries::AddMark> lm;
    std::vector<QuadAddMark> qm;
    // Both mark lists get their full room before the first addition, so that recording a mark
    // cannot fail halfway.
    if (lin_direct) {
        lm.reserve(lin_.size());
        L.entries.prepare_adds(lin_.size());  // settles the tail when it must (values kept)
    }
    if (quad_direct) qm.reserve(quad_.size());
    // Runs backwards through the marks: when one id was added to twice, the older mark is applied
    // last and brings back the value from before both.
    auto undo_direct = [&]() noexcept {
        while (!qm.empty()) {
            undo_quadratic_add(*e_.quadratic, qm.back());
            qm.pop_back();
        }
        while (!lm.empty()) {
            L.entries.undo_add(lm.back());
            lm.pop_back();
        }
        L.largest = largest;
    };
    try {
        if (lin_direct) {
            // No sort is needed, as each addition finds its own place; contributions to one id are
            // still added in arrival order.
            for (const Lin& x : lin_) {
                lm.emplace_back();
                bool above;
                try {
                    above = L.entries.add_marked(x.id, x.c, lm.back());
                } catch (...) {
                    lm.pop_back();  // a failed addition changes nothing
                    throw;
                }
                if (above) L.largest = x.id;
            }
            lin_.clear();
            lin_sorted_ = true;
        }
        if (quad_direct) {
            for (const Quad& q : quad_) {
                qm.emplace_back();
                try {
                    quadratic_add_marked(*e_.quadratic, row_of(q.key), col_of(q.key), q.c, qm.back());
                } catch (...) {
                    qm.pop_back();
                    throw;
                }
            }
            quad_.clear();
            quad_sorted_ = true;
        }
        // A half done directly has an empty buffer by now, so this merges only what is left. If
        // nothing is, flush_quadratic_strong returns at once.
        if (!lin_.empty()) flush_strong();  // the merged half: strong on its own
        else flush_quadratic_strong();
    } catch (...) {
        undo_direct();
        throw;
    }
}

// On a throw the rows are as they were and quad_ still holds its contributions, since it is
// cleared only at the end.
void TermSink::flush_quadratic_strong() {
    if (quad_.empty()) return;
    if (!quad_sorted_) radix_sort(quad_, 6, [](const Quad& x) { return x.key; });
    if (!e_.quadratic) panic("quadratic contributions without a quadratic part");
    auto& rows = e_.quadratic->unpacked();
    const Quad* b = quad_.data();
    const Quad* end = b + quad_.size();
    auto next_row = [&](const Quad* i) {
        VarId r = row_of(i->key);
        while (i != end && row_of(i->key) == r) ++i;
        return i;
    };
    const size_t base = rows.size();
    if (rows.empty() || row_of(b->key) > rows.back().row) {
        try {
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                rows.push_back(new_row(i, j));
                i = j;
            }
        } catch (...) {
            while (rows.size() > base) rows.pop_back();
            throw;
        }
    } else if (size_t groups = count_groups(quad_.begin(), quad_.end(), [](const Quad& q) { return row_of(q.key); }, 32);
               groups <= 32) {
        std::vector<RowUndo> log;
        // Reserving one record per row keeps emplace_back from failing and keeps the reference u
        // valid.
        log.reserve(groups);
        try {
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                VarId r = row_of(i->key);
                log.emplace_back();
                RowUndo& u = log.back();
                u.row = r;
                QuadNeighborhood* nb = find_row(rows, r);
                if (!nb) {
                    // Inserting a row can move the others, so the pointer is looked up afterwards.
                    // The merge into it needs no log: undoing a new row erases it whole.
                    quadratic_row_entry(*e_.quadratic, r);  // a new empty row
                    nb = find_row(rows, r);
                    merge_columns(nb->entries, i, j);  // taken back with its row
                } else {
                    // Set before the merge so that a failure before its first recorded step is not
                    // mistaken for a new row, which would be erased.
                    u.kind = RowUndo::kNone;
                    merge_columns_logged(nb->entries, i, j, u);
                }
                i = j;
            }
        } catch (...) {
            // the failed row is left as it was (a new one is empty, or absent)
            while (!log.empty()) {
                RowUndo& u = log.back();
                // A null result means that creating the row itself failed, so only its record is
                // dropped.
                QuadNeighborhood* nb = find_row(rows, u.row);
                if (nb) {
                    if (u.kind == RowUndo::kNewRow)
                        rows.erase(nb);
                    else
                        u.undo(nb->entries);
                }
                log.pop_back();
            }
            throw;
        }
    } else {
        // The exact count gives out and log all the room they can need, so moving rows across
        // cannot fail partway.
        const size_t nrows = count_groups(quad_.begin(), quad_.end(), [](const Quad& q) { return row_of(q.key); }, SIZE_MAX);
        std::vector<RowUndo> log;
        log.reserve(nrows);
        QuadRows out;
        out.reserve(rows.size() + nrows);
        size_t k = 0;
        try {
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                VarId r = row_of(i->key);
                while (k < rows.size() && rows[k].row < r) {
                    out.push_back(std::move(rows[k]));
                    ++k;
                }
                log.emplace_back();
                RowUndo& u = log.back();
                u.row = r;
                if (k < rows.size() && rows[k].row == r) {
                    u.kind = RowUndo::kNone;
                    // Merged while the row is still in rows: if this throws, the row has been
                    // restored in its old place and was not yet moved.
                    merge_columns_logged(rows[k].entries, i, j, u);
                    out.push_back(std::move(rows[k]));
                    ++k;
                } else {
                    out.push_back(new_row(i, j));
                }
                u.pos = out.size() - 1;
                i = j;
            }
        } catch (...) {
            // only a row's merge or a new row fails (out and log are reserved):
            // rows[0, k) are in out, each merged one is taken back and every
            // old row moved back to its place
            log.pop_back();  // the failed row, left as it was
            // A small picture: rows {1, 4, 9} get new row 2 and a merge into 4, then a later row
            // fails. out is {1, 2, 4} and k is 2; row 1 moves back to place 0, row 2 is skipped,
            // row 4 is undone and moves to place 1, and row 9 was not moved.
            size_t w = 0, li = 0;
            for (size_t p = 0; p < out.size(); ++p) {
                if (li < log.size() && log[li].pos == p) {
                    RowUndo& u = log[li++];
                    if (u.kind == RowUndo::kNewRow) continue;
                    u.undo(out[p].entries);
                }
                rows[w++] = std::move(out[p]);
            }
            throw;
        }
        // The remaining rows move after the try block, since nothing can fail once out has its
        // room.
        while (k < rows.size()) {
            out.push_back(std::move(rows[k]));
            ++k;
        }
        rows = std::move(out);
    }
    quad_.clear();
    quad_sorted_ = true;
}

}  // namespace mv
