/*
 * Checks how an environment stores variables in slots, reuses freed ids, finds names, resolves
 * bounds, prints itself, compares with others and behaves under its lock. An operation on an
 * environment tries the lock once instead of waiting, so a test that looks at the raw state must
 * let its guard go before it calls the next operation on the same environment. Small helpers turn
 * a refused add into a test failure, a panic into text, and the raw state into a consistency check
 * run after changes. The last cases leave environments aside and drive the name index over plain
 * vectors, comparing a single bulk move with the same move done in steps.
 */
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "check.hpp"
#include "core/environment/active.hpp"
#include "core/environment/environment.hpp"
#include "core/variable/hash.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

using namespace mv;

namespace {

// Runs f and hands back the panic's text so that callers can compare it. A panic without a payload
// gives an empty string and a normal return gives "<no panic>", so a missing panic shows up as a
// text mismatch. Exceptions of other types pass through.
template <class F>
std::string panic_of(F&& f) {
    try {
        f();
    } catch (const Panic& p) {
        return p.payload().value_or("");
    }
    return "<no panic>";
}

// The size test must come first: with a tail longer than s, the unsigned subtraction would wrap to
// a huge position and compare would throw. Used where only the end of a panic text is fixed.
bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Adds a variable that the test expects to be accepted and throws a test failure carrying the
// refusal text otherwise. Leaving out vt and b passes nullopt on, so add_variable picks the
// defaults. Tests of refusals call add_variable directly instead.
VariableRef add(const SharedEnvironment& env, const std::string& name, std::optional<Vtype> vt = std::nullopt,
                std::optional<LazyBounds> b = std::nullopt) {
    auto r = add_variable(env, name, vt, b);
    if (!r.ok()) throw mvtest::Failure{"add_variable(" + name + ") failed: " + r.error().msg};
    return std::move(r).value();
}

// The environment invariants, checked from the raw state.
void check_invariants(const SharedEnvironment& env) {
    // The guard is held until the function returns, so a caller must not hold one on the same
    // environment when it calls this.
    auto st = env.try_lock();
    // Each slot is either live or freed: after adding three variables and removing one, the table
    // still has three slots, varcount is 2 and ghost_vars holds one id.
    CHECK_EQ(st->variables.size(), static_cast<size_t>(st->varcount) + st->ghost_vars.size());
    std::vector<int> seen(st->variables.size(), 0);
    for (uint64_t g : st->ghost_vars) {
        CHECK(g < st->variables.size());
        // Counting up here catches an id listed twice in ghost_vars, which would later be given to
        // two variables; the marks also tell the next loop which slots to skip.
        CHECK_EQ(++seen[g], 1);
        CHECK_EQ(st->variables[g].name.str(), std::string("GHOST_VAR"));
        CHECK(st->variables[g].vtype == Vtype::Ghost);
    }
    size_t live = 0;
    for (size_t i = 0; i < st->variables.size(); ++i) {
        // A slot is taken as live because its id is not in ghost_vars, not because of its name, so
        // a live variable that is itself called GHOST_VAR is still checked.
        if (seen[i]) continue;
        ++live;
        const VarId* id = st->variables_lookup.find(st->variables[i].name, st->variables);
        CHECK(id != nullptr);
        CHECK_EQ(*id, i);
        CHECK_EQ(st->variables.env_id(i, st->id), st->id);
    }
    // The loop proves that each live name is found; equal sizes prove the reverse, that no entry
    // of a removed name is left behind.
    CHECK_EQ(st->variables_lookup.size(), live);
}

}  // namespace

TEST_CASE("environment ids come from one counter; a deep clone draws the next one") {
    auto a = new_environment();
    auto b = new_environment();
    auto c = deep_clone_environment(a);
    // The three environments are created back to back and the sums depend on it: a new environment
    // or clone made in between would draw an id and shift them.
    CHECK_EQ(environment_id(b), environment_id(a) + 1);
    CHECK_EQ(environment_id(c), environment_id(a) + 2);
    add(a, "x");
    auto d = deep_clone_environment(a);
    auto st = d.try_lock();
    CHECK(st->id != environment_id(a));
    // The copied record has to report the clone's id. If it kept the id of the source, the
    // variable would claim to belong to an environment it is not stored in.
    CHECK_EQ(st->variables.env_id(0, st->id), st->id);
}

TEST_CASE("freed ids are reused last-in first-out") {
    struct Case {
        std::vector<std::string> adds;
        std::vector<std::string> removes;
        std::vector<std::string> later;
        std::vector<VarId> expected;
    };
    // In the second row a and b free ids 0 and then 1, so d takes 1 and e takes 0. In the third
    // row c and a free 2 and then 0; d and e take 0 and 2, and f finds no freed id left and gets
    // the new slot 3.
    const Case cases[] = {
        {{"x", "y"}, {"x"}, {"z"}, {0}},
        {{"a", "b", "c"}, {"a", "b"}, {"d", "e"}, {1, 0}},
        {{"a", "b", "c"}, {"c", "a"}, {"d", "e", "f"}, {0, 2, 3}},
    };
    for (const auto& c : cases) {
        auto env = new_environment();
        std::vector<VariableRef> refs;
        for (const auto& n : c.adds) refs.push_back(add(env, n));
        for (const auto& n : c.removes) remove_variable(env, *get_variable(env, n));
        check_invariants(env);
        for (size_t i = 0; i < c.later.size(); ++i) {
            CHECK_EQ(add(env, c.later[i]).id, c.expected[i]);
            check_invariants(env);
        }
    }
}

