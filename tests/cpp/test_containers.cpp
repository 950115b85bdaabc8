// The small vector's front room, the one-inline vector, the active set's merged copy and its recorded behaviour, the linear store's waiting additions and the
// insertion-ordered map's index.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/term/active_set.hpp"
#include "core/term/inline_vec.hpp"
#include "core/term/linear_dyn.hpp"
#include "core/term/small_vec.hpp"
#include "utils/insertion_map.hpp"

using namespace mv;

namespace {

// Inserts each value at its sorted place, as the term stores do.
template <class V>
void sorted_insert(V& v, uint32_t x) {
    // Equal values would go in front of each other, but the callers here only pass distinct
    // values, so the result is strictly ascending.
    auto it = std::lower_bound(v.begin(), v.end(), x);
    v.insert(it, x);
}

std::vector<uint32_t> as_vector(const SmallVec<uint32_t, 4>& v) { return {v.begin(), v.end()}; }

// One addition at a time at its sorted place: the store's behaviour before
// additions could wait.
struct OneByOne {
    // Kept strictly ascending by id with one entry per id; both the append test and the binary
    // search in add rely on it.
    std::vector<LinearEntry> v;
    // Stays -1 while nothing has been added, which no id can equal. Only the append branch raises
    // it, since any other id is at or below the last one.
    int64_t largest = -1;
    void add(VarId id, double c) {
        // Taking this branch for an empty list or a new highest id also guarantees that the search
        // below finds an entry, so `it` can be dereferenced without an end check.
        if (v.empty() || id > v.back().id) {
            // The entry starts at 0.0 and then has c added, rather than being set to c. The
            // difference shows for c = -0.0: 0.0 + -0.0 gives 0.0, so the sign is lost, as the
            // bitwise comparison expects.
            v.push_back({0.0, id});
            largest = id;
            v.back().coef += c;
            return;
        }
        auto it = std::lower_bound(v.begin(), v.end(), id, [](const LinearEntry& e, VarId x) { return e.id < x; });
        if (it->id != id) it = v.insert(it, LinearEntry{0.0, id});
        it->coef += c;
    }
};

// Equal bit for bit, but any two NaNs: which of two NaN operands a sum
// passes on is the compiler's choice of operand order.
bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    // Comparing the bit patterns tells 0.0 from -0.0, which == would treat as equal.
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Entries equal bit for bit (-0.0 included).
bool same_bits(const LinearTerms& l, const OneByOne& r) {
    // The sizes must match before the loop, which indexes both lists by the same i.
    if (l.largest != r.largest || l.entries.size() != r.v.size()) return false;
    for (size_t i = 0; i < r.v.size(); ++i)
        if (l.entries[i].id != r.v[i].id || !same_bits(l.entries[i].coef, r.v[i].coef)) return false;
    return true;
}

}  // namespace

TEST_CASE("small vector: sorted insertion in any order, then copies, moves, erasures and shrinking") {
    const uint32_t n = 500;
    std::vector<uint32_t> asc(n), desc(n), mixed(n), alternating;
    // One pass fills three lists: asc and mixed get 0 to 499, desc gets 499 down to 0. Only mixed
    // is shuffled afterwards.
    for (uint32_t i = 0; i < n; ++i) asc[i] = desc[n - 1 - i] = mixed[i] = i;
    std::shuffle(mixed.begin(), mixed.end(), std::mt19937(7));
    for (uint32_t i = 0; i < n / 2; ++i) {
        // Grows outwards from the middle: 250, 249, 251, 248 and so on to 499, 0, so insertions
        // switch between the back and the front every time.
        alternating.push_back(n / 2 + i);
        alternating.push_back(n / 2 - 1 - i);
    }
    for (const auto* order : {&asc, &desc, &mixed, &alternating}) {
        SmallVec<uint32_t, 4> v;
        for (uint32_t x : *order) sorted_insert(v, x);
        CHECK(as_vector(v) == asc);

        // front room survives copies and moves as plain contents
        SmallVec<uint32_t, 4> copy = v;
        CHECK(copy == v);
        SmallVec<uint32_t, 4> moved = std::move(copy);
        CHECK(as_vector(moved) == asc);
        // Reading copy after the move is deliberate: a moved-from small vector has to be empty,
        // which is more than the usual "valid but unspecified".
        CHECK(copy.empty());
        SmallVec<uint32_t, 4> assigned;
        assigned = std::move(moved);
        CHECK(as_vector(assigned) == asc);

        // erase down to a few, shrink back inline, grow again from the front
        while (v.size() > 3) v.erase(v.begin());
        v.shrink_to_fit();
        CHECK(as_vector(v) == (std::vector<uint32_t>{n - 3, n - 2, n - 1}));
        // Inserts 9, 8, down to 0, each before everything held so far. With 497, 498 and 499
        // already there, that makes 13 elements with 9 at index 9.
        for (uint32_t x = 0; x < 10; ++x) sorted_insert(v, 9 - x);
        CHECK_EQ(v.size(), size_t(13));
        CHECK(v.front() == 0 && v[9] == 9 && v.back() == n - 1);
        // An append after the run of front insertions checks that the back end is still in the
        // right place.
        v.push_back(n);
        CHECK(v.back() == n && v.size() == 14);
    }
}

