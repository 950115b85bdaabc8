// What the solver-result translators share: a read-only view of a table of
// samples, the empty solution over an environment, and checked reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/environment/environment.hpp"
#include "core/model/sense.hpp"
#include "core/solution/sol.hpp"
#include "core/solution/timing.hpp"
#include "utils/panic.hpp"

namespace mv::translate {

// A rows x cols table held in one buffer, row-major (C order) or
// column-major (Fortran order); at(i, j) is the logical element either way.
template <class T>
struct TableView {
    const T* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    bool fortran = false;

    T at(size_t i, size_t j) const { return fortran ? data[j * rows + i] : data[i * cols + j]; }
};

// One empty column per live variable in id order, the live variable names,
// the timing and the sense; no counts, no raw energies.
Solution empty_solution_for(const SharedEnvironment& env, size_t capacity, const std::optional<Timing>& timing,
                            Sense sense = Sense::Min);

// values[i], or a panic naming the list when i is past its end.
template <class T>
T checked_read(std::span<const T> values, size_t i, std::string_view what) {
    if (i >= values.size())
        panic("index out of bounds: the " + std::string(what) + " have length " + std::to_string(values.size()) +
              " but the index is " + std::to_string(i));
    return values[i];
}

}  // namespace mv::translate