TEST_CASE("removal leaves a ghost slot; refs to it read as absent") {
    auto env = new_environment();
    auto x = add(env, "x", Vtype::Integer);
    auto y = add(env, "y");
    remove_variable(env, x);
    check_invariants(env);
    CHECK(!get_variable(env, "x"));
    CHECK_EQ(num_variables(env), 1u);
    CHECK(live_variable_names(env) == std::vector<std::string>{"y"});
    CHECK(!environment_contains(env, "x"));
    CHECK(environment_contains(env, "y"));
    CHECK(lock_check_variable_removed(x));
    CHECK(!variable_name_by_ref(x));
    CHECK(!variable_vtype_by_ref(x));
    CHECK(!variable_bounds_by_ref(x));
    // Reading by id gives the raw ghost record, while reading by ref reports nothing for the same
    // slot. Callers holding only an id must therefore expect this name and vtype.
    CHECK_EQ(variable_name_by_id(env, 0), std::string("GHOST_VAR"));
    CHECK(variable_vtype_by_id(env, 0) == Vtype::Ghost);
    CHECK_EQ(variable_refs(env).size(), 1u);
    CHECK_EQ(variable_refs(env)[0].id, y.id);
    {
        // The inner braces release the guard before the add below, which would otherwise panic on
        // the held lock.
        auto st = env.try_lock();
        CHECK_EQ(st->variables.env_id(0, st->id), 0u);
        CHECK(st->variables.bounds(0).lower.unbounded && st->variables.bounds(0).upper.unbounded);
    }
    // after reuse the old ref reads the new record
    add(env, "w", Vtype::Real);
    CHECK_EQ(*variable_name_by_ref(x), std::string("w"));
    CHECK(!lock_check_variable_removed(x));
}

TEST_CASE("removing a slot that is already free keeps the state consistent") {
    auto env = new_environment();
    auto a = add(env, "a");
    auto g = add(env, "GHOST_VAR", Vtype::Real);  // a live variable with the ghost's name
    add(env, "b");
    remove_variable(env, a);
    // The second removal meets a slot that is already free and bears the name GHOST_VAR, the same
    // as the live variable g. It must not list id 0 twice, lower varcount again or drop g's lookup
    // entry, which is what the checks after it establish.
    remove_variable(env, a);
    check_invariants(env);
    CHECK_EQ(num_variables(env), 2u);
    CHECK(get_variable(env, "GHOST_VAR").has_value());
    CHECK_EQ(get_variable(env, "GHOST_VAR")->id, g.id);
    {
        auto st = env.try_lock();
        CHECK(st->ghost_vars == std::vector<uint64_t>{0});
    }
    CHECK_EQ(add(env, "c").id, 0u);
    // Only id 0 was free and c has taken it, so d extends the table of three slots with id 3.
    CHECK_EQ(add(env, "d").id, 3u);
    check_invariants(env);
    // the live GHOST_VAR itself can be removed and its id comes back
    remove_variable(env, g);
    check_invariants(env);
    CHECK(!get_variable(env, "GHOST_VAR"));
    CHECK_EQ(add(env, "e").id, g.id);
}

TEST_CASE("a live variable of vtype __Ghost counts as live but reads as absent through a ref") {
    auto env = new_environment();
    auto g = add(env, "g", Vtype::Ghost);
    CHECK_EQ(num_variables(env), 1u);
    CHECK(live_variable_names(env) == std::vector<std::string>{"g"});
    // Nothing was removed here, yet the check says so because of the vtype. A true result
    // therefore does not prove that the id is in ghost_vars.
    CHECK(lock_check_variable_removed(g));
    auto st = env.try_lock();
    CHECK(st->variables.bounds(0).lower.unbounded);
    CHECK(st->variables.bounds(0).upper.unbounded);
}

TEST_CASE("freed ids outside the table or on live slots are not reused") {
    EnvironmentState st;
    st.id = next_environment_id();
    st.variables.push_back(VariableRecord{VariableName("x"), Vtype::Binary, 0});
    // The state is put together by hand in the order the index needs: the record goes into the
    // table first, because try_insert is given that table along with the name and the id.
    st.variables_lookup.try_insert("x", 0, st.variables);
    st.varcount = 1;
    st.ghost_vars = {0, 7};  // malformed: 7 beyond the table, 0 is live
    auto env = make_shared_environment(std::move(st));
    // a taken name is refused with the freed ids left as they were
    CHECK(!add_variable(env, "x", std::nullopt, std::nullopt).ok());
    CHECK((env.try_lock()->ghost_vars == std::vector<uint64_t>{0, 7}));
    // The table has one slot, so y gets id 1 rather than 7 or the live 0. Afterwards there are two
    // slots and two live variables, and the invariants hold only if both malformed ids have left
    // ghost_vars.
    CHECK_EQ(add(env, "y").id, 1u);
    check_invariants(env);
    CHECK_EQ(*variable_name_by_ref(VariableRef{env, 0}), std::string("x"));
}

