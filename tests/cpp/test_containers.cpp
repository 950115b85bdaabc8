// The small vector's front room and the insertion-ordered map's index.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/term/linear_dyn.hpp"
#include "core/term/small_vec.hpp"
#include "utils/insertion_map.hpp"

using namespace mv;

namespace {

// Inserts each value at its sorted place, as the term stores do.
template <class V>
void sorted_insert(V& v, uint32_t x) {
    auto it = std::lower_bound(v.begin(), v.end(), x);
    v.insert(it, x);
}

std::vector<uint32_t> as_vector(const SmallVec<uint32_t, 4>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST_CASE("small vector: sorted insertion in any order, then copies, moves, erasures and shrinking") {
    const uint32_t n = 500;
    std::vector<uint32_t> asc(n), desc(n), mixed(n), alternating;
    for (uint32_t i = 0; i < n; ++i) asc[i] = desc[n - 1 - i] = mixed[i] = i;
    std::shuffle(mixed.begin(), mixed.end(), std::mt19937(7));
    for (uint32_t i = 0; i < n / 2; ++i) {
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
        CHECK(copy.empty());
        SmallVec<uint32_t, 4> assigned;
        assigned = std::move(moved);
        CHECK(as_vector(assigned) == asc);

        // erase down to a few, shrink back inline, grow again from the front
        while (v.size() > 3) v.erase(v.begin());
        v.shrink_to_fit();
        CHECK(as_vector(v) == (std::vector<uint32_t>{n - 3, n - 2, n - 1}));
        for (uint32_t x = 0; x < 10; ++x) sorted_insert(v, 9 - x);
        CHECK_EQ(v.size(), size_t(13));
        CHECK(v.front() == 0 && v[9] == 9 && v.back() == n - 1);
        v.push_back(n);
        CHECK(v.back() == n && v.size() == 14);
    }
}

TEST_CASE("linear terms filled in descending id order stay sorted") {
    LinearTerms l;
    for (VarId id = 1000; id-- > 0;) linear_coefficient_entry(l, id) += double(id);
    CHECK_EQ(l.entries.size(), size_t(1000));
    for (size_t i = 0; i < l.entries.size(); ++i) CHECK(l.entries[i].id == i && l.entries[i].coef == double(i));
    CHECK_EQ(linear_coefficient(l, 999), 999.0);
    CHECK_EQ(linear_position(l, 500), int64_t(500));
}

TEST_CASE("insertion map: lookups by view, one-lookup insertion, removal keeps the index whole") {
    InsertionMap<std::string, uint32_t> m;
    for (uint32_t i = 0; i < 2000; ++i) m.insert("k" + std::to_string(i), i);
    auto [pos, fresh] = m.try_insert(std::string_view("k5"), [] { return 99u; });
    CHECK(!fresh && pos == 5 && *m.find("k5") == 5);
    auto [p2, fresh2] = m.try_insert(std::string_view("new"), [] { return 7u; });
    CHECK(fresh2 && p2 == 2000 && *m.find("new") == 7);
    CHECK_EQ(m.insert("k7", 70), size_t(7));  // replacing keeps the place
    CHECK_EQ(*m.find("k7"), 70u);

    // removing moves the last entry into the hole; every key still finds its place
    CHECK(m.swap_remove("k3").value() == 3);
    CHECK(!m.swap_remove("k3").has_value());
    CHECK(m.entry_at(3).first == "new");
    for (size_t i = 0; i < m.size(); ++i) CHECK(m.position(m.entry_at(i).first) == i);
    CHECK(!m.contains("k3") && m.contains("k1999") && m.size() == 2000);

    InsertionMap<std::string, uint32_t> copy = m;
    CHECK(copy == m);
    m.clear();
    CHECK(m.empty() && !m.contains("k1") && copy.contains("k1"));
    CHECK_EQ(*copy.find(std::string("k1999")), 1999u);
}
