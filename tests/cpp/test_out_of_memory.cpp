// Changes made while memory runs out: each allocation through operator new
// fails in turn, and the change then throws std::bad_alloc and leaves its
// object as it was (texts, items, active ids), or succeeds as it does
// without a failure.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/constraints/collection.hpp"
#include "core/expression/expr.hpp"
#include "core/expression/expr_writer.hpp"
#include "core/expression/logged_sum.hpp"
#include "helpers.hpp"

using namespace mv;

namespace {
// Allocations left before one fails; negative: none fails.
long g_countdown = -1;
// Allocations made.
long g_allocations = 0;

// A countdown of k lets k allocations through and fails the next: from 2 the counter goes to 1,
// then 0, and the third call returns true. That call leaves it at -1, so one arming strikes once
// and later allocations succeed again.
bool fails_now() {
    ++g_allocations;
    return g_countdown >= 0 && g_countdown-- == 0;
}
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// the sanitizer owns malloc: only operator new fails
namespace {
void* plain_malloc(std::size_t n) { return std::malloc(n); }
}  // namespace
#else
// malloc fails in turn too (the small vectors' blocks come from it)
extern "C" void* __libc_malloc(std::size_t);
// Takes the place of the C library's malloc in this program and reports failure by null, as malloc
// does. It has to go on to __libc_malloc, since a call of malloc would come back here.
extern "C" void* malloc(std::size_t n) {
    if (fails_now()) return nullptr;
    return __libc_malloc(n);
}
namespace {
// operator new goes past the malloc above; otherwise one allocation would be counted twice and the
// countdown would run out early.
void* plain_malloc(std::size_t n) { return __libc_malloc(n); }
}  // namespace
#endif

namespace {
void* counted(std::size_t n, std::size_t align) {
    if (fails_now()) throw std::bad_alloc();
    // malloc may return null for a size of 0, which the check below would take for exhaustion,
    // while operator new has to give a pointer.
    if (n == 0) n = 1;
    // The size is rounded up to a multiple of the alignment for aligned_alloc: 70 bytes at 64
    // become (70 + 63) / 64 * 64 = 128. Forms without an alignment pass 0 and take the first
    // branch.
    void* p = align <= alignof(std::max_align_t) ? plain_malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// Every form, so that no block is given back through another allocator's form.
void* operator new(std::size_t n) { return counted(n, 0); }
void* operator new[](std::size_t n) { return counted(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(n, static_cast<std::size_t>(a)); }
// counted reports failure by an exception, which has to become null here: one that left a noexcept
// function would end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return counted(n, static_cast<std::size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return counted(n, static_cast<std::size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
// Blocks come from malloc or aligned_alloc and free takes both, so the sized and aligned forms
// below can ignore their extra arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// What is compared of an expression before and after a change. The text alone may not tell
// everything: an active id left behind, or a quadratic or higher-order part created and not
// removed, shows in the other fields.
struct ExprState {
    std::string text;
    double offset;
    std::vector<uint32_t> active;
    size_t active_len;
    bool has_quadratic, has_higher_order;
    bool operator==(const ExprState&) const = default;
};
// The countdown is switched off first, because building the text and the id list allocates and
// must not be struck itself.
ExprState state(const Expression& e) {
    g_countdown = -1;
    return {expression_to_string(e), e.offset, e.active.ids(), e.active.len(), static_cast<bool>(e.quadratic),
            static_cast<bool>(e.higher_order)};
}

// op(x) with the k-th allocation failing, for every k up to the number a
// run without failures makes (a failure that op absorbs ends no run early):
// each failure that throws leaves x as it was, each run that succeeds gives
// what op gives without a failure.
template <class T, class Snap, class Op>
void each_allocation_fails(const T& start, Snap snap, Op op, const char* what) {
    // The reference run: the copy is made before the counter is read, so the difference of the two
    // readings is what op alone allocates.
    T want = start;
    const long made = g_allocations;
    op(want);
    const long total = g_allocations - made;
    const auto after = snap(want);
    const auto before = snap(start);
    // The bound goes past total, so the last runs reach no failure and must give the reference
    // result. The margin also leaves room for an op that absorbs a failure and then allocates more
    // than the reference did.
    for (long k = 0; k <= total + 4; ++k) {
        // Copied before the countdown is set, so that the failure falls inside op and not on the
        // preparation.
        T x = start;
        bool thrown = false;
        g_countdown = k;
        try {
            op(x);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        g_countdown = -1;
        if (thrown && !(snap(x) == before))
            throw mvtest::Failure{std::string(what) + ": allocation " + std::to_string(k) + " failed, and the object changed"};
        // Covers both an op that absorbed the failure and a k past its last allocation; either way
        // the result has to match the undisturbed run.
        if (!thrown && !(snap(x) == after))
            throw mvtest::Failure{std::string(what) + ": allocation " + std::to_string(k) + " failed, and the change differs"};
    }
}

// Supplies the variables and two targets of equal content: big as it grew term by term, packed
// after fit_stored. Operands are built on the same env, as expressions of different environments
// do not mix. x59 is left out of both targets, so that tests can add it as new.
struct Fixture {
    SharedEnvironment env = new_environment();
    std::vector<VariableRef> x;
    Expression big, packed;
    Fixture() {
        for (int i = 0; i < 60; ++i) x.push_back(mvtest::var(env, "x" + std::to_string(i), i % 3 ? Vtype::Binary : Vtype::Integer));
        big = Expression(env, 1.5);
        // The column formula scatters the products: i = 0 gives x0 * x3 and i = 10 gives x10 *
        // x15, since 73 % 58 is 15. For no i does it give i itself, so no squares arise.
        for (int i = 0; i < 59; ++i) {
            add_quadratic_term(big, x[i].id, x[(i * 7 + 3) % 58].id, 1.0 + i);
            if (i % 4 == 0) add_assign_variable(big, x[i], 0.5).unwrap();
        }
        VarId ho[3] = {x[1].id, x[2].id, x[4].id};
        add_higher_order_term(big, ho, 2.0);
        packed = big;
        fit_stored(packed);
    }
    Expression sum(std::initializer_list<std::pair<int, int>> products, std::initializer_list<int> vars, double k) {
        Expression f(env, k);
        for (auto [u, v] : products) add_quadratic_term(f, x[u].id, x[v].id, 1.25);
        for (int v : vars) add_assign_variable(f, x[v], -0.75).unwrap();
        return f;
    }
};

}  // namespace

TEST_CASE("out of memory: in-place additions and scaling change nothing") {
    Fixture s;
    // The operands differ in size and in what the target already holds: x0 * x3 is there with 1.0
    // and becomes 2.25 when 1.25 is added, while x57 * x59 has to be inserted.
    std::vector<std::pair<const char*, Expression>> operands = {
        {"a product held", s.sum({{0, 3}}, {}, 0.0)},
        {"a new product", s.sum({{57, 59}}, {}, 0.0)},
        {"a binary square", s.sum({{5, 5}}, {}, 0.0)},
        {"a few terms", s.sum({{0, 3}, {50, 59}, {5, 5}}, {1, 58, 59}, 2.0)},
        {"many terms", s.sum({{0, 3}, {10, 11}, {20, 59}, {30, 31}, {40, 41}, {50, 51}, {52, 53}, {54, 55}, {56, 57},
                              {1, 2}, {6, 9}, {7, 8}, {12, 13}, {14, 15}, {16, 17}, {18, 19}},
                             {1, 58, 59, 22}, 2.0)},
        {"the whole of another", s.big},
    };
    VarId ho[3] = {s.x[7].id, s.x[8].id, s.x[9].id};
    Expression with_ho = s.sum({{0, 3}}, {59}, 1.0);
    add_higher_order_term(with_ho, ho, 3.0);
    operands.push_back({"a higher-order term", with_ho});
    for (const Expression* target : {&s.big, &s.packed}) {
        for (const auto& [what, f] : operands) {
            each_allocation_fails(*target, state, [&](Expression& e) { add_assign_expression(e, f).unwrap(); }, what);
            each_allocation_fails(*target, state, [&](Expression& e) { subtract_assign_expression(e, f).unwrap(); }, what);
        }
        each_allocation_fails(*target, state, [&](Expression& e) { add_assign_variable(e, s.x[59], 2.0).unwrap(); },
                              "a new variable");
        // The factors cover a change of sign, zero, a subnormal number that leaves few significant
        // bits, and an exact halving.
        for (double k : {-2.0, 0.0, 1e-320, 0.5})
            each_allocation_fails(*target, state, [&](Expression& e) { scale_expression_in_place(e, k); }, "scaling");
        // The factor 1 - 0.75 * x2 is built inside the op, so its own allocations are struck too;
        // a throw there comes before the target is touched.
        each_allocation_fails(*target, state,
                              [&](Expression& e) { multiply_assign_expression(e, s.sum({}, {2}, 1.0)).unwrap(); },
                              "a product in place");
    }
}

TEST_CASE("out of memory: scaling keeps a stored part packed") {
    Fixture s;
    Expression e = s.packed;
    scale_expression_in_place(e, 3.0);
    CHECK(e.quadratic->packed());
    scale_expression_in_place(e, 1e-320);  // some entries turn 0.0
    CHECK(e.quadratic->packed());
}

TEST_CASE("out of memory: collection changes change nothing") {
    Fixture s;
    ConstraintCollection cs;
    // Even steps are unnamed and get automatic keys, odd ones are named r1, r3 and so on, so r5
    // exists for the replacement below.
    for (int i = 0; i < 20; ++i)
        insert_constraint(cs, mvtest::con(s.sum({{i, i + 1}}, {i + 2}, 0.0), Comparator::Le, 1.0,
                                          i % 2 ? std::optional<std::string>("r" + std::to_string(i)) : std::nullopt))
            .unwrap();
    // auto_key_floor is added to the text so that an insertion that moves it and then fails counts
    // as a change.
    auto snap = [](const ConstraintCollection& c) {
        g_countdown = -1;
        return fmt_constraint_collection(c) + "|" + std::to_string(c.auto_key_floor);
    };
    const Constraint unnamed = mvtest::con(s.sum({{3, 50}}, {7}, 0.0), Comparator::Ge, 0.0);
    const Constraint named = mvtest::con(s.sum({{3, 50}}, {7}, 0.0), Comparator::Ge, 0.0, "new");
    each_allocation_fails(cs, snap, [&](ConstraintCollection& c) { insert_constraint(c, unnamed).unwrap(); }, "unnamed");
    each_allocation_fails(cs, snap, [&](ConstraintCollection& c) { insert_constraint(c, named).unwrap(); }, "named");
    each_allocation_fails(cs, snap, [&](ConstraintCollection& c) { remove_constraint_by_key(c, ConstraintKey::position(3)); },
                          "removed");
    each_allocation_fails(cs, snap,
                          [&](ConstraintCollection& c) {
                              replace_constraint_by_key(c, ConstraintKey::key("r5"), clone_constraint(named)).unwrap();
                          },
                          "replaced");
}

TEST_CASE("out of memory: larger additions take back every step") {
    Fixture s;
    auto& x = s.x;
    // Adds x60 to x99: multiples of 5 are Spin, the other odd ones Binary, the other even ones
    // Real. None of them is in big or packed.
    for (int i = 60; i < 100; ++i)
        x.push_back(mvtest::var(s.env, "x" + std::to_string(i), i % 5 == 0 ? Vtype::Spin : i % 2 ? Vtype::Binary : Vtype::Real));
    auto sum = [&](const std::vector<std::pair<int, int>>& products, const std::vector<int>& vars, bool ho) {
        Expression f(s.env, 0.25);
        // c moves with each term, 0.625 then 0.75 for the products and down by 0.375 for the
        // variables, so that neighbouring terms differ and a mixed-up entry shows in the text.
        double c = 0.5;
        for (auto [u, v] : products) add_quadratic_term(f, x[u].id, x[v].id, c += 0.125);
        for (int v : vars) add_assign_variable(f, x[v], c -= 0.375).unwrap();
        if (ho) {
            VarId ids[3] = {x[3].id, x[61].id, x[97].id};
            add_higher_order_term(f, ids, -1.5);
        }
        return f;
    };
    std::vector<std::pair<std::string, Expression>> operands;
    auto both = [&](const std::string& what, const std::vector<std::pair<int, int>>& p, const std::vector<int>& v) {
        operands.push_back({what, sum(p, v, false)});
        operands.push_back({what + ", with a higher-order term", sum(p, v, true)});
    };
    {  // rows and ids past every held one, spin squares among them
        std::vector<std::pair<int, int>> p;
        std::vector<int> v;
        // i = 60 gives x60 * x61 and x60 * x80, i = 77 gives x77 * x80 and x77 * x97; big ends at
        // x58.
        for (int i = 60; i < 78; ++i) {
            p.push_back({i, i + 1 + i % 3});
            p.push_back({i, i + 20});
        }
        p.push_back({65, 65});
        p.push_back({70, 70});
        for (int i = 80; i < 90; ++i) v.push_back(i);
        both("rows past the end", p, v);
    }
    {  // a held row's columns past its last, ids inside
        std::vector<std::pair<int, int>> p;
        for (int i = 60; i < 78; ++i) p.push_back({0, i});
        both("columns past a row's end", p, {1, 2, 4, 9, 33});
    }
    {  // a few rows, a few columns inside each (held, new, zero sums)
        std::vector<std::pair<int, int>> p;
        for (int r = 0; r < 4; ++r)
            for (int c = 5; c < 10; ++c) p.push_back({r, c + r});
        p.push_back({10, 17});  // a row that may be new
        both("a few columns inside rows", p, {0, 4, 8, 12, 13});
    }
    {  // a row's many columns inside, a new row inside
        std::vector<std::pair<int, int>> p;
        for (int c = 2; c < 30; ++c) p.push_back({1, c});
        p.push_back({40, 41});
        p.push_back({40, 45});
        both("many columns inside a row", p, {});
    }
    {  // many rows through the held ones, many ids inside
        std::vector<std::pair<int, int>> p;
        std::vector<int> v;
        // 58 rows with three columns each make 174 products. The column can fall below the row (r
        // = 9, k = 11 gives 104 % 99 = 5) or on it (r = 49, k = 11 gives 544 % 99 = 49), so
        // reversed pairs and a square are among them.
        for (int r = 0; r < 58; ++r)
            for (int k : {11, 13, 17}) p.push_back({r, (r * k + 5) % 99});
        for (int r = 0; r < 20; ++r) p.push_back({r, 59 - r});
        for (int i = 0; i < 99; i += 2) v.push_back(i);
        both("many rows inside", p, v);
    }
    // ids past the target's length, through the roads for a few terms and one product
    operands.push_back({"a few ids past the end", sum({{62, 63}, {61, 66}}, {64, 67}, false)});
    operands.push_back({"a product past the end", sum({{62, 63}}, {}, false)});
    // This target starts without products and the next with a single higher-order term, so
    // additions have to create parts that a failure must take away again; state sees this through
    // its two flags.
    Expression linear_only(s.env, 2.0);
    for (int i = 0; i < 60; i += 3) add_assign_variable(linear_only, x[i], 1.0 + i).unwrap();
    Expression ho_only(s.env, -1.0);
    VarId ids[4] = {x[3].id, x[6].id, x[61].id, x[97].id};
    add_higher_order_term(ho_only, ids, 4.0);
    for (const Expression* target : {&s.big, &s.packed, &linear_only, &ho_only})
        for (const auto& [what, f] : operands) {
            each_allocation_fails(*target, state, [&](Expression& e) { add_assign_expression(e, f).unwrap(); }, what.c_str());
            each_allocation_fails(*target, state, [&](Expression& e) { subtract_assign_expression(e, f).unwrap(); },
                                  what.c_str());
        }
}

TEST_CASE("out of memory: a logged sum of many items takes back every step") {
    Fixture s;
    auto& x = s.x;
    for (int i = 60; i < 500; ++i)
        x.push_back(mvtest::var(s.env, "x" + std::to_string(i), i % 5 == 0 ? Vtype::Spin : i % 2 ? Vtype::Binary : Vtype::Real));
    // a target of many entries and rows, beside which a few items go in place
    Expression large(s.env, 0.5);
    // The linear coefficient is exactly 0.0 at i = 28, so a zero is among the 400 added. The
    // column differs from i each time, because 12 * i + 1 is odd and cannot be a multiple of 400.
    for (int i = 0; i < 400; ++i) {
        add_assign_variable(large, x[i], 0.25 * i - 7.0).unwrap();
        add_quadratic_term(large, x[i].id, x[(i * 13 + 1) % 400].id, 1.0 + i % 7);
    }
    Expression large_packed = large;
    fit_stored(large_packed);
    auto item = [&](std::vector<std::pair<int, int>> products, std::vector<int> vars, double k, bool ho = false) {
        Expression f(s.env, k);
        double c = 0.75;
        for (auto [u, v] : products) add_quadratic_term(f, x[u].id, x[v].id, c += 0.5);
        for (int v : vars) add_assign_variable(f, x[v], c -= 1.25).unwrap();
        if (ho) {
            VarId ids[3] = {x[2].id, x[7].id, x[450].id};
            add_higher_order_term(f, ids, 1.5);
        }
        return f;
    };
    // Between them these hold a lone product, ids past the end of every target (450 and 499), a
    // square and a higher-order term.
    std::vector<Expression> few = {item({{3, 9}}, {}, 0.0), item({}, {450}, 1.0), item({{5, 5}, {20, 499}}, {4}, 0.0),
                                   item({{1, 2}}, {3}, 2.0, true)};
    std::vector<Expression> many = few;
    // Thirty more items of 12 products and 12 variables each; the remainders by 480, 490 and 495
    // keep the indices inside the 500 variables. Those with k = 0, 10 and 20 also carry the
    // higher-order term.
    for (int k = 0; k < 30; ++k) {
        std::vector<std::pair<int, int>> p;
        std::vector<int> v;
        for (int i = 0; i < 12; ++i) {
            p.push_back({(k * 31 + i * 17) % 480, (k * 7 + i * 3 + 1) % 490});
            v.push_back((k * 11 + i * 29) % 495);
        }
        many.push_back(item(p, v, 0.125 * k, k % 10 == 0));
    }
    for (const Expression* target : {&s.big, &s.packed, &large, &large_packed})
        for (const auto* items : {&few, &many}) {
            // The sum is opened on e itself, so a throw at any step, commit included, has to be
            // answered by rollback to bring e back. Throwing on afterwards lets
            // each_allocation_fails see the std::bad_alloc and compare e with its start.
            auto summed = [&](Expression& e) {
                LoggedSum sum(e);
                try {
                    sum.add_number(0.75);
                    sum.add_variable(x[499]).unwrap();
                    for (const Expression& f : *items) sum.add_expression(f).unwrap();
                    sum.commit();
                } catch (...) {
                    sum.rollback();
                    throw;
                }
            };
            each_allocation_fails(*target, state, summed, "a logged sum");
            // the sum is the one of the additions one by one
            Expression a = *target, b = *target;
            summed(a);
            // The same steps in the same order as in summed, because floating-point sums depend on
            // their order and state compares offsets and texts exactly. The 1.0 below matches
            // add_variable, which takes no coefficient.
            add_assign_number(b, 0.75);
            add_assign_variable(b, x[499], 1.0).unwrap();
            for (const Expression& f : *items) add_assign_expression(b, f).unwrap();
            CHECK(state(a) == state(b));
            CHECK(expressions_equal(a, b));
        }
}