TEST_CASE("add_variable refusals and their texts") {
    struct Case {
        const char* name;
        const char* msg;  // null: accepted
    };
    const char* start = "variable creation failed: Variable names must start with an alphabetic character.";
    const char* chars =
        "variable creation failed: Variable names must only contain alphanumeric characters or '_' or ','.";
    // The bytes c3 a9 are a letter in UTF-8 but are refused both at the start and later in a name,
    // so only ASCII letters count. The first such literal is split because the following a would
    // extend the hex escape.
    const Case cases[] = {
        {"", start},       {"1x", start},       {"\xc3\xa9" "a", start}, {"_a", start}, {"a-b", chars},
        {"a b", chars},    {"a\xc3\xa9", chars}, {"a,b", nullptr},        {"a_1", nullptr}, {"GHOST_VAR", nullptr},
        {"Zz9", nullptr},
    };
    auto env = new_environment();
    for (const auto& c : cases) {
        auto r = add_variable(env, c.name, std::nullopt, std::nullopt);
        if (!c.msg) {
            CHECK(r.ok());
            continue;
        }
        CHECK(!r.ok());
        CHECK_EQ(r.error().msg, std::string(c.msg));
        CHECK(r.error().cls == ExcClass::VariableNamesError);
    }
    check_invariants(env);
    // The accepted names are "a,b", "a_1", "GHOST_VAR" and "Zz9"; a refused add must leave the
    // count alone.
    CHECK_EQ(num_variables(env), 4u);

    // a taken name is reported before the bounds rule
    auto taken = add_variable(env, "a_1", Vtype::Binary, LazyBounds{});
    CHECK(!taken.ok());
    CHECK_EQ(taken.error().msg, std::string("variable creation failed: variable 'a_1' already exists"));
    CHECK(taken.error().cls == ExcClass::VariableExistsError);

    // An empty LazyBounds still counts as bounds being given, because the optional around it is
    // set. Only nullopt avoids the refusal for a Binary variable.
    auto bin = add_variable(env, "b", Vtype::Binary, LazyBounds{});
    CHECK_EQ(bin.error().msg, std::string("variable creation failed: bounds cannot be set for variable of type Binary."));
    CHECK(bin.error().cls == ExcClass::VariableCreationError);
    // These limits equal the ones a Spin variable gets by default, and they are refused all the
    // same: the rule looks at whether bounds were given, not at their values.
    auto spin = add_variable(env, "s", Vtype::Spin, LazyBounds{Bound::of(-1), Bound::of(1)});
    CHECK_EQ(spin.error().msg, std::string("variable creation failed: bounds cannot be set for variable of type Spin."));
    CHECK_EQ(num_variables(env), 4u);
    check_invariants(env);
}

TEST_CASE("bounds are resolved per vtype") {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Vtype vt;
        std::optional<LazyBounds> given;
        const char* expected;  // bounds_debug of the record
    };
    // A side left as nullopt takes the default of the vtype, whereas Bound::none() asks for no
    // limit: a Real given only an upper bound of 5 gets lower 0, but an Integer with lower none
    // becomes unlimited. The two sides are not compared with each other, so lower 5 with upper 1
    // is stored as given, and an infinite bound stays a number distinct from unlimited.
    const Case cases[] = {
        {Vtype::Binary, std::nullopt, "Bounds { lower: 0, upper: 1 }"},
        {Vtype::Spin, std::nullopt, "Bounds { lower: -1, upper: 1 }"},
        {Vtype::Integer, std::nullopt, "Bounds { lower: 0, upper: unlimited }"},
        {Vtype::Real, LazyBounds{std::nullopt, Bound::of(5)}, "Bounds { lower: 0, upper: 5 }"},
        {Vtype::Integer, LazyBounds{Bound::none(), std::nullopt}, "Bounds { lower: unlimited, upper: unlimited }"},
        {Vtype::Real, LazyBounds{Bound::of(5), Bound::of(1)}, "Bounds { lower: 5, upper: 1 }"},
        {Vtype::Real, LazyBounds{Bound::of(inf), Bound::of(-2.5)}, "Bounds { lower: inf, upper: -2.5 }"},
        {Vtype::Ghost, std::nullopt, "Bounds { lower: unlimited, upper: unlimited }"},
    };
    auto env = new_environment();
    int n = 0;
    for (const auto& c : cases) {
        // The counter keeps the names distinct, since add throws on a taken name. The guard taken
        // below ends with each pass, before the next add needs the lock.
        auto ref = add(env, "v" + std::to_string(n++), c.vt, c.given);
        auto st = env.try_lock();
        CHECK_EQ(bounds_debug(st->variables.bounds(ref.id)), std::string(c.expected));
    }
}

