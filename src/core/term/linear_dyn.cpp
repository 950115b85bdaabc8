/*
 * Adds to and reads linear coefficients kept in a vector sorted by id. An addition that would
 * shift many entries waits in an unsorted tail instead, and settling merges the tail into the
 * vector. An addition can also fill in a mark from which it is taken back later. The free
 * functions work on whole linear terms, and those that add an id also keep the largest id up to
 * date.
 */
#include "core/term/linear_dyn.hpp"

#include <algorithm>

namespace mv {

namespace {
template <class V>
auto lower(V& v, VarId id) {
    return std::lower_bound(v.begin(), v.end(), id, [](const LinearEntry& e, VarId x) { return e.id < x; });
}

// Below this many entries, or this many waiting, an addition goes in place.
constexpr size_t kInPlace = 16;
constexpr size_t kInsertTail = 4;

// The slot of id in a sorted vector, inserted with 0.0 when absent; true in
// `above` when id lies above every id held (or none is held).
CoefRef slot(LinearEntries::Vec& v, VarId id, bool& above) {
    // The test for an empty vector comes first, as back() needs an element. Past this branch id is
    // at most the last id, so the binary search below cannot return end().
    above = v.empty() || id > v.back().id;
    if (above) {
        v.push_back({0.0, id});
        return CoefRef::of(v.back());
    }
    if (v.back().id == id) return CoefRef::of(v.back());
    auto it = lower(v, id);
    if (it->id == id) return CoefRef::of(*it);
    return CoefRef::of(*v.insert(it, LinearEntry{0.0, id}));
}
}  // namespace

bool LinearEntries::add(VarId id, double c) {
    bool above;
    Tail* t = tail();
    if (!t) {
        // A short vector is cheap to shift, and an id at or past the last one shifts nothing. Only
        // a smaller id in a longer vector starts a tail.
        if (v_.size() < kInPlace || id >= v_.back().id) {
            slot(v_, id, above) += c;
            return above;
        }
        auto fresh = std::make_unique<Tail>();  // kInPlace entries or more: on the heap
        fresh->max = v_.back().id;
        t = fresh.release();
        set_tail(t);
    }
    t->adds.push_back({c, id});
    const VarId max = t->max;
    // Compared with the maximum over vector and tail, since the vector's last id may be below one
    // that is still waiting.
    above = id > max;
    if (above) t->max = id;
    // The tail may grow as long as the vector before a merge, which spreads the cost of merging
    // over many additions: 100 entries held take 100 waiting ones, and the next one settles.
    if (t->adds.size() > std::max(v_.size(), kInPlace)) [[unlikely]] {
        try {
            settle();
        } catch (...) {
            // settling leaves the tail as it was, sorted: this addition leaves it
            undo_add({0.0, id, max, kTail});
            throw;
        }
    }
    return above;
}

// Unlike add(), this does not settle however long the tail gets, since merging would lose the
// waiting entries that earlier marks refer to. prepare_adds() makes the room beforehand.
bool LinearEntries::add_marked(VarId id, double c, AddMark& m) {
    m.id = id;
    Tail* t = tail();
    if (!t) {
        if (v_.size() < kInPlace || id >= v_.back().id) {
            auto it = lower(v_, id);
            const bool held = it != v_.end() && it->id == id;
            m.kind = held ? kHeld : kInserted;
            // The old value itself is kept, because subtracting c again could leave a rounding
            // difference.
            if (held) m.old = it->coef;
            bool above;
            slot(v_, id, above) += c;
            return above;
        }
        auto fresh = std::make_unique<Tail>();
        fresh->max = v_.back().id;
        t = fresh.release();
        set_tail(t);
        m.kind = kFreshTail;
    } else {
        m.kind = kTail;
    }
    m.max = t->max;
    t->adds.push_back({c, id});
    const bool above = id > t->max;
    if (above) t->max = id;
    return above;
}

void LinearEntries::undo_add(const AddMark& m) noexcept {
    if (m.kind == kTail || m.kind == kFreshTail) {
        Tail* t = tail();
        auto& a = t->adds;
        // Searched from the back, as the latest addition of an id is the one to take back; a
        // stable sort in between keeps it last among its equals. Marks are undone newest first, so
        // that max returns to its earlier values step by step.
        for (size_t k = a.size(); k-- > 0;)
            if (a[k].id == m.id) {
                a.erase(a.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
        t->max = m.max;
        if (m.kind == kFreshTail) drop_tail();
        return;
    }
    auto it = lower(v_, m.id);
    if (m.kind == kHeld)
        CoefRef::of(*it) = m.old;
    else
        v_.erase(it);
}

void LinearEntries::prepare_adds(size_t n) const {
    // Settles early if n more additions would pass the limit that add() uses: with 20 entries held
    // and 15 waiting, n = 5 still fits and n = 6 settles.
    if (Tail* t = tail(); t && t->adds.size() + n > std::max(v_.size(), kInPlace)) settle();
}

// Each id's additions are applied in the order made, to its held coefficient
// or to 0.0, as one insertion after another would.
void LinearEntries::settle() const {
    auto& t = tail()->adds;
    // A few waiting entries are inserted one by one, which avoids building a new vector.
    if (t.size() < kInsertTail) {
        bool above;
        size_t i = 0;
        try {
            for (; i < t.size(); ++i) slot(v_, t[i].id, above) += t[i].coef;
        } catch (...) {
            t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(i));  // applied ones leave
            throw;
        }
    } else {
        // Stable, because floating-point sums depend on the order of the additions to one id.
        std::stable_sort(t.begin(), t.end(), [](const LinearEntry& a, const LinearEntry& b) { return a.id < b.id; });
        Vec out;
        // Room for the worst case, where no id is shared. If this allocation fails, the vector is
        // unchanged and the tail still holds its additions.
        out.reserve(v_.size() + t.size());
        size_t k = 0;
        for (size_t i = 0; i < t.size();) {
            VarId id = t[i].id;
            while (k < v_.size() && v_[k].id < id) out.push_back(v_[k++]);
            double s = 0.0;
            if (k < v_.size() && v_[k].id == id) s = v_[k++].coef;
            // Held {2: 1.0, 7: 3.0} with 5: 1.0, 2: 0.5, 5: 2.0, 3: 4.0 waiting becomes {2: 1.5,
            // 3: 4.0, 5: 3.0, 7: 3.0}.
            for (; i < t.size() && t[i].id == id; ++i) s += t[i].coef;
            out.push_back({s, id});
        }
        while (k < v_.size()) out.push_back(v_[k++]);
        // The tail is detached while the vector is replaced, then attached again for drop_tail()
        // to remove.
        Tail* held = tail();
        set_tail(nullptr);
        v_ = std::move(out);  // on the heap, with no tail
        set_tail(held);
    }
    drop_tail();
}

CoefRef linear_coefficient_entry(LinearTerms& l, VarId id) {
    bool above;
    // Waiting additions are merged first, so the returned reference covers the full coefficient.
    CoefRef s = slot(l.entries.settled(), id, above);
    if (above) l.largest = id;
    return s;
}

void linear_add(LinearTerms& l, VarId id, double c) {
    if (l.entries.add(id, c)) l.largest = id;
}

double linear_coefficient(const LinearTerms& l, VarId id) {
    int64_t p = linear_position(l, id);
    return p < 0 ? 0.0 : l.entries[static_cast<size_t>(p)].coef;
}

int64_t linear_position(const LinearTerms& l, VarId id) {
    const auto& v = l.entries;
    if (v.empty() || id > v.back().id) return -1;
    auto it = lower(v, id);
    if (it == v.end() || it->id != id) return -1;
    return it - v.begin();
}

std::vector<double> linear_to_dense(const LinearTerms& l, uint64_t n) {
    if (n == 0) return {};
    uint64_t len = n;
    // The result may be longer than n, so that each id held has a place: n = 3 with id 5 gives 6
    // values.
    if (l.largest >= 0 && static_cast<uint64_t>(l.largest) + 1 > len) len = static_cast<uint64_t>(l.largest) + 1;
    for (const auto& e : l.entries)
        if (static_cast<uint64_t>(e.id) + 1 > len) len = static_cast<uint64_t>(e.id) + 1;
    std::vector<double> out(len, 0.0);
    for (const auto& e : l.entries) out[e.id] = e.coef;
    return out;
}

LinearTerms linear_terms_of_two(VarId a, VarId b, double ca, double cb) {
    LinearTerms l;
    if (a < b) {
        l.entries = {{ca, a}, {cb, b}};
        l.largest = b;
    } else if (a > b) {
        l.entries = {{cb, b}, {ca, a}};
        l.largest = a;
    } else {
        // Equal ids share one entry, as an id may appear once: 1.0 and 2.0 for the same id give
        // 3.0.
        l.entries = {{ca + cb, a}};
        l.largest = a;
    }
    return l;
}

LinearTerms negate_linear_terms(LinearTerms l) {
    for (auto& e : l.entries) e.coef = -e.coef;
    return l;
}

}  // namespace mv