namespace {

// An element that owns memory and counts the live ones: a lost or doubled
// construction or destruction shows in the count.
struct Tracked {
    static inline long live = 0;
    std::string s;
    // The 24 dots push the text past the small buffer of the common std::string implementations,
    // so each element owns heap memory and a lost or doubled destructor affects more than the
    // count.
    explicit Tracked(int v) : s(std::to_string(v) + std::string(24, '.')) { ++live; }
    Tracked(const Tracked& o) : s(o.s) { ++live; }
    // A moved-from element still counts as live until its own destructor runs, so a container that
    // moves elements out must also destroy the old ones.
    Tracked(Tracked&& o) noexcept : s(std::move(o.s)) { ++live; }
    // Assignment neither creates nor ends an object, so both assignment operators leave the count
    // alone.
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) noexcept = default;
    ~Tracked() { --live; }
    bool operator==(const Tracked& o) const { return s == o.s; }
};

std::vector<std::string> contents(const InlineVec<Tracked>& v) {
    std::vector<std::string> out;
    for (const Tracked& t : v) out.push_back(t.s);
    return out;
}
std::vector<std::string> contents(const std::vector<Tracked>& v) {
    std::vector<std::string> out;
    for (const Tracked& t : v) out.push_back(t.s);
    return out;
}

}  // namespace

TEST_CASE("one-inline vector: random edits, copies and moves across the inline and heap forms match std::vector") {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        {
            // Both vectors live in an inner block so that they are destroyed before the live count
            // is checked at the end of the round.
            InlineVec<Tracked> v;
            std::vector<Tracked> ref;
            for (int step = 0; step < 40; ++step) {
                const int op = static_cast<int>(rng() % 9);
                const int val = static_cast<int>(rng() % 1000);
                // Ranges from 0 to size inclusive, so an insertion can also land at the end.
                // Operations that need an existing element reduce it again modulo the size.
                const size_t at = ref.empty() ? 0 : rng() % (ref.size() + 1);
                if (op <= 2) {
                    v.push_back(Tracked(val));
                    ref.push_back(Tracked(val));
                } else if (op == 3 && !ref.empty()) {
                    // The argument refers into the vector's own storage, so a push that has to
                    // grow must not lose the element before it has been copied.
                    v.push_back(v[at % ref.size()]);  // an element of the vector itself
                    ref.push_back(Tracked(ref[at % ref.size()]));
                } else if (op == 4) {
                    v.insert(v.begin() + at, Tracked(val));
                    ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(at), Tracked(val));
                } else if (op == 5 && !ref.empty()) {
                    const size_t i = at % ref.size();
                    v.erase(v.begin() + i);
                    ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i));
                } else if (op == 6 && !ref.empty()) {
                    const size_t i = at % ref.size();
                    // With i = 0 this removes everything; otherwise the first i elements stay.
                    v.erase(v.begin() + i, v.end());
                    ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i), ref.end());
                } else if (op == 7) {
                    InlineVec<Tracked> copy = v;
                    CHECK(copy == v);
                    InlineVec<Tracked> moved = std::move(copy);
                    CHECK(copy.empty());
                    v = moved;  // copy assignment over existing contents
                    // Checks that the copy assignment just above left its source unchanged.
                    CHECK(contents(moved) == contents(ref));
                } else if (op == 8) {
                    InlineVec<Tracked> other;
                    // Gives the target an element of its own, which the move assignment below must
                    // destroy; if it did not, the live count would end above zero.
                    other.emplace_back(val);
                    other = std::move(v);
                    // v has just been moved from, so this also checks that such a vector can be
                    // assigned to again.
                    v = std::move(other);
                    if (rng() % 4 == 0) {
                        v.clear();
                        ref.clear();
                    }
                }
                CHECK(contents(v) == contents(ref));
                CHECK_EQ(v.size(), ref.size());
            }
        }
        // A positive count means some element was never destroyed, a negative one that some
        // element was destroyed twice.
        CHECK_EQ(Tracked::live, 0L);
    }
}

