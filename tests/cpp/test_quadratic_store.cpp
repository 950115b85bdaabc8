// The packed form of a quadratic part against the per-row form it was made
// from: every reader sees the same rows, empty ones included, and a change
// after packing lands as it would have on the rows.
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "check.hpp"
#include "core/term/quadratic_dyn.hpp"
#include "quad_rows.hpp"

using namespace mv;

namespace {

// rows as (row, [(col, coef)]), an empty list an empty row
using Spec = std::vector<std::pair<VarId, std::vector<std::pair<VarId, double>>>>;

QuadraticTerms make(const Spec& spec) {
    QuadraticTerms q;
    for (const auto& [row, cols] : spec) {
        QuadNeighborhood& nb = quadratic_row_entry(q, row);
        for (auto [c, v] : cols) nb.entries.push_back({v, c});
    }
    return q;
}

bool same_rows(const QuadraticTerms& a, const QuadraticTerms& b) {
    auto ra = row_list(a), rb = row_list(b);
    if (ra.size() != rb.size() || a.rows().size() != ra.size()) return false;
    for (size_t i = 0; i < ra.size(); ++i) {
        if (ra[i].row != rb[i].row || ra[i].entries.size() != rb[i].entries.size()) return false;
        if (std::memcmp(ra[i].entries.data(), rb[i].entries.data(), ra[i].entries.size() * sizeof(QuadEntry)) != 0)
            return false;
    }
    return true;
}

// Every reader of p answers as the same reader of u.
void check_reads_alike(const QuadraticTerms& p, const QuadraticTerms& u, VarId span) {
    CHECK(same_rows(p, u));
    CHECK_EQ(p.num_entries(), u.num_entries());
    CHECK_EQ(p.has_entries(), u.has_entries());
    CHECK(quadratic_rows_equal(p, u) && quadratic_rows_equal(u, p));
    if (!u.rows().empty()) {
        CHECK_EQ(p.rows().front().row, u.rows().front().row);
        CHECK_EQ(p.rows().back().row, u.rows().back().row);
        CHECK_EQ(p.rows().back().entries.size(), u.rows().back().entries.size());
    }
    for (VarId r = 0; r < span; ++r) {
        QuadRowView a = find_quadratic_row(p, r), b = find_quadratic_row(u, r);
        CHECK_EQ(a.entries.size(), b.entries.size());
        for (VarId c = r; c < span; ++c) {
            CHECK_EQ(quadratic_coefficient(p, r, c), quadratic_coefficient(u, c, r));
            CHECK_EQ(find_quadratic_slot(p, r, c) == nullptr, find_quadratic_slot(u, r, c) == nullptr);
        }
    }
}

}  // namespace

TEST_CASE("an empty part and a single row stay in the per-row form") {
    QuadraticTerms empty;
    empty.pack();
    CHECK(!empty.packed() && empty.rows().empty() && !empty.has_entries());
    QuadraticTerms one = make({{3, {{3, 1.0}, {7, -2.0}}}});
    one.pack();
    CHECK(!one.packed());
    CHECK_EQ(one.num_entries(), size_t{2});
}

TEST_CASE("packed rows read as the rows they were made from") {
    Spec words;  // dense over three words of presence bits, gaps at their edges
    for (VarId r = 0; r < 140; ++r) {
        if (r == 63 || r == 64 || r == 127) continue;
        words.push_back({r, {}});
        if (r % 3) words.back().second.push_back({r + 1, 0.25 * r});
    }
    std::vector<Spec> cases = {
        words,
        {{2, {}}, {3, {}}},                                              // dense, every row empty
        {{0, {{1, 1.0}}}, {1000, {{1001, 2.0}}}},                        // sparse index
        {{5, {{6, 1.0}}}, {6, {}}, {8, {{8, 0.5}, {9, -1.0}}}},          // dense, a gap at 7, an empty row
        {{2, {}}, {3, {}}, {9, {}}},                                     // every entry cancelled
        {{0, {{0, 0.0}}}, {4000000000u, {{4000000000u, 3.0}}}},          // far apart
        {{0, {{1, 1.0}}}, {63, {{64, 2.0}}}, {64, {}}, {65, {{70, -0.0}}}},  // around a word of presence bits
    };
    for (const Spec& spec : cases) {
        QuadraticTerms u = make(spec), p = make(spec);
        p.pack();
        CHECK(p.packed());
        check_reads_alike(p, u, 150);
        QuadraticTerms copy = p;  // a copy keeps the form
        CHECK(copy.packed());
        check_reads_alike(copy, u, 150);
        QuadraticTerms moved = std::move(copy);
        check_reads_alike(moved, u, 150);
        QuadraticTerms assigned;
        assigned = moved;
        check_reads_alike(assigned, u, 150);
    }
}

TEST_CASE("rows of many entries: 16-bit starts within 64 ids, or the sparse index past them") {
    for (VarId many : {VarId{65533}, VarId{65534}, VarId{65535}, VarId{70000}}) {
        QuadraticTerms u;
        QuadNeighborhood& first = quadratic_row_entry(u, 1);
        for (VarId c = 0; c < many; ++c) first.entries.push_back({0.5 + c, 1 + c});
        quadratic_row_entry(u, 2).entries.push_back({-1.0, 3});
        quadratic_row_entry(u, 70).entries.push_back({2.0, 71});
        QuadraticTerms p = u;
        p.pack();
        CHECK(p.packed());
        CHECK(same_rows(p, u));
        CHECK_EQ(find_quadratic_row(p, 1).entries.size(), size_t{many});
        CHECK_EQ(quadratic_coefficient(p, 2, 3), -1.0);
        CHECK_EQ(quadratic_coefficient(p, 1, many), 0.5 + (many - 1));
        CHECK_EQ(quadratic_coefficient(p, 71, 70), 2.0);
        CHECK(find_quadratic_row(p, 3).entries.empty());
    }
}

TEST_CASE("random parts: packing, coefficient changes and changes of the rows after it") {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        const VarId span = 1 + rng() % 150;
        QuadraticTerms u;
        const int n = static_cast<int>(rng() % 60);
        for (int k = 0; k < n; ++k) {
            VarId a = rng() % span, b = rng() % span;
            if (rng() % 5 == 0)
                quadratic_row_entry(u, a);  // a row left empty
            else
                quadratic_coefficient_entry(u, a, b) += static_cast<double>(rng() % 7) - 3.0;
        }
        QuadraticTerms p = u;
        p.pack();
        CHECK_EQ(p.packed(), u.rows().size() >= 2);
        check_reads_alike(p, u, span);

        // coefficients change in place and the form stays
        const bool was_packed = p.packed();
        QuadraticTerms np = negate_quadratic_terms(p), nu = negate_quadratic_terms(u);
        CHECK_EQ(np.packed(), was_packed);
        check_reads_alike(np, nu, span);

        // a new pair unpacks first and lands where it would have
        VarId a = rng() % (span + 3), b = rng() % (span + 3);
        quadratic_coefficient_entry(p, a, b) += 1.5;
        quadratic_coefficient_entry(u, a, b) += 1.5;
        CHECK(!p.packed());
        check_reads_alike(p, u, span + 3);
        p.pack();
        quadratic_row_entry(p, span + 5);
        quadratic_row_entry(u, span + 5);
        check_reads_alike(p, u, span + 6);
    }
}