TEST_CASE("add_variable_with_fallback names a clash after the existing id") {
    auto env = new_environment();
    // Filling ids 0 to 62 gives x the id 63, so that the suffix tested below has two characters.
    for (int i = 0; i < 63; ++i) add(env, "v" + std::to_string(i));
    auto fresh = add_variable_with_fallback(env, "x", Vtype::Integer, std::nullopt);
    CHECK_EQ(*variable_name_by_ref(fresh.value()), std::string("x"));
    auto again = add_variable_with_fallback(env, "x", Vtype::Integer, std::nullopt);
    // The suffix encodes the id of the variable already there, not that of the new one: 63 is 1 *
    // 62 + 1, which gives "bb" and the name "x_bb", although the new variable itself gets id 64.
    CHECK_EQ(*variable_name_by_ref(again.value()), "x_" + short_id_code(63));
    CHECK(*variable_vtype_by_ref(again.value()) == Vtype::Integer);
    // the renamed name is taken as well: no further retry
    auto third = add_variable_with_fallback(env, "x", Vtype::Integer, std::nullopt);
    CHECK_EQ(third.error().msg, "variable creation failed: variable 'x_" + short_id_code(63) + "' already exists");
    // the retry checks the bounds rule; other refusals pass through unchanged
    auto bad = add_variable_with_fallback(env, "v0", Vtype::Binary, LazyBounds{});
    // The name v0 is taken, so the call goes on with "v0_a", and that attempt is refused because a
    // Binary variable may not be given bounds. The next line confirms that the refused retry
    // stored nothing.
    CHECK(bad.error().cls == ExcClass::VariableCreationError);
    CHECK(!get_variable(env, "v0_a"));
    auto bad2 = add_variable_with_fallback(env, "9", std::nullopt, std::nullopt);
    CHECK(bad2.error().cls == ExcClass::VariableNamesError);

    struct Code {
        uint64_t n;
        const char* code;
    };
    // Codes are base 62 with the highest digit first and the digits ordered a-z, A-Z, 0-9. So 61
    // is "9", 62 is "ba", 3843 = 61 * 62 + 61 is "99", and 3844 = 62 * 62 needs a third digit.
    const Code codes[] = {{0, "a"}, {25, "z"}, {26, "A"}, {61, "9"}, {62, "ba"}, {3843, "99"}, {3844, "baa"}};
    for (const auto& c : codes) CHECK_EQ(short_id_code(c.n), std::string(c.code));
    std::string big = short_id_code(UINT64_MAX);
    // The cast is required because isalnum is undefined for negative values other than EOF, which
    // a signed char could hold.
    for (char ch : big) CHECK(std::isalnum(static_cast<unsigned char>(ch)));
}

TEST_CASE("fmt_environment wraps the names at 80 bytes") {
    auto text_of = [](const SharedEnvironment& env) {
        std::string out;
        // The guard is a temporary that lives to the end of this statement, so the state stays
        // locked while it is printed and is free again when the text is returned.
        fmt_environment(*env.try_lock(), out);
        return out;
    };
    auto env = new_environment();
    std::string head = "Environment " + std::to_string(environment_id(env));
    CHECK_EQ(text_of(env), head + "\n  ");

    auto xyz = new_environment();
    for (const char* n : {"x", "y", "z", "w"}) add(xyz, n);
    remove_variable(xyz, *get_variable(xyz, "w"));
    CHECK_EQ(text_of(xyz), "Environment " + std::to_string(environment_id(xyz)) + "\n  x, y, z");

    // a first name of 79 bytes goes onto a line of its own
    auto long1 = new_environment();
    // The indent counts towards the width: 2 + 79 = 81 is over the limit, so the line breaks
    // before the name and the first line keeps nothing but its indent.
    std::string n79 = "a" + std::string(78, 'b');
    add(long1, n79);
    CHECK_EQ(text_of(long1), "Environment " + std::to_string(environment_id(long1)) + "\n  \n  " + n79);

    // a name ending exactly at column 80 gets its comma on the next line
    auto edge = new_environment();
    // Here 2 + 78 = 80 just fits, which leaves no room for the comma.
    std::string n78 = "c" + std::string(77, 'd');
    add(edge, n78);
    add(edge, "e");
    CHECK_EQ(text_of(edge), "Environment " + std::to_string(environment_id(edge)) + "\n  " + n78 + "\n  , e");

    // a comma landing on column 80 breaks instead of the blank
    auto comma = new_environment();
    // With 2 + 77 = 79 the comma is the 80th byte, so the line ends without a trailing blank.
    std::string n77 = "f" + std::string(76, 'g');
    add(comma, n77);
    add(comma, "h");
    CHECK_EQ(text_of(comma), "Environment " + std::to_string(environment_id(comma)) + "\n  " + n77 + ",\n  h");

    // ordinary wrapping: a name that would pass column 80 starts the next line,
    // after the blank that followed its comma
    auto many = new_environment();
    for (int i = 0; i < 30; ++i) add(many, "var" + std::to_string(i));
    // The first line has 2 bytes of indent, ten entries of 6 and two of 7 with comma and blank, 76
    // in all; var12 would reach 81 and moves down. The second holds eleven entries of 7, 79 in
    // all, so var23 moves down too.
    CHECK_EQ(text_of(many), "Environment " + std::to_string(environment_id(many)) +
                                "\n  var0, var1, var2, var3, var4, var5, var6, var7, var8, var9, var10, var11, "
                                "\n  var12, var13, var14, var15, var16, var17, var18, var19, var20, var21, var22, "
                                "\n  var23, var24, var25, var26, var27, var28, var29");
}

