// The rows of a quadratic part as a list, for tests that index them.
#pragma once

#include <vector>

#include "core/term/quadratic_dyn.hpp"

namespace mv {

inline std::vector<QuadRowView> row_list(const QuadraticTerms& q) {
    std::vector<QuadRowView> out;
    for (QuadRowView r : q.rows()) out.push_back(r);
    return out;
}

}  // namespace mv