TEST_CASE("active set: a merged copy with two bits equals the copy followed by two insertions") {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        ActiveSet src;
        const size_t n = rng() % 12;  // past eight bits the set may turn into words
        // The small span makes repeated and neighbouring bits common; the large one spreads them
        // far apart.
        const size_t span = (rng() % 2) ? 20 : 5000;
        for (size_t k = 0; k < n; ++k) src.set(rng() % span);
        // Makes the length reach past the highest set bit, so the merged copy cannot derive it
        // from the bits alone.
        if (rng() % 3 == 0) src.grow(src.len() + rng() % 100);
        if (n && rng() % 4 == 0) src.reset(src.ids().front());
        const size_t a = rng() % span;
        // b: a's own bit, src's only bit (a product's case), or any
        const size_t b = (rng() % 4 == 0) ? a : (src.count() == 1 && rng() % 2) ? src.ids().front() : rng() % span;

        ActiveSet want = src;
        want.set(a);
        want.set(b);
        ActiveSet got;
        // Anything already in the target must vanish: the comparisons below expect only src's bits
        // plus a and b.
        if (rng() % 2) got.set(rng() % 7000);  // a target with contents of its own
        got.assign_with(src, a, b);
        CHECK(got == want);
        CHECK(got.ids() == want.ids());
        CHECK_EQ(got.len(), want.len());
        CHECK_EQ(got.count(), want.count());
        // Capacity is compared as well as contents, so the merged copy has to end with the same
        // room as the step-by-step route.
        CHECK_EQ(got.capacity_bits(), want.capacity_bits());
    }
}

TEST_CASE("linear terms filled in descending id order stay sorted") {
    LinearTerms l;
    // The test happens before the decrement takes effect in the body, so ids run from 999 to 0 and
    // the loop also ends correctly for an unsigned id type.
    for (VarId id = 1000; id-- > 0;) linear_coefficient_entry(l, id) += double(id);
    CHECK_EQ(l.entries.size(), size_t(1000));
    for (size_t i = 0; i < l.entries.size(); ++i) CHECK(l.entries[i].id == i && l.entries[i].coef == double(i));
    CHECK_EQ(linear_coefficient(l, 999), 999.0);
    CHECK_EQ(linear_position(l, 500), int64_t(500));
}