TEST_CASE("pretty debug form of an environment") {
    auto env = new_environment();
    add(env, "x");
    std::string id = std::to_string(environment_id(env));
    std::string expected =
        "Environment {\n"
        "    id: " + id + ",\n"
        "    variables: [\n"
        "        Variable {\n"
        "            name: \"x\",\n"
        "            vtype: Binary,\n"
        "            bounds: Bounds {\n"
        "                lower: 0,\n"
        "                upper: 1,\n"
        "            },\n"
        "            env_id: " + id + ",\n"
        "        },\n"
        "    ],\n"
        "    variables_lookup: {\n"
        "        \"x\": VarId(\n"
        "            0,\n"
        "        ),\n"
        "    },\n"
        "    varcount: VarId(\n"
        "        1,\n"
        "    ),\n"
        "    ghost_vars: [],\n"
        "}";
    CHECK_EQ(fmt_environment_debug(*env.try_lock(), dbg::kPretty), expected);

    // the lookup lists names in insertion order; ghost ids one per line
    add(env, "b");
    add(env, "a");
    remove_variable(env, *get_variable(env, "x"));
    std::string plain = fmt_environment_debug(*env.try_lock(), dbg::kPlain);
    // The removed x still prints as a record, with env_id 0 and no limits, while varcount drops to
    // 2. In the lookup a comes before b although b was added first, so after a removal the entries
    // need not follow the order in which they were added.
    CHECK_EQ(plain, "Environment { id: " + id +
                        ", variables: [Variable { name: \"GHOST_VAR\", vtype: __Ghost, bounds: Bounds { lower: unlimited, "
                        "upper: unlimited }, env_id: 0 }, Variable { name: \"b\", vtype: Binary, bounds: Bounds { lower: 0, "
                        "upper: 1 }, env_id: " + id + " }, Variable { name: \"a\", vtype: Binary, bounds: Bounds { lower: "
                        "0, upper: 1 }, env_id: " + id + " }], variables_lookup: {\"a\": VarId(2), \"b\": VarId(1)}, "
                        "varcount: VarId(2), ghost_vars: [0] }");
    std::string pretty = fmt_environment_debug(*env.try_lock(), dbg::kPretty);
    CHECK(ends_with(pretty, "    ghost_vars: [\n        0,\n    ],\n}"));
}

TEST_CASE("variable texts: display and one-line debug forms") {
    auto env = new_environment();
    std::string id = std::to_string(environment_id(env));
    struct Case {
        const char* name;
        Vtype vt;
        std::optional<LazyBounds> b;
        const char* display;
    };
    // Display leaves out a side without a limit and drops the braces when neither side has one, as
    // for z. Binary and Spin never show theirs in these rows, though their records do hold limits.
    const Case cases[] = {
        {"x", Vtype::Integer, LazyBounds{Bound::of(0), Bound::of(5)}, "x: Integer { lower: 0, upper: 5 }"},
        {"y", Vtype::Real, std::nullopt, "y: Real { lower: 0 }"},
        {"b", Vtype::Binary, std::nullopt, "b: Binary"},
        {"s", Vtype::Spin, std::nullopt, "s: Spin"},
        {"z", Vtype::Real, LazyBounds{Bound::none(), Bound::none()}, "z: Real"},
        {"u", Vtype::Integer, LazyBounds{Bound::none(), Bound::of(1e20)}, "u: Integer { upper: 100000000000000000000 }"},
    };
    for (const auto& c : cases) {
        auto ref = add(env, c.name, c.vt, c.b);
        std::string out;
        display_variable_ref(ref, out);
        CHECK_EQ(out, std::string(c.display));
    }
    std::string dbg_text;
    fmt_variable_ref(*get_variable(env, "x"), dbg_text);
    CHECK_EQ(dbg_text, "Variable { name: \"x\", vtype: Integer, bounds: Bounds { lower: 0, upper: 5 }, env_id: " + id + " }");
    CHECK_EQ(fmt_debug_var_id(3), std::string("VarId(3)"));
    // The loop above added six variables, hence the length of 6 in the text.
    CHECK_EQ(panic_of([&] {
                 std::string o;
                 fmt_variable_ref(VariableRef{env, 99}, o);
             }),
             std::string("index out of bounds: the len is 6 but the index is 99"));
}

TEST_CASE("bound texts") {
    CHECK_EQ(lazy_bounds_display(LazyBounds{}), std::string("{ lower: None, upper: None }"));
    CHECK_EQ(lazy_bounds_debug(LazyBounds{}), std::string("LazyBounds { lower: None, upper: None }"));
    LazyBounds b05{Bound::of(0), Bound::of(5)};
    CHECK_EQ(lazy_bounds_display(b05), std::string("{ lower: 0, upper: 5 }"));
    // The debug form shows both layers: the outer Some says the side was given, the inner Some or
    // Unbounded says which kind of bound it is. It also uses debug floats, so 0 reads as 0.0 here
    // but as 0 in the display form.
    CHECK_EQ(lazy_bounds_debug(b05), std::string("LazyBounds { lower: Some(Some(0.0)), upper: Some(Some(5.0)) }"));
    LazyBounds up{std::nullopt, Bound::none()};
    CHECK_EQ(lazy_bounds_display(up), std::string("{ lower: None, upper: unlimited }"));
    CHECK_EQ(lazy_bounds_debug(up), std::string("LazyBounds { lower: None, upper: Some(Unbounded) }"));
    LazyBounds big{Bound::of(-1.5), Bound::of(1e20)};
    CHECK_EQ(lazy_bounds_display(big), std::string("{ lower: -1.5, upper: 100000000000000000000 }"));
    CHECK_EQ(lazy_bounds_debug(big), std::string("LazyBounds { lower: Some(Some(-1.5)), upper: Some(Some(1e20)) }"));
}

