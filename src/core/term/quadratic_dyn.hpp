// Quadratic terms: rows sorted by row id, each a sorted list of (coefficient,
// column) with every column at least the row id. A pair u != v sits at
// (min, max); the square of an integer or real variable at (x, x).
#pragma once

#include <cstdint>
#include <vector>

#include "core/term/inline_vec.hpp"
#include "core/term/linear_dyn.hpp"
#include "core/term/small_vec.hpp"
#include "core/variable/vtype.hpp"

namespace mv {

// 12 bytes, no padding after the column (see LinearEntry).
struct __attribute__((packed, aligned(4))) QuadEntry {
    double coef;
    VarId col;
    bool operator==(const QuadEntry&) const = default;
};
static_assert(sizeof(QuadEntry) == 12);

using QuadRowEntries = SmallVec<QuadEntry, 1>;

struct QuadNeighborhood {
    QuadRowEntries entries;
    VarId row = 0;
};

// The rows of a quadratic part; a single row (one product) is kept inline.
using QuadRows = InlineVec<QuadNeighborhood>;

struct QuadraticTerms {
    QuadRows rows;

    size_t num_entries() const;
    bool has_entries() const;

    // An expression holds its quadratic part in a block of its own, and every
    // product built from Python makes and drops one: a few freed blocks are
    // kept per thread for the next.
    static void* operator new(size_t n);
    static void operator delete(void* p, size_t n) noexcept;
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void*, void*) noexcept {}
};

// The row; an absent row is inserted empty at its sorted place.
QuadNeighborhood& quadratic_row_entry(QuadraticTerms& q, VarId row);
// The slot of (min(u, v), max(u, v)); row and column are inserted with 0.0 when absent.
CoefRef quadratic_coefficient_entry(QuadraticTerms& q, VarId u, VarId v);
// The row, or an always-empty row.
const QuadNeighborhood& find_quadratic_row(const QuadraticTerms& q, VarId row);
// The coefficient of (min, max), 0.0 when absent; never inserts.
double quadratic_coefficient(const QuadraticTerms& q, VarId u, VarId v);
// The entry (min, max), or null.
const QuadEntry* find_quadratic_slot(const QuadraticTerms& q, VarId u, VarId v);

// The same rows, empty ones included, with every coefficient's sign flipped.
QuadraticTerms negate_quadratic_terms(QuadraticTerms q);

// Both parts equal as the equality tests compare them: the same number of
// rows and, for every pair stored in either, equal coefficients (absent = 0.0).
bool quadratic_rows_equal(const QuadraticTerms& a, const QuadraticTerms& b);

}  // namespace mv