TEST_CASE("linear terms: additions in any order match one-by-one sorted insertion bit for bit") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The values make the order of addition visible: in doubles (1e16 + 1.0) - 1e16 is 0.0, while
    // (1e16 - 1e16) + 1.0 is 1.0. The zeros and NaNs exercise the special cases of same_bits.
    const double pool[] = {1.0, -1.0, 0.0, -0.0, 0.1, 0.2, 0.3, 1e16, -1e16, 3.5, nan, -nan};
    std::mt19937_64 rng(19);
    for (int round = 0; round < 300; ++round) {
        const size_t n = (round % 3 == 0) ? 40 : 3000;
        // Every fifth round has at most 8 ids, so nearly all additions hit an existing entry. The
        // leading 1 keeps span above zero for the modulo operations below.
        const VarId span = 1 + static_cast<VarId>(rng() % (round % 5 == 0 ? 8 : 2 * n));
        LinearTerms l;
        OneByOne ref;
        // some rounds start from a held sorted part
        if (round % 4 == 1)
            for (VarId id = 0; id < span; id += 3) {
                linear_coefficient_entry(l, id) += 0.5;
                ref.add(id, 0.5);
            }
        for (size_t i = 0; i < n; ++i) {
            VarId id = static_cast<VarId>(rng() % span);
            // With span 5 the ids run 4, 3, 2, 1, 0, 4 and so on, so after the first cycle the
            // same ids are added to again.
            if (round % 6 == 2) id = span - 1 - static_cast<VarId>(i % span);  // descending runs
            double c = pool[rng() % std::size(pool)];
            // Gives multiples of 0.1 from -100 to 100. The cast to a signed type comes before the
            // subtraction, which would otherwise wrap around below zero.
            if (rng() % 2) c = static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) * 0.1;
            if (rng() % 4 == 0) {
                linear_add(l, id, c);  // through the slot sometimes, as other writers do
            } else {
                linear_coefficient_entry(l, id) += c;
            }
            ref.add(id, c);
            if (rng() % 500 == 0) {  // a read between additions settles the waiting ones
                CHECK_EQ(linear_position(l, id) >= 0, true);
                CHECK(same_bits(l, ref));
            }
        }
        // A closing run through linear_add alone, with no reads in between, so that additions can
        // still be waiting when the copy is taken.
        for (size_t i = 0; i < n / 2; ++i) {
            VarId id = static_cast<VarId>(rng() % span);
            double c = pool[rng() % std::size(pool)];
            linear_add(l, id, c);
            ref.add(id, c);
        }
        // a copy taken with additions waiting holds them all, the original too
        LinearTerms copy = l;
        // The copy is compared before the original, so that reading the original cannot settle
        // anything on the copy's behalf.
        CHECK(same_bits(copy, ref));
        CHECK(same_bits(l, ref));
        LinearTerms moved;
        // The comparison above has already read l, so one more addition gives the move something
        // that has not been read back yet.
        linear_add(l, 0, 1.0);
        ref.add(0, 1.0);
        moved = std::move(l);
        CHECK(same_bits(moved, ref));
    }
}

TEST_CASE("linear terms: waiting additions keep order sums, -0.0 and the largest id") {
    LinearTerms l;
    for (VarId id = 100; id < 120; ++id) linear_add(l, id, 1.0);
    // 0.1 + 0.2 + 0.3 in order differs from 0.1 + (0.2 + 0.3)
    linear_add(l, 5, 0.1);
    linear_add(l, 3, -0.0);
    linear_add(l, 5, 0.2);
    linear_add(l, 130, 2.0);
    linear_add(l, 5, 0.3);
    // 125 is above the first run of ids but below 130, so it belongs between them and must not
    // lower the largest id.
    linear_add(l, 125, 2.0);
    // Checked before any coefficient is read, so the largest id has to be right while additions
    // may still be waiting.
    CHECK_EQ(l.largest, int64_t(130));
    CHECK_EQ(linear_coefficient(l, 5), (0.1 + 0.2) + 0.3);
    CHECK(linear_coefficient(l, 5) != 0.1 + (0.2 + 0.3));
    const double z = linear_coefficient(l, 3);
    CHECK(z == 0.0 && !std::signbit(z));  // 0.0 + -0.0
    // 20 entries from the first loop plus ids 3, 5, 125 and 130; the three additions to id 5 share
    // one entry.
    CHECK_EQ(l.entries.size(), size_t(24));
    CHECK(l.entries.front().id == 3 && l.entries.back().id == 130);
}

TEST_CASE("insertion map: lookups by view, one-lookup insertion, removal keeps the index whole") {
    InsertionMap<std::string, uint32_t> m;
    for (uint32_t i = 0; i < 2000; ++i) m.insert("k" + std::to_string(i), i);
    auto [pos, fresh] = m.try_insert(std::string_view("k5"), [] { return 99u; });
    // For a key already present, try_insert reports its place and leaves the stored 5 alone; the
    // 99 is not used.
    CHECK(!fresh && pos == 5 && *m.find("k5") == 5);
    auto [p2, fresh2] = m.try_insert(std::string_view("new"), [] { return 7u; });
    CHECK(fresh2 && p2 == 2000 && *m.find("new") == 7);
    CHECK_EQ(m.insert("k7", 70), size_t(7));  // replacing keeps the place
    CHECK_EQ(*m.find("k7"), 70u);

    // removing moves the last entry into the hole; every key still finds its place
    CHECK(m.swap_remove("k3").value() == 3);
    CHECK(!m.swap_remove("k3").has_value());
    // "new" was last, at place 2000, and now fills place 3. The 2001 entries drop to 2000.
    CHECK(m.entry_at(3).first == "new");
    for (size_t i = 0; i < m.size(); ++i) CHECK(m.position(m.entry_at(i).first) == i);
    CHECK(!m.contains("k3") && m.contains("k1999") && m.size() == 2000);

    InsertionMap<std::string, uint32_t> copy = m;
    CHECK(copy == m);
    m.clear();
    // Clearing the original must not reach the copy, so the two cannot share entries or index.
    CHECK(m.empty() && !m.contains("k1") && copy.contains("k1"));
    CHECK_EQ(*copy.find(std::string("k1999")), 1999u);
}