TEST_CASE("variables_equal and environment equality") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto env = new_environment();
    auto x = add(env, "x");
    auto n = add(env, "n", Vtype::Real, LazyBounds{Bound::of(nan), std::nullopt});
    auto r1 = add(env, "r1", Vtype::Real);
    auto r2 = add(env, "r2", Vtype::Real);
    CHECK(variables_equal(x, x));
    CHECK(variables_equal(x, VariableRef{env, x.id}));
    CHECK(!variables_equal(x, r1));
    // A NaN bound differs from itself, and passing the same ref twice takes no shortcut around
    // that comparison.
    CHECK(!variables_equal(n, n));
    remove_variable(env, r1);
    remove_variable(env, r2);
    CHECK(variables_equal(r1, r2));  // both are ghosts now

    auto other = new_environment();
    auto ox = add(other, "x");
    // Both variables are called x and have the same vtype, bounds and id, so only their
    // environments set them apart.
    CHECK(!variables_equal(x, ox));
    {
        auto lone = new_environment();
        auto l = add(lone, "l");
        // The find(...) == 0 test fixes just the start of the message. A separate environment is
        // used so that a lock poisoned by this panic could not upset the checks that follow on
        // env.
        CHECK(panic_of([&] { (void)variables_equal(l, VariableRef{lone, 50}); }).find("index out of bounds") == 0);
        // a read that panics leaves the environment usable
        CHECK(!lone.is_poisoned());
        CHECK(variables_equal(l, l));
    }

    auto clone = deep_clone_environment(env);
    CHECK(environments_equal(env, env));
    CHECK(!environments_equal(env, clone));
    CHECK(!environments_equal_contents(env, clone));  // the NaN bound equals nothing
    remove_variable(env, n);
    auto clone2 = deep_clone_environment(env);
    CHECK(environments_equal_contents(env, clone2));
    CHECK(environments_equal_contents(env, env));
    // By now env has one live variable and three freed slots, while the other environment has a
    // single slot.
    CHECK(environments_equal_contents(env, other));  // ids and ghost slots are not compared
    auto spin_env = new_environment();
    add(spin_env, "x", Vtype::Spin);
    CHECK(!environments_equal_contents(env, spin_env));
    // the clone hands out freed ids in the same order and is independent
    CHECK_EQ(add(clone2, "p").id, n.id);
    CHECK_EQ(add(env, "q").id, n.id);
    CHECK(!environments_equal_contents(env, clone2));
    CHECK(live_variable_names(clone2) == (std::vector<std::string>{"x", "p"}));
    CHECK(live_variable_names(env) == (std::vector<std::string>{"x", "q"}));
    check_invariants(clone2);

    // a content copy with the lookup built in another order is still equal
    auto e1 = new_environment();
    add(e1, "a");
    add(e1, "b");
    EnvironmentState copy;
    {
        // The guard is needed only while the state is copied, so it gets a scope of its own.
        auto st = e1.try_lock();
        copy = *st;
    }
    copy.id = next_environment_id();
    copy.variables.own_all();
    copy.variables_lookup.clear();
    // Each name keeps its slot, b at 1 and a at 0; only the order of insertion is reversed.
    // Equality must not depend on that order.
    copy.variables_lookup.try_insert("b", 1, copy.variables);
    copy.variables_lookup.try_insert("a", 0, copy.variables);
    auto e2 = make_shared_environment(std::move(copy));
    CHECK(environments_equal_contents(e1, e2));
}

TEST_CASE("lookups by name") {
    auto env = new_environment();
    add(env, "a");
    auto b = add(env, "b");
    CHECK_EQ(variable_id_by_name(env, "b"), b.id);
    CHECK_EQ(get_variable(env, "b")->id, b.id);
    // The returned ref has to share this environment rather than hold a copy, or later changes
    // would not be seen through it.
    CHECK(get_variable(env, "b")->env.same(env));
    CHECK(!get_variable(env, "c"));
    // The two lookups treat a missing name differently: get_variable returns an empty optional,
    // while variable_id_by_name panics and suits only names known to exist.
    CHECK_EQ(panic_of([&] { (void)variable_id_by_name(env, "c"); }), std::string("no entry found for key"));
    // that panic held the lock only to read: the environment stays usable
    CHECK(!env.is_poisoned());
    CHECK_EQ(num_variables(env), 2u);
}

TEST_CASE("the lock is tried once: held is WouldBlock, a panic under it poisons") {
    auto env = new_environment();
    auto x = add(env, "x");
    {
        // The guard is held by the same thread that makes the calls below. A lock that waited
        // would hang here for good; one attempt turns the mistake into a panic.
        auto held = env.try_lock();
        CHECK(ends_with(panic_of([&] { (void)num_variables(env); }), "WouldBlock"));
        CHECK(ends_with(panic_of([&] { (void)lock_check_variable_removed(x); }), "WouldBlock"));
    }
    // a failed attempt does not poison
    CHECK_EQ(num_variables(env), 1u);
    // The table has one slot, so index 7 panics while the lock is held for a change. Unlike the
    // panics of pure reads in the tests above, this one poisons the environment.
    CHECK(panic_of([&] { remove_variable(env, VariableRef{env, 7}); }).find("index out of bounds") == 0);
    CHECK(env.is_poisoned());
    // Poisoning is lasting: adding, counting, reading by ref and cloning all panic from here on,
    // each with a text that ends in the same way.
    const std::vector<std::string> texts = {
        panic_of([&] { (void)num_variables(env); }),
        panic_of([&] { (void)add_variable(env, "y", std::nullopt, std::nullopt); }),
        panic_of([&] { (void)variable_name_by_ref(x); }),
        panic_of([&] { (void)deep_clone_environment(env); }),
    };
    for (const auto& t : texts) CHECK(ends_with(t, "Poisoned(..)"));
    // comparing a holder with itself takes no lock
    CHECK(environments_equal(env, env));
    CHECK(environments_equal_contents(env, env));
}

