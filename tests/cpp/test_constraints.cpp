/*
 * Checks constraints and their ordered collection from the naming rules up to whole collections.
 * The cases build expressions in an environment, turn them into constraints with make and store
 * them with insert_ok; both helpers throw a Failure on a refusal, so a broken setup is not
 * mistaken for a result. Cases about order compare the joined keys, because a key and the name
 * stored in its constraint can differ. Each case makes its own environment and shares no state
 * with the others. The later cases cover views of a shared model, where locks count too, and the
 * storage of active sets and names through copies, moves and removals.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/constraints/collection.hpp"
#include "core/constraints/constraint.hpp"
#include "core/environment/environment.hpp"
#include "core/expression/expr.hpp"
#include "core/model/model.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

using namespace mv;

namespace {

// Passes neither a type nor bounds, so the variable gets what add_variable chooses by itself.
VariableRef var(const SharedEnvironment& env, const std::string& name) {
    auto r = add_variable(env, name, std::nullopt, std::nullopt);
    if (!r.ok()) throw mvtest::Failure{"add_variable(" + name + ") failed: " + r.error().msg};
    return std::move(r).value();
}

// c*x + k
Expression lin(const VariableRef& x, double c, double k = 0.0) {
    return expression_from_scaled_variable(x.env, x.id, c, k);
}

// Without a name the constraint is unnamed and holds the placeholder "<NN>" until a collection
// gives it a key.
Constraint make(Expression lhs, Comparator cmp, double rhs, std::optional<std::string> name = std::nullopt) {
    auto r = new_constraint(std::move(lhs), cmp, std::move(name), rhs);
    if (!r.ok()) throw mvtest::Failure{"new_constraint failed: " + r.error().msg};
    return std::move(r).value();
}

// Reads the keys in collection order and not the names inside the constraints, which may differ
// after a replacement.
std::vector<std::string> keys(const ConstraintCollection& cs) {
    std::vector<std::string> out;
    for (const auto& e : cs.entries()) out.emplace_back(e.first);
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// Takes a const reference, so the caller's constraint cannot be changed and the same one can be
// inserted several times.
void insert_ok(ConstraintCollection& cs, const Constraint& c) {
    auto r = insert_constraint(cs, c);
    if (!r.ok()) throw mvtest::Failure{"insert_constraint failed: " + r.error().msg};
}

}  // namespace

TEST_CASE("constraint names: accepted and refused") {
    // This message ends with the first character of the name, the next one with the whole name.
    // For a name that starts with a multi-byte character, all bytes of that character belong to
    // the message.
    const std::string start = "constraint names must start with an alphabetical character, is ";
    const std::string reserved = "constraint names cannot start with one of 'inf, nan', is ";
    struct Row {
        std::optional<std::string> name;
        std::optional<std::string> reason;
    };
    // Each row pairs a name with the reason expected for it; no reason means that the name is
    // accepted. The reserved words match as prefixes in either case, so "info" and "nAnny" are
    // refused while the two-letter "in" and "NA" followed by another letter pass.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt},
        {"x", std::nullopt},
        {"x1", std::nullopt},
        {"lower", std::nullopt},
        {"Lower_Case", std::nullopt},
        {"in", std::nullopt},
        {"na", std::nullopt},
        {"c0", std::nullopt},
        {"\xCE\x94" "elta", std::nullopt},          // Greek capital delta
        {"\xC2\xAA", std::nullopt},              // U+00AA, the first non-ASCII letter
        {"\xC2\xB5" "x", std::nullopt},             // micro sign
        {"\xE5\x90\x8D\xE5\x89\x8D", std::nullopt},  // CJK
        {"\xC4\xB0" "nf", std::nullopt},            // dotted capital I lower-cases to i + combining dot
        {"", "constraint names cannot be empty strings"},
        {"1x", start + "1"},
        {"_x", start + "_"},
        {"<NN>", start + "<"},
        {" x", start + " "},
        {"\xC2\xB2" "x", start + "\xC2\xB2"},      // superscript two: numeric, not alphabetic
        {"\xE2\x82\xAC", start + "\xE2\x82\xAC"},  // euro sign
        {"\xC2\xA9" "x", start + "\xC2\xA9"},      // U+00A9, below U+00AA
        {"inf", reserved + "inf"},
        {"info", reserved + "info"},
        {"Info", reserved + "Info"},
        {"INF", reserved + "INF"},
        {"infeasible", reserved + "infeasible"},
        {"nan", reserved + "nan"},
        {"NaN", reserved + "NaN"},
        {"nAnny", reserved + "nAnny"},
        {"IN", std::nullopt},
        {"NA\xC3\x91", std::nullopt},                // N, A, capital N with tilde
        {"Inf\xC3\xA9", reserved + "Inf\xC3\xA9"},  // three ASCII letters, then e acute
        {"n\xC3\x81N", std::nullopt},               // capital A acute between
    };
    for (const auto& row : rows) {
        // The view points into the row's own string, which lives through the call.
        auto got = check_constraint_name(row.name ? std::optional<std::string_view>(*row.name) : std::nullopt);
        // Compared by hand and not with CHECK_EQ, so that the message can name the row that
        // failed; an optional cannot be streamed.
        if (got != row.reason)
            throw mvtest::Failure{"name '" + row.name.value_or("<none>") + "': got '" + got.value_or("<accepted>") +
                                  "', want '" + row.reason.value_or("<accepted>") + "'"};
    }
}

TEST_CASE("new_constraint moves the constant and stores the name") {
    auto env = new_environment();
    auto x = var(env, "x");

    // x + 3 <= 10 is stored as x <= 7: the constant leaves the left side and is subtracted from
    // the right.
    Constraint a = make(lin(x, 1, 3), Comparator::Le, 10);
    CHECK_EQ(a.lhs.offset, 0.0);
    CHECK_EQ(a.rhs, 7.0);
    CHECK(a.comparator == Comparator::Le);
    CHECK_EQ(a.name, std::string("<NN>"));
    CHECK_EQ(a.name.size(), 4u);
    CHECK(is_unnamed(a));

    // A negative constant raises the right side: 0 - (-2) = 2. A given name is stored as it is.
    Constraint b = make(lin(x, 1, -2), Comparator::Ge, 0, "MyName");
    CHECK_EQ(b.rhs, 2.0);
    CHECK_EQ(b.name, std::string("MyName"));

    const double inf = std::numeric_limits<double>::infinity();
    // The constant is subtracted from itself and not just set to zero, so inf - inf leaves NaN on
    // the left, while the right side becomes 1 - inf = -inf.
    Constraint c = make(lin(x, 1, inf), Comparator::Eq, 1);
    CHECK(std::isnan(c.lhs.offset));
    CHECK_EQ(c.rhs, -inf);

    // A NaN constant spreads to both sides, and building the constraint still succeeds.
    Constraint d = make(lin(x, 1, std::nan("")), Comparator::Eq, 1);
    CHECK(std::isnan(d.lhs.offset));
    CHECK(std::isnan(d.rhs));

    // the terms are kept as built: a cancelled entry stays
    Expression zero = lin(x, 1);
    // x - x leaves an entry with coefficient 0, and x still counts as a variable of the
    // expression.
    CHECK(subtract_assign_expression(zero, lin(x, 1)).ok());
    Constraint e = make(std::move(zero), Comparator::Eq, 0);
    CHECK_EQ(e.lhs.num_variables(), 1u);
    CHECK_EQ(e.lhs.linear.entries.size(), 1u);
    CHECK_EQ(e.lhs.linear.entries[0].coef, 0.0);
}

TEST_CASE("new_constraint refuses an illegal name") {
    auto env = new_environment();
    auto x = var(env, "x");
    // The refusal comes back as an error value with a class and a message, not as an exception.
    // The message is the reason from check_constraint_name behind a fixed prefix.
    auto r = new_constraint(lin(x, 1), Comparator::Le, std::string("info"), 1);
    CHECK(!r.ok());
    CHECK(r.error().cls == ExcClass::IllegalConstraintNameError);
    CHECK_EQ(r.error().msg, std::string("Illegal constraint name: constraint names cannot start with one of 'inf, nan', is info"));
    // An empty name is refused, unlike an absent one, which makes an unnamed constraint.
    auto empty = new_constraint(lin(x, 1), Comparator::Le, std::string(""), 1);
    CHECK_EQ(empty.error().msg, std::string("Illegal constraint name: constraint names cannot be empty strings"));
}

TEST_CASE("set_constraint_name keeps the old name on a refusal") {
    auto env = new_environment();
    auto x = var(env, "x");
    Constraint c = make(lin(x, 1), Comparator::Le, 1);
    // The call returns the reason for a refusal, so has_value() means that the name was not taken.
    // The constraint was unnamed before and must still be.
    CHECK(set_constraint_name(c, "1a").has_value());
    CHECK_EQ(c.name, std::string("<NN>"));
    CHECK(!set_constraint_name(c, "Abc").has_value());
    CHECK_EQ(c.name, std::string("Abc"));
    // "nano" begins with a reserved word. The name to keep is now the one set just before, not the
    // placeholder.
    CHECK(set_constraint_name(c, "nano").has_value());
    CHECK_EQ(c.name, std::string("Abc"));
}

TEST_CASE("automatic keys, named keys and duplicates") {
    auto env = new_environment();
    auto x = var(env, "x");
    Constraint unnamed = make(lin(x, 1), Comparator::Le, 1);

    ConstraintCollection cs;
    // The number of an automatic key is the size of the collection at the insertion, so three
    // unnamed rows get c0, c1 and c2.
    insert_ok(cs, unnamed);
    insert_ok(cs, unnamed);
    insert_ok(cs, unnamed);
    CHECK_EQ(joined(keys(cs)), std::string("c0,c1,c2"));
    // The stored copy takes its key as its name; the constraint passed in stays unnamed, which is
    // why it could be inserted three times.
    for (const auto& [k, c] : cs.entries()) CHECK_EQ(c.name, k);
    CHECK(is_unnamed(unnamed));

    ConstraintCollection named;
    insert_ok(named, make(lin(x, 1), Comparator::Le, 1, "x"));
    // One row is stored already, so the first automatic key is c1 and not c0: named rows count
    // too.
    insert_ok(named, unnamed);
    CHECK_EQ(joined(keys(named)), std::string("x,c1"));

    // The duplicate has another coefficient, comparator and right side. The old right side of 1
    // shows afterwards that a refusal does not overwrite the stored row.
    auto dup = insert_constraint(named, make(lin(x, 2), Comparator::Ge, 0, "x"));
    CHECK(!dup.ok());
    CHECK(dup.error().cls == ExcClass::DuplicateConstraintNameError);
    CHECK_EQ(dup.error().msg, std::string("duplicate constraint name used: x"));
    CHECK_EQ(named.size(), 2u);
    CHECK_EQ(named.map.find("x")->rhs, 1.0);
}

TEST_CASE("an automatic key that is taken moves on to a free number") {
    auto env = new_environment();
    auto x = var(env, "x");
    Constraint unnamed = make(lin(x, 1), Comparator::Le, 1);

    // a user name of the automatic form
    ConstraintCollection cs;
    insert_ok(cs, make(lin(x, 1), Comparator::Le, 5, "c1"));
    insert_ok(cs, unnamed);  // count 1: c1 is taken
    CHECK_EQ(joined(keys(cs)), std::string("c1,c2"));
    insert_ok(cs, unnamed);  // count 2: c2 is taken
    CHECK_EQ(joined(keys(cs)), std::string("c1,c2,c3"));
    // The user's row keeps its content; the automatic key gave way and not the other way round.
    CHECK_EQ(cs.map.find("c1")->rhs, 5.0);

    // after a removal the count falls back onto a key in use
    ConstraintCollection r;
    insert_ok(r, unnamed);
    insert_ok(r, unnamed);
    insert_ok(r, unnamed);
    remove_constraint_by_key(r, ConstraintKey::position(0));  // c2, c1
    // Position 0 was filled by the last row, so c2 is still in use while the size is 2. The search
    // starts at c2, finds it taken and ends at c3.
    insert_ok(r, make(lin(x, 3), Comparator::Eq, 9));         // count 2: c2 taken
    CHECK_EQ(joined(keys(r)), std::string("c2,c1,c3"));
    CHECK_EQ(r.map.find("c3")->rhs, 9.0);
    CHECK_EQ(r.map.find("c3")->name, std::string("c3"));
    CHECK_EQ(r.map.find("c2")->rhs, 1.0);

    // always the first free number from the count on, across named inserts
    // and removals
    ConstraintCollection b;
    for (const char* n : {"c3", "c4", "c5", "c6"}) insert_ok(b, make(lin(x, 1), Comparator::Le, 1, n));
    insert_ok(b, unnamed);  // count 4: c4..c6 taken
    insert_ok(b, make(lin(x, 1), Comparator::Le, 1, "c9"));
    insert_ok(b, unnamed);  // count 6: c6, c7 taken
    CHECK_EQ(joined(keys(b)), std::string("c3,c4,c5,c6,c7,c9,c8"));
    // c8 is the last row, so no other row moves. A search that went on from the highest number
    // given out would miss the freed c8 at the next insertion.
    remove_constraint_by_key(b, ConstraintKey::key("c8"));
    insert_ok(b, unnamed);  // count 6: c8 is free again
    insert_ok(b, unnamed);  // count 7: c7..c9 taken
    CHECK_EQ(joined(keys(b)), std::string("c3,c4,c5,c6,c7,c9,c8,c10"));
    for (const auto& [k, c] : b.entries()) CHECK_EQ(c.name, k);
}

TEST_CASE("a constraint given away is stored as its copy would be") {
    auto env = new_environment();
    std::vector<VariableRef> xs;
    for (int i = 0; i < 9; ++i) xs.push_back(var(env, "x" + std::to_string(i)));
    // lhs of n terms added out of order (a pending tail, spare room), a
    // quadratic entry and a constant
    auto build = [&](size_t n) {
        // Since 5 and 9 share no factor, (k * 5) % 9 gives a different variable for each k below
        // 9. For n = 3 the terms are added in the order x1, x5, x0 with coefficients 3, 2, 1.
        Expression e(env, 2.5);
        for (size_t k = n; k-- > 0;) CHECK(add_assign_variable(e, xs[(k * 5) % 9], 1.0 + static_cast<double>(k)).ok());
        add_quadratic_term(e, xs[1].id, xs[3].id, -4.0);
        return e;
    };
    // Covers a left side without linear terms as well as one that uses all nine variables.
    for (size_t n : {0u, 1u, 2u, 3u, 5u, 9u}) {
        for (bool named : {false, true}) {
            std::optional<std::string> name = named ? std::optional<std::string>("row") : std::nullopt;
            ConstraintCollection copied, moved;
            // Both collections begin with the same row, so the unnamed row that follows gets c1 in
            // each, and a named one keeps "row".
            insert_ok(copied, make(lin(xs[0], 1), Comparator::Le, 1, "first"));
            insert_ok(moved, make(lin(xs[0], 1), Comparator::Le, 1, "first"));
            insert_ok(copied, make(build(n), Comparator::Ge, 7, name));
            // The expression is built afresh, because the move may take its storage and the copied
            // row must not share it.
            Constraint given = make(build(n), Comparator::Ge, 7, name);
            CHECK(insert_constraint(moved, std::move(given)).ok());
            CHECK_EQ(joined(keys(moved)), joined(keys(copied)));
            CHECK(constraint_collections_equal(moved, copied));
            const Constraint& a = copied.entries().back().second;
            const Constraint& b = moved.entries().back().second;
            CHECK_EQ(b.name, a.name);
            CHECK(b.lhs.linear.entries == a.lhs.linear.entries);
            CHECK_EQ(b.lhs.linear.largest, a.lhs.linear.largest);
            // Equal capacities show that a row given away does not bring its spare room along: it
            // is laid out as a copy would be, while equality of the entries alone would not reveal
            // it.
            CHECK_EQ(b.lhs.linear.entries.capacity(), a.lhs.linear.entries.capacity());
            CHECK(b.lhs.active == a.lhs.active);
            CHECK_EQ(b.lhs.active.capacity_bits(), a.lhs.active.capacity_bits());
            CHECK_EQ(fmt_constraint_collection(moved), fmt_constraint_collection(copied));
        }
    }

    // a refused name leaves the given constraint as it was
    ConstraintCollection cs;
    insert_ok(cs, make(lin(xs[0], 1), Comparator::Le, 1, "row"));
    Constraint dup = make(build(5), Comparator::Eq, 3, "row");
    const std::string before = fmt_constraint_debug(dup, dbg::kPlain);
    // std::move is just a cast; the call decides whether anything is taken. The duplicate key must
    // be found before that, since dup is read again below.
    auto r = insert_constraint(cs, std::move(dup));
    CHECK(!r.ok());
    CHECK_EQ(r.error().msg, std::string("duplicate constraint name used: row"));
    CHECK_EQ(cs.size(), 1u);
    // the storage addresses in the debug text stay too: nothing moved out
    CHECK_EQ(fmt_constraint_debug(dup, dbg::kPlain), before);
}

TEST_CASE("lookup by position and key") {
    auto env = new_environment();
    auto x = var(env, "x");
    ConstraintCollection cs;
    // In an empty collection even position 0 is out of bounds, and the lookup answers with an
    // error and does not panic.
    auto empty = get_constraint_by_key(cs, ConstraintKey::position(0));
    CHECK(!empty.ok());
    CHECK(empty.error().cls == ExcClass::NoConstraintForKeyError);
    CHECK_EQ(empty.error().msg, std::string("index '0' out of bounds for constraints of len 0"));

    insert_ok(cs, make(lin(x, 1), Comparator::Le, 1, "a"));
    insert_ok(cs, make(lin(x, 1), Comparator::Ge, 2, "b"));
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::position(1)).value().rhs, 2.0);
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::key("a")).value().rhs, 1.0);
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::position(5)).error().msg,
             std::string("index '5' out of bounds for constraints of len 2"));
    // The largest position must be refused and printed as an unsigned number; a signed one would
    // show as -1.
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::position(UINT64_MAX)).error().msg,
             std::string("index '18446744073709551615' out of bounds for constraints of len 2"));
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::key("y")).error().msg, std::string("no constraint for key: y"));
    // Keys are compared with case, so "A" does not find "a".
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::key("A")).error().msg, std::string("no constraint for key: A"));
    // The text "1" is taken as a key and not as position 1, which exists here.
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::key("1")).error().msg, std::string("no constraint for key: 1"));

    // a lookup hands out a copy
    Constraint got = get_constraint_by_key(cs, ConstraintKey::key("a")).value();
    got.rhs = 100;
    got.lhs.offset = 5;
    CHECK_EQ(cs.map.find("a")->rhs, 1.0);
    CHECK_EQ(cs.map.find("a")->lhs.offset, 0.0);
}

TEST_CASE("replacement keeps the key and stores the given name") {
    auto env = new_environment();
    auto x = var(env, "x");
    ConstraintCollection cs;
    insert_ok(cs, make(lin(x, 1), Comparator::Le, 1, "a"));
    insert_ok(cs, make(lin(x, 1), Comparator::Le, 2, "b"));
    // Keeps the state before the replacements for the equality checks at the end of the case.
    ConstraintCollection before = cs;

    // The row stays at its place under key "a" although its content and name change. Afterwards
    // "z" is a name inside the row and cannot be looked up as a key.
    CHECK(replace_constraint_by_key(cs, ConstraintKey::key("a"), make(lin(x, 2), Comparator::Ge, 7, "z")).ok());
    CHECK_EQ(joined(keys(cs)), std::string("a,b"));
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::key("a")).value().name, std::string("z"));
    CHECK(!get_constraint_by_key(cs, ConstraintKey::key("z")).ok());
    CHECK_EQ(clone_constraint_entries(cs)[0].first, std::string("a"));

    // Unlike an insertion, a replacement gives an unnamed constraint no automatic name, so row "b"
    // holds the placeholder.
    CHECK(replace_constraint_by_key(cs, ConstraintKey::position(1), make(lin(x, 1), Comparator::Eq, 3)).ok());
    CHECK(is_unnamed(*cs.map.find("b")));

    // A miss by key or by position is an error and never an insertion, so the size stays 2.
    auto miss = replace_constraint_by_key(cs, ConstraintKey::key("missing"), make(lin(x, 1), Comparator::Eq, 3));
    CHECK_EQ(miss.error().msg, std::string("no constraint for key: missing"));
    auto out = replace_constraint_by_key(cs, ConstraintKey::position(2), make(lin(x, 1), Comparator::Eq, 3));
    CHECK_EQ(out.error().msg, std::string("index '2' out of bounds for constraints of len 2"));
    CHECK_EQ(cs.size(), 2u);

    // content equality sees the stored name, value equality only the key
    ConstraintCollection renamed = before;
    // The new row equals the old one in everything but its name, so the name alone decides between
    // the two kinds of equality below.
    CHECK(replace_constraint_by_key(renamed, ConstraintKey::key("a"), make(lin(x, 1), Comparator::Le, 1, "z")).ok());
    CHECK(constraint_maps_equal(renamed, before));
    CHECK(!constraint_collections_equal(renamed, before));
}

TEST_CASE("swap removal") {
    auto env = new_environment();
    auto x = var(env, "x");
    auto abc = [&] {
        ConstraintCollection cs;
        for (const char* n : {"a", "b", "c"}) insert_ok(cs, make(lin(x, 1), Comparator::Le, 1, n));
        return cs;
    };
    ConstraintCollection cs = abc();
    // The last row fills the gap, so a, b, c becomes c, b. The other rows keep their places, but
    // the order of insertion is lost.
    remove_constraint_by_key(cs, ConstraintKey::position(0));
    CHECK_EQ(joined(keys(cs)), std::string("c,b"));
    // The row that moved must be found by its key at its new position; an index entry still
    // holding position 2 would point past the end.
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::key("c")).value().name, std::string("c"));
    CHECK_EQ(get_constraint_by_key(cs, ConstraintKey::position(0)).value().name, std::string("c"));

    cs = abc();
    // Removing the last row moves nothing, and removing "a" next brings "b" from position 1 to 0.
    remove_constraint_by_key(cs, ConstraintKey::key("c"));
    CHECK_EQ(joined(keys(cs)), std::string("a,b"));
    remove_constraint_by_key(cs, ConstraintKey::key("a"));
    CHECK_EQ(joined(keys(cs)), std::string("b"));
    remove_constraint_by_key(cs, ConstraintKey::position(0));
    CHECK(cs.empty());

    cs = abc();
    // A position or key that is not there is ignored without an error, unlike in lookup and
    // replacement. "0" counts as a key here and does not remove the first row.
    remove_constraint_by_key(cs, ConstraintKey::position(7));
    remove_constraint_by_key(cs, ConstraintKey::key("d"));
    remove_constraint_by_key(cs, ConstraintKey::key("0"));
    CHECK_EQ(joined(keys(cs)), std::string("a,b,c"));
}

TEST_CASE("value equality and content equality") {
    auto env = new_environment();
    auto x = var(env, "x");
    auto y = var(env, "y");
    Constraint ca = make(lin(x, 1), Comparator::Le, 1, "a");
    Constraint cb = make(lin(y, 2), Comparator::Ge, 0, "b");

    // ab and ba hold the same rows in opposite order, and both equalities ignore the order.
    ConstraintCollection ab, ba, empty1, empty2;
    insert_ok(ab, ca);
    insert_ok(ab, cb);
    insert_ok(ba, cb);
    insert_ok(ba, ca);
    CHECK(constraint_maps_equal(ab, ba));
    CHECK(constraint_collections_equal(ab, ba));
    CHECK(constraint_maps_equal(empty1, empty2));
    CHECK(constraint_collections_equal(empty1, empty2));
    CHECK(!constraint_maps_equal(ab, empty1));

    // equal constraints under other keys
    ConstraintCollection other_keys;
    insert_ok(other_keys, make(lin(x, 1), Comparator::Le, 1, "p"));
    insert_ok(other_keys, make(lin(y, 2), Comparator::Ge, 0, "q"));
    // The rows are equal pair by pair, so the keys alone make the collections differ.
    CHECK(!constraint_maps_equal(ab, other_keys));

    // one field differs
    for (Constraint changed : {make(lin(x, 1), Comparator::Ge, 1, "a"), make(lin(x, 1), Comparator::Le, 2, "a"),
                               make(lin(x, 3), Comparator::Le, 1, "a")}) {
        // Each round changes the comparator, the right side or the coefficient of row "a" and
        // keeps its key and the second row, so one field must be enough to make both equalities
        // fail.
        ConstraintCollection c2;
        insert_ok(c2, changed);
        insert_ok(c2, cb);
        CHECK(!constraint_maps_equal(ab, c2));
        CHECK(!constraint_collections_equal(ab, c2));
    }

    // 0.0 equals -0.0; NaN equals nothing, not even its own copy
    ConstraintCollection pz, nz, nan1;
    insert_ok(pz, make(lin(x, 1), Comparator::Le, 0.0, "a"));
    insert_ok(nz, make(lin(x, 1), Comparator::Le, -0.0, "a"));
    CHECK(constraint_maps_equal(pz, nz));
    insert_ok(nan1, make(lin(x, 1), Comparator::Le, std::nan(""), "a"));
    // A copy with the same NaN still compares unequal, so equality cannot be used to check that a
    // collection with a NaN was copied well.
    ConstraintCollection nan2 = nan1;
    CHECK(!constraint_maps_equal(nan1, nan2));
    CHECK(!constraint_collections_equal(nan1, nan2));

    // another environment: unequal as values, equal by content
    SharedEnvironment env2 = deep_clone_environment(env);
    ConstraintCollection moved;
    for (const auto& [k, c] : ab.entries()) {
        Constraint m = c;
        m.lhs = clone_expression_into_environment(c.lhs, env2);
        insert_ok(moved, m);
    }
    // Value equality tells apart the same id in two environments; content equality does not look
    // at which environment it is.
    CHECK(!constraint_maps_equal(ab, moved));
    CHECK(constraint_collections_equal(ab, moved));
}

TEST_CASE("distinct comparators in first-appearance order") {
    auto env = new_environment();
    auto x = var(env, "x");
    ConstraintCollection cs;
    CHECK(collect_distinct_comparators(cs).empty());
    // Four rows with three different comparators: the second Le adds nothing, and Ge is listed
    // last because it is met last.
    for (Comparator c : {Comparator::Le, Comparator::Eq, Comparator::Le, Comparator::Ge})
        insert_ok(cs, make(lin(x, 1), c, 0));
    auto got = collect_distinct_comparators(cs);
    CHECK(got == (std::vector<Comparator>{Comparator::Le, Comparator::Eq, Comparator::Ge}));

    ConstraintCollection g;
    // Ge stands before Eq here, so the result follows the rows and not a fixed order of
    // comparators.
    for (Comparator c : {Comparator::Ge, Comparator::Ge, Comparator::Eq}) insert_ok(g, make(lin(x, 1), c, 0));
    CHECK(collect_distinct_comparators(g) == (std::vector<Comparator>{Comparator::Ge, Comparator::Eq}));
}

TEST_CASE("collection from a decoded list") {
    auto env = new_environment();
    auto x = var(env, "x");
    std::vector<Constraint> list = {make(lin(x, 1), Comparator::Le, 0), make(lin(x, 1), Comparator::Le, 1, "a"),
                                    make(lin(x, 1), Comparator::Le, 2)};
    ConstraintCollection cs = constraint_collection_from_list(std::move(list));
    // The named row takes up number 1, so the third row gets c2. The numbers follow the rows
    // stored so far and not the count of unnamed ones.
    CHECK_EQ(joined(keys(cs)), std::string("c0,a,c2"));
    for (const auto& [k, c] : cs.entries()) CHECK_EQ(c.name, k);

    // a key met twice: the later constraint takes a free automatic key
    std::vector<Constraint> twice = {make(lin(x, 1), Comparator::Le, 0, "a"), make(lin(x, 1), Comparator::Le, 1, "c1"),
                                     make(lin(x, 1), Comparator::Le, 2, "a"), make(lin(x, 1), Comparator::Le, 3)};
    // Where insert_constraint refuses a duplicate, the list keeps it under a new key. The second
    // "a" comes with two rows stored and gets c2; the unnamed row comes with three and gets c3.
    ConstraintCollection t = constraint_collection_from_list(std::move(twice));
    CHECK_EQ(t.size(), 4u);
    CHECK_EQ(joined(keys(t)), std::string("a,c1,c2,c3"));
    // The first "a" keeps its key, and the right sides 2 and 3 show that the later rows are stored
    // in list order.
    CHECK_EQ(t.map.find("a")->rhs, 0.0);
    CHECK_EQ(t.map.find("c2")->rhs, 2.0);
    CHECK_EQ(t.map.find("c3")->rhs, 3.0);
    for (const auto& [k, c] : t.entries()) CHECK_EQ(c.name, k);
}

TEST_CASE("text of a constraint") {
    auto env = new_environment();
    auto x = var(env, "x");
    auto y = var(env, "y");
    Expression xy = add_variable_to_expression(lin(x, 1), y).value();
    CHECK_EQ(fmt_constraint(make(xy, Comparator::Le, 5)), std::string("x + y <= 5"));
    CHECK_EQ(fmt_constraint(make(lin(x, -2.5), Comparator::Ge, 0.5)), std::string("-2.5 * x >= 0.5"));
    // The constant 4 moves to the right side before anything is printed: 1 - 4 = -3.
    CHECK_EQ(fmt_constraint(make(lin(x, 1, 4), Comparator::Eq, 1)), std::string("x == -3"));
    // An expression without terms prints as nothing, so the text begins with the blank before the
    // comparator.
    CHECK_EQ(fmt_constraint(make(Expression(env), Comparator::Le, 5)), std::string(" <= 5"));
    // A term with coefficient 0 is left out of the text although its entry is still stored.
    CHECK_EQ(fmt_constraint(make(lin(x, 0), Comparator::Eq, std::nan(""))), std::string(" == NaN"));
    CHECK_EQ(fmt_constraint(make(lin(x, 1), Comparator::Le, std::numeric_limits<double>::infinity())),
             std::string("x <= inf"));
    // Large numbers are written out in full and not with an exponent.
    CHECK_EQ(fmt_constraint(make(lin(x, 1), Comparator::Le, 1e21)), std::string("x <= 1000000000000000000000"));
    // the name is not part of the text
    CHECK_EQ(fmt_constraint(make(lin(x, 1), Comparator::Le, 1, "named")), std::string("x <= 1"));
}

TEST_CASE("text of a collection") {
    auto env = new_environment();
    auto x = var(env, "x");
    auto y = var(env, "y");
    ConstraintCollection cs;
    CHECK_EQ(fmt_constraint_collection(cs), std::string(""));

    insert_ok(cs, make(lin(x, 1), Comparator::Le, 1, "a"));
    insert_ok(cs, make(lin(y, 2), Comparator::Ge, 0));
    insert_ok(cs, make(Expression(env), Comparator::Eq, 3, "e"));
    // Rows are joined by line breaks with none at the end. The empty left side of "e" gives two
    // blanks: one after the colon and one before the comparator.
    CHECK_EQ(fmt_constraint_collection(cs), std::string("a: x <= 1\nc1: 2 * y >= 0\ne:  == 3"));

    // labelled by the key, also after a replacement stored another name
    CHECK(replace_constraint_by_key(cs, ConstraintKey::key("a"), make(lin(x, 1), Comparator::Le, 1, "zzz")).ok());
    // An unnamed replacement is labelled "e" as well, so the placeholder never shows in the text.
    CHECK(replace_constraint_by_key(cs, ConstraintKey::key("e"), make(lin(x, 1), Comparator::Le, 1)).ok());
    CHECK_EQ(fmt_constraint_collection(cs), std::string("a: x <= 1\nc1: 2 * y >= 0\ne: x <= 1"));
}

TEST_CASE("long constraint texts break before column 80 and indent by 2") {
    auto env = new_environment();
    Expression e(env);
    // Each name has 29 bytes, so two terms joined by " + " take 61.
    for (int i = 0; i < 8; ++i) {
        auto v = var(env, "a_rather_long_variable_name_" + std::to_string(i));
        CHECK(add_assign_variable(e, v, 1.0).ok());
    }
    ConstraintCollection cs;
    // The labels take 7 and 8 bytes, so the first lines reach 68 and 69 and a third term would
    // pass 80 in both. That is why one body text fits both rows.
    insert_ok(cs, make(e, Comparator::Le, 4, "first"));
    insert_ok(cs, make(e, Comparator::Ge, 1, "second"));
    // a break comes before a piece that would pass byte 80, so the broken
    // line keeps its separating blank; continuation lines are indented by 2
    const std::string body =
        "a_rather_long_variable_name_0 + a_rather_long_variable_name_1 \n"
        "  + a_rather_long_variable_name_2 + a_rather_long_variable_name_3 \n"
        "  + a_rather_long_variable_name_4 + a_rather_long_variable_name_5 \n"
        "  + a_rather_long_variable_name_6 + a_rather_long_variable_name_7";
    CHECK_EQ(fmt_constraint_collection(cs), "first: " + body + " <= 4\nsecond: " + body + " >= 1");

    // the constraint's own text starts at column 0 and has no indentation
    std::string single = fmt_constraint(*cs.map.find("first"));
    CHECK_EQ(single.substr(0, single.find('\n')),
             std::string("a_rather_long_variable_name_0 + a_rather_long_variable_name_1 "));
    CHECK(single.find("\n+ a_rather_long_variable_name_") != std::string::npos);

    // a label that would pass byte 80 goes to a new line, even at column 0
    ConstraintCollection wide;
    // With the colon and the blank the label takes 82 bytes and fits no line. The text therefore
    // begins with an empty line, and the short label "x" after it is placed as usual.
    std::string long_name(80, 'n');
    insert_ok(wide, make(Expression(env), Comparator::Le, 4, long_name));
    insert_ok(wide, make(Expression(env), Comparator::Le, 5, "x"));
    // the comparator then starts the next line, at the constraint's indentation
    CHECK_EQ(fmt_constraint_collection(wide), "\n" + long_name + ": \n  <= 4\nx:  <= 5");
}

TEST_CASE("debug form of a constraint") {
    auto env = new_environment();
    auto x = var(env, "x");
    Constraint c = make(lin(x, 1), Comparator::Le, 5);
    std::string plain = fmt_constraint_debug(c, dbg::kPlain);
    // rfind from position 0 can match at the very start alone, so a result of 0 means that the
    // text begins with this prefix.
    CHECK_EQ(plain.rfind("Constraint { lhs: ", 0), 0u);
    CHECK(plain.find(", rhs: 5.0, comparator: Le, name: \"<NN>\" }") != std::string::npos);

    std::string pretty = fmt_constraint_debug(c, dbg::kPretty);
    CHECK_EQ(pretty.rfind("Constraint {\n    lhs: ", 0), 0u);
    const std::string tail = "    rhs: 5.0,\n    comparator: Le,\n    name: \"<NN>\",\n}";
    // The size is compared first because the subtraction would wrap around for a text shorter than
    // the tail.
    CHECK(pretty.size() > tail.size() && pretty.compare(pretty.size() - tail.size(), tail.size(), tail) == 0);
    // nested lines of the lhs are indented by four more blanks
    size_t nl = pretty.find('\n', pretty.find("lhs: "));
    CHECK_EQ(pretty.substr(nl + 1, 8), std::string("        "));

    // Quotes in the name must come out escaped, and a small right side keeps its exponent form.
    Constraint q = make(lin(x, 1), Comparator::Eq, 1e-5, "say \"hi\"");
    CHECK(fmt_constraint_debug(q, dbg::kPlain).find("rhs: 1e-5, comparator: Eq, name: \"say \\\"hi\\\"\" }") !=
          std::string::npos);
}

TEST_CASE("holder dispatch: owned collections and views of a model") {
    auto env = new_environment();
    auto x = var(env, "x");
    SharedModel m = new_shared_model(new_model_in_environment(std::string("m"), 0, env));
    // The view holds a handle to the model and not a copy of its constraints, so it sees each
    // later change of the model.
    ConstraintCollectionHolder view = ConstraintCollectionView{m};

    // changes through a view reach the model
    Result<void> r = with_constraints(
        view, [&](ConstraintCollection& cs) { return insert_constraint(cs, make(lin(x, 1), Comparator::Le, 1, "a")); });
    CHECK(r.ok());
    // The guard is a temporary and releases the lock at the end of the statement, so the next
    // check sees the state that with_constraints left.
    CHECK_EQ(m.try_lock()->constraints.size(), 1u);
    CHECK(!m.is_locked());

    auto items = collect_constraint_items(view);
    CHECK_EQ(items.size(), 1u);
    CHECK_EQ(items[0].first, std::string("a"));

    // a copy taken from a view is independent of the model
    ConstraintCollectionHolder owned = clone_constraint_collection(view);
    // One row is stored already, so the new one gets key c1; removing c1 below makes the two
    // holders equal again.
    insert_ok(std::get<ConstraintCollection>(owned), make(lin(x, 1), Comparator::Le, 2));
    CHECK_EQ(m.try_lock()->constraints.size(), 1u);
    CHECK(!holders_maps_equal(owned, view));
    remove_constraint_by_key(std::get<ConstraintCollection>(owned), ConstraintKey::key("c1"));
    CHECK(holders_maps_equal(owned, view));
    CHECK(holders_maps_equal(view, owned));
    CHECK(holders_collections_equal(view, owned));

    // two views of one model are equal without locking, even with a NaN inside
    insert_ok(m.try_lock()->constraints, make(lin(x, 1), Comparator::Le, std::nan("")));
    ConstraintCollectionHolder view2 = ConstraintCollectionView{m};
    {
        // With the model locked, any further try to lock it would panic, so these calls pass only
        // if they see that both views share one model.
        auto held = m.try_lock();
        CHECK(holders_maps_equal(view, view2));
        CHECK(holders_collections_equal(view, view2));
    }

    // views of two models lock both, the left one first
    SharedModel m2 = new_shared_model(new_model_in_environment(std::string("m2"), 0, env));
    ConstraintCollectionHolder other = ConstraintCollectionView{m2};
    // Both guards live until the end of the statement. This works because the models are two
    // cells; the same model on both sides would panic as busy.
    m2.try_lock()->constraints = m.try_lock()->constraints;
    CHECK(!holders_maps_equal(view, other));  // the NaN right-hand side
    // Position 1 is the NaN row in both models. Without it the rows are equal by value, although
    // the models are different.
    remove_constraint_by_key(m.try_lock()->constraints, ConstraintKey::position(1));
    remove_constraint_by_key(m2.try_lock()->constraints, ConstraintKey::position(1));
    CHECK(holders_maps_equal(view, other));
    CHECK(!m.is_locked() && !m2.is_locked());

    // a busy model is a panic
    auto held = m.try_lock();
    bool panicked = false;
    try {
        collect_constraint_items(view);
    } catch (const Panic&) {
        panicked = true;
    }
    CHECK(panicked);
}

TEST_CASE("a stored row's active set read from its terms") {
    auto env = new_environment();
    std::vector<VariableRef> xs;
    for (int i = 0; i < 12; ++i) xs.push_back(var(env, "x" + std::to_string(i)));
    auto row = [&](std::vector<int> ids, double zero_at = -1) {
        Expression e(env);
        // The ids are added in the order given, not sorted. The term named by zero_at gets
        // coefficient 0; the default -1 matches no id.
        for (int i : ids) CHECK(add_assign_variable(e, xs[i], i == zero_at ? 0.0 : 1.0 + i).ok());
        return e;
    };
    ConstraintCollection cs;
    insert_ok(cs, make(row({7, 1, 3, 9, 5, 11}, 3), Comparator::Le, 1, "r"));
    Expression marked = row({0, 2, 4, 6, 8});
    mark_variable_active(marked, 10);  // an id without a term: the set keeps its own storage
    insert_ok(cs, make(std::move(marked), Comparator::Ge, 2));
    insert_ok(cs, make(row({4, 2, 8, 6, 0}), Comparator::Eq, 3, "s"));
    // Refers to a row inside cs, so it must not be read after the removal further down, which
    // moves rows.
    const Expression& r = cs.map.find("r")->lhs;
    // In this form the set keeps no ids of its own and reads them from the linear terms. Row "c1"
    // cannot use it, because its id 10 has no term.
    CHECK(r.active.in_terms_form());
    CHECK(!cs.map.find("c1")->lhs.active.in_terms_form());
    CHECK_EQ(r.num_variables(), 6u);
    // The length is the largest id plus one, 11 + 1 = 12, while six ids are active.
    CHECK_EQ(r.active.len(), 12u);
    // x3 has coefficient 0 and is still active, since its term exists. Asking for id 12, past the
    // end, gives false and is allowed.
    CHECK(r.active.test(3) && !r.active.test(4) && !r.active.test(12));
    CHECK(r.active.ids() == std::vector<uint32_t>({1, 3, 5, 7, 9, 11}));

    // copies keep the form and read their own terms; a copy of the set alone holds the ids
    ConstraintCollection copy = cs;
    CHECK(copy.map.find("r")->lhs.active.in_terms_form());
    CHECK(constraint_collections_equal(copy, cs));
    // A set copied without its expression has no terms to read from, so it must take the ids
    // along. Equality has to hold between the two forms in both directions.
    ActiveSet alone = r.active;
    CHECK(!alone.in_terms_form());
    CHECK(alone == r.active && r.active == alone);
    CHECK_EQ(alone.capacity_bits(), r.active.capacity_bits());

    // a change to a stored row gives the set storage of its own first
    Expression& lhs = copy.map.entry_at(0).second.lhs;
    // x0 is new to the row, so the count goes from 6 to 7. The set must leave the terms form in
    // step with the new term.
    CHECK(add_assign_variable(lhs, xs[0], 2.0).ok());
    CHECK(!lhs.active.in_terms_form());
    CHECK_EQ(lhs.num_variables(), 7u);
    CHECK(add_assign_variable(lhs, xs[0], 1.0).ok());  // an id held already
    CHECK_EQ(lhs.num_variables(), 7u);
    Expression& s = copy.map.entry_at(2).second.lhs;
    CHECK(s.active.in_terms_form());
    // Growing extends the range of ids to 40 but activates none, so the count stays 5. The terms
    // cannot express the longer range, hence the set's own storage.
    s.active.grow(40);
    CHECK(!s.active.in_terms_form());
    CHECK_EQ(s.active.len(), 40u);
    CHECK_EQ(s.num_variables(), 5u);
    // The changes were made in the copy; r still reads six ids and length 12 from its own terms.
    CHECK_EQ(r.num_variables(), 6u);  // the source is untouched
    CHECK_EQ(r.active.len(), 12u);

    // swap removal and growth move rows with their sets
    remove_constraint_by_key(cs, ConstraintKey::position(0));
    const Expression& moved = cs.map.find("s")->lhs;
    CHECK(moved.active.in_terms_form());
    CHECK(moved.active.ids() == std::vector<uint32_t>({0, 2, 4, 6, 8}));
    // Two rows are left, so the forty new ones get the keys c2 to c41. The growth may move every
    // row, which is why "s" is looked up again and the earlier reference is not used.
    for (int k = 0; k < 40; ++k) insert_ok(cs, make(row({11, 1, 3, 5, 7, 9}), Comparator::Le, k));
    CHECK(cs.map.find("s")->lhs.active.ids() == std::vector<uint32_t>({0, 2, 4, 6, 8}));
    CHECK(cs.map.find("c41")->lhs.active.in_terms_form());
    // the debug text reads as the copy's, apart from the storage address
    auto masked = [](std::string t) {
        const size_t at = t.find("addr: ");
        return t.erase(at, t.find(',', at) - at);
    };
    const Constraint& last = *cs.map.find("c41");
    CHECK_EQ(masked(fmt_constraint_debug(last, dbg::kPlain)),
             masked(fmt_constraint_debug(clone_constraint(last), dbg::kPlain)));
}

TEST_CASE("rows whose key differs from their name move and leave as keys") {
    auto env = new_environment();
    auto x = var(env, "x");
    ConstraintCollection cs;
    for (const char* n : {"a", "b", "c", "d"}) insert_ok(cs, make(lin(x, 1), Comparator::Le, 1, n));
    // From here on the key "d" and the name "zz" differ, and row "b" holds the placeholder; a step
    // that took the name for the key would look for rows that do not exist.
    CHECK(replace_constraint_by_key(cs, ConstraintKey::key("d"), make(lin(x, 2), Comparator::Ge, 4, "zz")).ok());
    CHECK(replace_constraint_by_key(cs, ConstraintKey::key("b"), make(lin(x, 3), Comparator::Eq, 5)).ok());
    CHECK_EQ(joined(keys(cs)), std::string("a,b,c,d"));
    // d (name zz) moves into position 0, then back to its name's key
    remove_constraint_by_key(cs, ConstraintKey::key("a"));
    CHECK_EQ(joined(keys(cs)), std::string("d,b,c"));
    CHECK_EQ(cs.map.find("d")->name, std::string("zz"));
    // The move must not make the stored name a key.
    CHECK(!cs.map.contains("zz"));
    // Key and name agree again for "d", while the next line makes them differ for "c", so the copy
    // below holds rows of each kind.
    CHECK(replace_constraint_by_key(cs, ConstraintKey::key("d"), make(lin(x, 2), Comparator::Ge, 4, "d")).ok());
    CHECK(replace_constraint_by_key(cs, ConstraintKey::key("c"), make(lin(x, 2), Comparator::Ge, 4, "q")).ok());
    ConstraintCollection copy = cs;
    remove_constraint_by_key(copy, ConstraintKey::key("b"));  // c (name q) moves into position 1
    CHECK_EQ(joined(keys(copy)), std::string("d,c"));
    CHECK_EQ(copy.map.find("c")->name, std::string("q"));
    // The removal in the copy must leave the source with its rows and order.
    CHECK_EQ(joined(keys(cs)), std::string("d,b,c"));
    CHECK(is_unnamed(*cs.map.find("b")));
    // a removed key is free again, a held one too
    insert_ok(copy, make(lin(x, 1), Comparator::Le, 1, "b"));
    CHECK_EQ(joined(keys(copy)), std::string("d,c,b"));
    // "c" leaves by its key although its name is "q". The last row "b" takes position 1, which
    // gives d, b.
    remove_constraint_by_key(copy, ConstraintKey::key("c"));
    CHECK_EQ(joined(keys(copy)), std::string("d,b"));
    // The key is free again although the removed row had another name, and the new row holds its
    // own name and not the old "q".
    insert_ok(copy, make(lin(x, 1), Comparator::Le, 1, "c"));
    CHECK_EQ(copy.map.find("c")->name, std::string("c"));
    CHECK_EQ(fmt_constraint_collection(copy).substr(0, 3), std::string("d: "));
}
