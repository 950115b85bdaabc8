// Linear terms: (coefficient, id) entries sorted by id, one per id.
#pragma once

#include <cstdint>
#include <vector>

#include "core/term/small_vec.hpp"
#include "core/variable/vtype.hpp"

namespace mv {

struct LinearEntry {
    double coef;
    VarId id;
    bool operator==(const LinearEntry&) const = default;
};

struct LinearTerms {
    SmallVec<LinearEntry, 1> entries;
    // The largest id present, -1 while empty; an append at the end records it.
    int64_t largest = -1;
};

// The slot of id; an absent id is inserted with 0.0 at its sorted place.
double& linear_coefficient_entry(LinearTerms& l, VarId id);
// The coefficient of id, 0.0 when absent.
double linear_coefficient(const LinearTerms& l, VarId id);
// Position of id, or -1.
int64_t linear_position(const LinearTerms& l, VarId id);

// Empty for n = 0; otherwise max(n, largest + 1) values indexed by id.
std::vector<double> linear_to_dense(const LinearTerms& l, uint64_t n);
LinearTerms linear_terms_of_two(VarId a, VarId b, double ca, double cb);
// Every coefficient's sign flipped (0.0 becomes -0.0).
LinearTerms negate_linear_terms(LinearTerms l);

}  // namespace mv