TEST_CASE("the active environment is per thread") {
    // The first check needs an empty slot, whatever ran earlier on this thread.
    clear_active_environment();
    auto r = active_environment_for_variable();
    CHECK(!r.ok());
    CHECK_EQ(r.error().msg, std::string("no active environment found."));
    CHECK(r.error().cls == ExcClass::NoActiveEnvironmentFoundError);

    auto a = new_environment();
    auto b = new_environment();
    CHECK(set_active_environment(a).ok());
    // Setting is refused even for the environment that is already active, and a refused call must
    // not replace it: the checks after the loop still find a.
    for (const auto* env : {&a, &b}) {
        auto again = set_active_environment(*env);
        CHECK(!again.ok());
        CHECK_EQ(again.error().msg, std::string("multiple active environments are not allowed"));
        CHECK(again.error().cls == ExcClass::MultipleActiveEnvironmentsError);
    }
    CHECK(active_environment_for_expression().value().same(a));
    CHECK(try_active_environment()->same(a));

    bool other_thread_empty = false;
    std::thread t([&] { other_thread_empty = !try_active_environment().has_value(); });
    // Joining first makes it certain that the write to the captured flag has happened before the
    // flag is read.
    t.join();
    CHECK(other_thread_empty);

    // the slot keeps the environment alive
    long before = a.use_count();
    CHECK(before >= 2);
    clear_active_environment();
    CHECK_EQ(a.use_count(), before - 1);
    clear_active_environment();  // clearing an empty slot does nothing
    CHECK(!active_environment_for_dwave().ok());
    CHECK(set_active_environment(b).ok());
    // Leaves the slot empty, so that later cases on this thread can set their own environment.
    clear_active_environment();
}

TEST_CASE("variable hash: SipHash-1-3 with zero keys over the name and 0xff") {
    struct Case {
        const char* name;
        int64_t hash;
    };
    // expected values from an independent implementation
    const Case cases[] = {
        {"x", 8312289520117458465LL},
        {"abc", -1222198482973350627LL},
        {"", 3476900567878811119LL},
        {"GHOST_VAR", -694127275045798309LL},
        {"a_long_variable_name_of_more_than_16", -3931621312962596528LL},
        {"\xc3\xa9", -2960824319914146893LL},
    };
    // The result is compared as a signed 64-bit number, so a hash with its top bit set appears as
    // a negative value in the table.
    for (const auto& c : cases) CHECK_EQ(variable_name_hash(c.name), c.hash);

    // raw SipHash-1-3 with the key 00..0f over the bytes 00..(len-1)
    uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
    struct Raw {
        size_t len;
        uint64_t h;
    };
    // The lengths surround the 8-byte block of SipHash: 7 fills the tail without completing a
    // block, 8 is one block with an empty tail, and 15 is one block with a full tail.
    const Raw raws[] = {{0, 0xabac0158050fc4dcULL},
                        {1, 0xc9f49bf37d57ca93ULL},
                        {7, 0xd3927d989bb11140ULL},
                        {8, 0x369095118d299a8eULL},
                        {15, 0xd320d86d2a519956ULL}};
    for (const auto& r : raws) CHECK_EQ(siphash13(bytes, r.len, k0, k1), r.h);
}

TEST_CASE("table positions above 32 bits are no VarId") {
    CHECK_EQ(var_id_from_index(UINT32_MAX), UINT32_MAX);
    // The maximum is widened before the addition; in 32 bits the sum would wrap to 0 and be
    // accepted.
    CHECK_EQ(panic_of([] { (void)var_id_from_index(uint64_t{UINT32_MAX} + 1); }),
             std::string("value out of range for Index"));
    CHECK_EQ(vtype_name(Vtype::Ghost), std::string_view("__Ghost"));
    CHECK(!vtype_from_byte(5));
    CHECK(vtype_from_byte(3) == Vtype::Real);
}

namespace {

// A minimal record for the index, which works on a table whose entries have a name and is handed
// that table with each search and insertion.
struct NamedRec {
    std::string name;
};
using RecIndex = NameIndex<std::vector<NamedRec>>;

}  // namespace

