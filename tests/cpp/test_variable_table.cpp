/*
 * Checks two storage types through their public calls: a name that owns its text buffer, and a
 * table whose slots keep a type, bounds and an owner id. The table test fills one slot per case,
 * rewrites chosen slots in place, turns some into ghosts and then clones the table, so later steps
 * depend on the state earlier ones left.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "check.hpp"
#include "core/environment/variable_table.hpp"

using namespace mv;

namespace {

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

bool same_bounds(const Bounds& a, const Bounds& b) {
    auto side = [](const Bound& x, const Bound& y) {
        // Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself; a plain == would get
        // both of those cases below wrong. The value of an unbounded side is ignored.
        return x.unbounded == y.unbounded && (x.unbounded || bits(x.value) == bits(y.value));
    };
    return side(a.lower, b.lower) && side(a.upper, b.upper);
}

}  // namespace

TEST_CASE("a variable name keeps every length, inline or in a block, and its buffer when written over") {
    for (size_t n : {0, 1, 12, 13, 14, 15, 16, 40, 300}) {
        const std::string text(n, 'k');
        VariableName a(text);
        CHECK_EQ(a.str(), text);
        CHECK(a.capacity() >= n);
        VariableName copy(a);
        CHECK(copy == a);
        VariableName moved(std::move(copy));
        CHECK_EQ(moved.str(), text);
        CHECK(copy.empty());
        // a shorter name goes into the same buffer, a longer one grows it
        const size_t cap = a.capacity();
        // This text has 9 characters, more than the names of length 0 and 1, so the unchanged
        // capacity also requires the smallest buffer to have room for 9.
        a.overwrite("GHOST_VAR");
        CHECK_EQ(a.str(), std::string("GHOST_VAR"));
        CHECK_EQ(a.capacity(), cap);
        a.assign(std::string(cap + 1, 'z'));
        CHECK_EQ(a.str(), std::string(cap + 1, 'z'));
        a = moved;
        CHECK_EQ(a.str(), text);
    }
}

TEST_CASE("bounds are kept only where they differ from the vtype's, to the bit") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Vtype vt;
        Bounds b;
        bool side;
    };
    // The order matters: later steps rewrite slots 0, 5 and 9 by index.
    const Case cases[] = {
        {Vtype::Binary, {Bound::of(0.0), Bound::of(1.0)}, false},
        {Vtype::Spin, {Bound::of(-1.0), Bound::of(1.0)}, false},
        {Vtype::Integer, {Bound::of(0.0), Bound::none()}, false},
        {Vtype::Real, {Bound::none(), Bound::none()}, false},
        {Vtype::Ghost, {Bound::none(), Bound::none()}, false},
        {Vtype::Integer, {Bound::of(-0.0), Bound::none()}, true},
        {Vtype::Real, {Bound::of(nan), Bound::of(inf)}, true},
        {Vtype::Real, {Bound::none(), Bound::of(-inf)}, true},
        {Vtype::Ghost, {Bound::of(0.0), Bound::none()}, true},
        {Vtype::Integer, {Bound::of(2.0), Bound::of(1e300)}, true},
    };
    VariableTable t;
    for (const auto& c : cases) {
        t.push_back(VariableRecord{VariableName("v"), c.vt, 0});
        const size_t i = t.size() - 1;
        const auto k = VariableTable::keep(c.vt, c.b);
        CHECK_EQ(k.side_table(), c.side);
        t.set_live(i, c.vt, c.b);
        CHECK(same_bounds(t.bounds(i), c.b));
        CHECK_EQ(t.env_id(i, 9), 9u);
    }
    // a slot's values follow its last bounds, and a ghost's are gone
    t.set_live(5, Vtype::Integer, VariableTable::Kept{});
    // Slot 5 held a lower bound of -0.0 and the Integer default is 0.0, so the bitwise comparison
    // fails if the old value is still there.
    CHECK(same_bounds(t.bounds(5), VariableTable::default_bounds(Vtype::Integer)));
    t.set_live(9, Vtype::Real, Bounds{Bound::of(-5.0), Bound::of(5.0)});
    CHECK(same_bounds(t.bounds(9), Bounds{Bound::of(-5.0), Bound::of(5.0)}));
    t.make_ghost(9);
    CHECK_EQ(t[9].name.str(), std::string("GHOST_VAR"));
    CHECK(t[9].vtype == Vtype::Ghost);
    CHECK(same_bounds(t.bounds(9), Bounds{Bound::none(), Bound::none()}));
    // With the same argument this slot gave 9 back while live; as a ghost it gives 0.
    CHECK_EQ(t.env_id(9, 9), 0u);
    t.set_live(9, Vtype::Binary, VariableTable::Kept{});
    CHECK(same_bounds(t.bounds(9), VariableTable::default_bounds(Vtype::Binary)));
    // a copy keeps the values; every slot of it belongs to its own state
    t.make_ghost(0);
    VariableTable copy = t.clone_with_capacity();
    // Slot 0 was just made a ghost, yet after this call it too must report the id passed in, here
    // 4.
    copy.own_all();
    CHECK_EQ(copy.capacity(), t.capacity());
    for (size_t i = 0; i < t.size(); ++i) {
        CHECK(same_bounds(copy.bounds(i), t.bounds(i)));
        CHECK(copy[i].name == t[i].name);
        CHECK_EQ(copy.env_id(i, 4), 4u);
    }
}