namespace {

// FNV-1a over the words of a trace.
struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    // Feeds the word in as eight bytes, lowest first, by shifting rather than by reading memory,
    // so the digest does not depend on the machine's byte order.
    void add(uint64_t v) {
        for (int k = 0; k < 8; ++k) {
            h ^= (v >> (8 * k)) & 0xff;
            h *= 0x100000001b3ull;
        }
    }
    void add(const ActiveSet& s) {
        add(s.len());
        add(s.count());
        add(s.capacity_bits());
        const auto ids = s.ids();
        // The number of ids goes in before the ids themselves, so the end of one list cannot be
        // confused with the start of what follows.
        add(ids.size());
        for (uint32_t i : ids) add(i);
    }
};

}  // namespace

TEST_CASE("active set: random operations give the recorded lengths, counts, capacities and bits") {
    // Recorded from the plain two-store set; the capacity is that of the debug form.
    std::mt19937_64 rng(44);
    ActiveSet pool[4];
    Digest d;
    for (int step = 0; step < 40000; ++step) {
        ActiveSet& s = pool[rng() % 4];
        // May be the same set as s, so the operations below also meet a set combined with itself.
        const ActiveSet& o = pool[rng() % 4];
        const uint64_t span = (rng() % 3 == 0) ? 64 : (rng() % 2) ? 600 : 20000;
        switch (rng() % 12) {
            case 0:
            case 1:
            // The returned value enters the digest too, so the result reported by set is pinned
            // along with the bits.
            case 2: d.add(s.set(rng() % span)); break;
            case 3: d.add(s.reset(rng() % span)); break;
            case 4:
                if (!s.empty_bits()) {
                    const auto ids = s.ids();
                    // Picks a bit that is known to be set; a random index, as in case 3, would
                    // often miss in a sparse set.
                    if (!ids.empty()) d.add(s.reset(ids[rng() % ids.size()]));
                }
                break;
            case 5: s.grow(s.len() + rng() % 200); break;
            case 6:
                if (&s != &o) s = o;
                break;
            case 7: {
                ActiveSet t(o);
                s = std::move(t);
                break;
            }
            case 8: s.assign_with(o, rng() % span, rng() % span); break;
            case 9: {
                const size_t n = rng() % 40;
                std::vector<uint32_t> ids;
                for (size_t k = 0; k < n; ++k) ids.push_back(static_cast<uint32_t>(rng() % span));
                std::sort(ids.begin(), ids.end());
                ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                // The length is at least the highest id plus one: ids 2 and 9 give a length from
                // 10 to 109. With no ids it is 0 to 99.
                const size_t len = (ids.empty() ? 0 : ids.back() + 1) + rng() % 100;
                s = ActiveSet::from_sorted(ids, len);
                break;
            }
            case 10: {
                ActiveSet t = std::move(s);
                d.add(t);
                // Puts s into a known empty state before going on; half the time the old contents
                // are then moved back, otherwise they are dropped with t.
                s = ActiveSet();
                if (rng() % 2) s = std::move(t);
                break;
            }
            default:
                // Reached only for 11. Thirty bits at once fill sets much faster than the single
                // insertions, above all with the span of 64.
                for (int k = 0; k < 30; ++k) s.set(rng() % span);
                break;
        }
        // The whole state is added after every step, so a deviation counts even if a later
        // operation would hide it.
        d.add(s);
        d.add(s == o);
        for (int k = 0; k < 3; ++k) {
            const uint64_t i = rng() % span;
            d.add(s.test(i));
        }
    }
    // The digest depends on every random draw and its place in the sequence, so adding, removing
    // or reordering an operation above changes it even when the set behaves the same.
    CHECK_EQ(d.h, uint64_t{0xdd14f3aa35eceb35ull});
}