TEST_CASE("name index: entries passed along in one step match try_insert and remove_id in turn") {
    // A fixed seed makes every run go through the same rounds, so a failing one can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::vector<NamedRec> table;
        RecIndex index;
        const uint32_t n = 1 + rng() % 70;
        for (uint32_t i = 0; i < n; ++i) {
            // The row is appended before its id is inserted, so that the table already holds the
            // name the index entry stands for.
            table.push_back({"v" + std::to_string(i)});
            CHECK(index.try_insert(table[i].name, i, table));
        }
        std::vector<uint32_t> removed;
        for (uint32_t i = 0; i < n; ++i)
            if (rng() % 5 == 0 && index.remove_id(i)) removed.push_back(i);
        std::vector<uint32_t> old_ids, hashes;
        std::vector<std::string> names;
        for (uint32_t i = 0; i < n; ++i)
            if (index.holds_id(i) && rng() % 3 != 0) {
                old_ids.push_back(i);
                // Ending each name in its own id keeps the new names distinct even when the random
                // parts agree, and the leading w keeps them apart from the old v names.
                names.push_back("w" + std::to_string(rng() % 1000) + "_" + std::to_string(i));
                hashes.push_back(RecIndex::hash_of(names.back()));
            }
        if (old_ids.empty()) continue;
        // The chain starts either at an id freed above or at n, the position just past the table,
        // which then needs one more row.
        const uint32_t first = !removed.empty() && rng() % 2 ? removed[rng() % removed.size()] : n;

        // one step after the other
        RecIndex stepwise = index;
        std::vector<NamedRec> stepwise_table = table;
        if (first == n) stepwise_table.push_back({});
        uint32_t to = first;
        // Each step puts a name into the free slot and then frees the id it moved from, which
        // becomes the next target. With old ids 0 and 2 and first 5, the first name goes to 5 and
        // frees 0, the second goes to 0 and frees 2.
        for (size_t k = 0; k < old_ids.size(); ++k) {
            stepwise_table[to].name = names[k];
            CHECK(stepwise.try_insert(names[k], to, stepwise_table));
            CHECK(stepwise.remove_id(old_ids[k]));
            to = old_ids[k];
        }

        // in one pass, the names written afterwards
        std::vector<NamedRec> one_table = table;
        if (first == n) one_table.push_back({});
        // The bulk call is given hashes rather than names or the table, which is why the names can
        // be written after it.
        CHECK(index.pass_entries_along(old_ids, first, hashes));
        one_table[first].name = names[0];
        // Reproduces the layout of the stepwise run: name k lands in the slot that the previous
        // entry gave up, and the last old id ends up free.
        for (size_t k = 1; k < old_ids.size(); ++k) one_table[old_ids[k - 1]].name = names[k];
        one_table[old_ids.back()].name = "GHOST_VAR";
        stepwise_table[old_ids.back()].name = "GHOST_VAR";

        CHECK(index.ids() == stepwise.ids());
        // Going up to n + 1 covers the row that may have been appended as well as an id beyond the
        // table.
        for (uint32_t id = 0; id <= n + 1; ++id) CHECK_EQ(index.holds_id(id), stepwise.holds_id(id));
        for (uint32_t id : stepwise.ids()) {
            const uint32_t* found = index.find(stepwise_table[id].name, one_table);
            CHECK(found != nullptr);
            CHECK_EQ(*found, id);
        }
        // None of the moved variables may still be found under its old name.
        for (uint32_t old : old_ids) CHECK(index.find("v" + std::to_string(old), one_table) == nullptr);
        // the index goes on as the stepwise one does
        one_table.push_back({"fresh"});
        stepwise_table.push_back({"fresh"});
        const uint32_t next = static_cast<uint32_t>(one_table.size() - 1);
        CHECK(index.try_insert("fresh", next, one_table));
        CHECK(stepwise.try_insert("fresh", next, stepwise_table));
        // The first new name is live at first, so this insertion has to be refused because of the
        // name.
        CHECK(!index.try_insert(names[0], next + 1, one_table));
        CHECK(index.remove_id(first));
        CHECK(stepwise.remove_id(first));
        CHECK(index.ids() == stepwise.ids());
    }
}

TEST_CASE("name index: passing entries along refuses ids it cannot take, changing nothing") {
    std::vector<NamedRec> table{{"a"}, {"b"}, {"c"}, {"d"}};
    RecIndex index;
    for (uint32_t i = 0; i < 4; ++i) CHECK(index.try_insert(table[i].name, i, table));
    // Row 3 stays in the table without an entry, which supplies an id the index must refuse to
    // move.
    CHECK(index.remove_id(3));
    const auto before = index.ids();
    const uint32_t h = RecIndex::hash_of("x");
    struct Case {
        std::vector<uint32_t> old_ids;
        uint32_t first;
        std::vector<uint32_t> hashes;
    };
    // Id 4 is free and so a valid target, which means each row using it fails only for the reason
    // noted beside it. The last row aims at 2, where c still has its entry.
    for (const Case& c : std::vector<Case>{
             {{}, 4, {}},              // nothing to pass
             {{0, 1}, 4, {h}},         // sizes disagree
             {{0, 3}, 4, {h, h}},      // 3 holds no entry
             {{1, 0}, 4, {h, h}},      // not ascending
             {{0, 0}, 4, {h, h}},      // twice
             {{0, 1}, 2, {h, h}},      // first holds an entry
         }) {
        CHECK(!index.pass_entries_along(c.old_ids, c.first, c.hashes));
        CHECK(index.ids() == before);
        // Comparing ids alone could miss damage to the search structure, so each remaining name is
        // also looked up again after every refusal.
        for (uint32_t i = 0; i < 3; ++i) CHECK_EQ(*index.find(table[i].name, table), i);
    }
}
